/*
 * Carries a zone's DS change through the registrar's REST API, one step per call of Update. A
 * request without raw state starts a change; one with raw state polls the task whose id it holds,
 * and a task still pending hands back that id with a wait. Starting means looking for a pending
 * DNSSEC task, reading the current records, merging in the request and posting the complete list.
 * Requests pass through getWithContext or postWithContext into doWithThrottle, which runs the
 * client call under the limiter that the plugin owns.
 */
#include <chrono>

#include "base/text.h"
#include "plugin/ovhv1/ovhv1_helpers.h"
#include "plugin/ovhv1/ovhv1_plugin.h"

namespace keyferry::plugin::ovhv1 {

namespace {

template <class T>
std::function<Status(std::string_view)> into(T& out) {
  // Captures out by reference, so the decoder must run while out is alive. Callers here pass a
  // local and finish the request before returning.
  return [&out](std::string_view body) { return DecodeJSON(body, out); };
}

std::string todoText(const ovhTask& t) {
  return t.TodoDate ? FormatRFC3339(*t.TodoDate) : std::string("<nil>");
}

// Wall-clock time, since pollWait compares it with a task's calendar date; a steady clock has no
// relation to such dates.
int64_t nowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Runs one request under the limiter and passes its status on. A long wait is logged only when the
// call succeeded, because a failure returns first. The null check also protects the later reads of
// plugin_ in poll and submitUpdate: both make a request first and give up when it fails.
Status OVHv1Group::doWithThrottle(const Context& ctx, const std::string& method,
                                  const std::string& path,
                                  const std::function<Status(const Context&)>& call) {
  if (!plugin_)
    return Failf(ErrorKind::kFailedPrecondition, "{}: throttle not initialized", kPluginName);
  Limiter* limiter = plugin_->throttle.get();
  auto out = WithLimiter(ctx, limiter, [&] { return call(ctx); });
  if (!out.status) return out.status;
  if (out.waited >= kThrottleRecordThreshold) {
    log_.Debug("ovh_api_throttle_wait", {{"method", method},
                                         {"path", path},
                                         {"wait", out.waited},
                                         {"max_concurrency", Limit(limiter)}});
  }
  return Ok();
}

Status OVHv1Group::getWithContext(const Context& ctx, const std::string& path,
                                  const std::function<Status(std::string_view)>& decode) {
  return doWithThrottle(ctx, "GET", path, [&](const Context& c) {
    return client_->Call(c, "GET", path, std::nullopt, decode);
  });
}

// A body of nullopt sends none, as accelerate does, while submitUpdate passes JSON text.
Status OVHv1Group::postWithContext(const Context& ctx, const std::string& path,
                                   const std::optional<std::string>& body,
                                   const std::function<Status(std::string_view)>& decode) {
  return doWithThrottle(ctx, "POST", path, [&](const Context& c) {
    return client_->Call(c, "POST", path, body, decode);
  });
}

// Asks for "/me", a read that changes nothing but still needs valid keys. NewGroup calls this, so
// wrong credentials stop the setup of a group instead of its first update.
Status OVHv1Group::checkCredentials(const Context& ctx) {
  ovhMe me;
  if (auto st = getWithContext(ctx, "/me", into(me)); !st) {
    return WrapFail(fmt::format("{}: credential check failed", kPluginName), st.error());
  }
  log_.Info("ovh credentials ok", {{"nichandle", me.Nichandle}});
  return Ok();
}

// Takes the id as text because poll has it from raw state; findRunningTask converts its numbers.
// PathSegment keeps an id holding "/" from reaching another path.
Result<ovhTask> OVHv1Group::getTask(const Context& ctx, const std::string& zone,
                                    const std::string& id) {
  ovhTask task;
  const std::string path = "/domain/" + PathSegment(zone) + "/task/" + PathSegment(id);
  if (auto st = getWithContext(ctx, path, into(task)); !st) return std::unexpected(st.error());
  return task;
}

Status OVHv1Group::accelerate(const Context& ctx, const std::string& zone, const std::string& id) {
  std::string z = zone;
  if (!z.empty() && z.back() == '.') z.pop_back();
  const std::string path = "/domain/" + PathSegment(z) + "/task/" + PathSegment(id) + "/accelerate";
  // With no decoder, the status alone decides success.
  return postWithContext(ctx, path, std::nullopt, nullptr);
}

// Raw state that is absent or an empty map starts a change. A map with entries but no usable
// task_id fails in poll, so damaged state does not lead to a second submission.
Result<UpdateResult> OVHv1Group::Update(const Context& ctx, UpdateRequest req) {
  std::string zone = req.Zone;
  // Drops one trailing dot, so "example.org." becomes "example.org" in the API paths. The empty
  // test comes first because back() is undefined on an empty string.
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (req.Raw && !req.Raw->empty()) return poll(ctx, zone, *req.Raw);
  return startUpdate(ctx, zone, req);
}

// Reads the task once and decides everything from that reading: whether it has ended, whether to
// accelerate it, and how long to wait.
Result<UpdateResult> OVHv1Group::poll(const Context& ctx, const std::string& zone,
                                      const ValueMap& raw) {
  auto id = rawTaskID(raw);
  if (!id) return std::unexpected(id.error());
  auto task = getTask(ctx, zone, *id);
  if (!task) return WrapFail(fmt::format("checking task {} for {}", *id, zone), task.error());
  log_.Info("ovh task polled", {{"zone", zone},
                                {"task_id", *id},
                                {"status", task->Status},
                                {"can_accelerate", task->CanAccelerate},
                                {"todo_date", todoText(*task)}});
  // Checked before acceleration, so that a task already ended is neither accelerated nor polled
  // again.
  auto fin = finishedTaskResult(*id, task->Status);
  if (fin.finished) {
    if (fin.error) return std::unexpected(*fin.error);
    return *fin.result;
  }
  if (task->CanAccelerate && allow_acceleration_) {
    // A refusal is only logged, since the task is still pending without it. The next poll tries
    // again if the task can still be accelerated.
    if (auto st = accelerate(ctx, zone, *id); !st) {
      log_.Warn("failed to accelerate task",
                {{"zone", zone}, {"task_id", *id}, {"error", st.error()}});
    }
  }
  const Duration wait = pollWait(*task, allow_acceleration_, plugin_->waitPollUrgent,
                                 plugin_->waitPollPassive, nowUnixNs());
  return runningTaskResult(*id, wait);
}

Result<std::optional<ovhTask>> OVHv1Group::findRunningTask(const Context& ctx,
                                                           const std::string& zone) {
  std::vector<int64_t> task_ids;
  if (auto st = getWithContext(ctx, "/domain/" + PathSegment(zone) + "/task", into(task_ids));
      !st) {
    return WrapFail(fmt::format("listing tasks for {}", zone), st.error());
  }
  for (int64_t id : task_ids) {
    auto task = getTask(ctx, zone, std::to_string(id));
    if (!task) continue;  // unreadable tasks are skipped
    if (isDNSSECTask(task->Function) && (task->Status == "todo" || task->Status == "doing")) {
      // Takes the id from the list, because startUpdate puts this field into the raw state that
      // later polls use.
      task->ID = id;
      return std::optional<ovhTask>(*task);
    }
  }
  return std::optional<ovhTask>();
}

// Reads each DS record by id. Unlike findRunningTask, it gives up on the first failed read: the
// list built from these keys replaces the registrar's, so a key left out here would be deleted
// there.
Result<std::map<int64_t, ovhKey>> OVHv1Group::loadCurrentKeys(const Context& ctx,
                                                              const std::string& zone) {
  std::vector<int64_t> ids;
  if (auto st = getWithContext(ctx, "/domain/" + PathSegment(zone) + "/dsRecord", into(ids)); !st) {
    return WrapFail(fmt::format("listing current DS records for {}", zone), st.error());
  }
  std::map<int64_t, ovhKey> keys;
  for (int64_t id : ids) {
    ovhKey key;
    const std::string path = fmt::format("/domain/{}/dsRecord/{}", PathSegment(zone), id);
    if (auto st = getWithContext(ctx, path, into(key)); !st) {
      return WrapFail(fmt::format("reading DS record {} for {}", id, zone), st.error());
    }
    keys[id] = key;
  }
  return keys;
}

Result<UpdateResult> OVHv1Group::startUpdate(const Context& ctx, const std::string& zone,
                                             const UpdateRequest& req) {
  // Comes before the keys are read, as a pending task may still change them.
  auto running = findRunningTask(ctx, zone);
  if (!running) return std::unexpected(running.error());
  if (*running) {
    // Follow the pending task; the comparison is made again after it ends.
    return runningTaskResult(std::to_string((*running)->ID), Duration(0));
  }
  auto current = loadCurrentKeys(ctx, zone);
  if (!current) return std::unexpected(current.error());
  // The list posted replaces the registrar's whole list: to remove every
  // key, an empty one.
  const DesiredKeys desired =
      req.RemoveAll
          ? DesiredKeys{.keys = {}, .added = 0, .removed = static_cast<int>(current->size())}
          : buildDesiredKeys(*current, req.ToAdd, req.ToRemove);
  // The counts tell the changes made, not whether the lists differ. Removing a key and adding the
  // same one back gives 1 and 1, and is posted.
  if (desired.added == 0 && desired.removed == 0) {
    log_.Info("OVH DS already match desired set, skipping update", {{"zone", zone}});
    return UpdateResult{};
  }
  return submitUpdate(ctx, zone, desired.keys, desired.added, desired.removed, req);
}

Result<UpdateResult> OVHv1Group::submitUpdate(const Context& ctx, const std::string& zone,
                                              const std::vector<ovhKey>& keys, int added,
                                              int removed, const UpdateRequest& req) {
  // Requested and actual counts can differ: one removal may match several keys, and an addition
  // already present counts as none.
  log_.Info("submitting DS update", {{"zone", zone},
                                     {"add_count", added},
                                     {"remove_count", removed},
                                     {"requested_add", req.ToAdd.size()},
                                     {"requested_remove", req.ToRemove.size()},
                                     {"desired_count", keys.size()}});
  ovhTask task;
  const std::string body = EncodeJSON(ovhDSPayload{keys});
  if (auto st =
          postWithContext(ctx, "/domain/" + PathSegment(zone) + "/dsRecord", body, into(task));
      !st) {
    return WrapFail(fmt::format("posting DS update for {}", zone), st.error());
  }
  // The id from the reply becomes the raw state, which turns the next Update into a poll.
  return runningTaskResult(std::to_string(task.ID), plugin_->waitSubmit);
}

}  // namespace keyferry::plugin::ovhv1
