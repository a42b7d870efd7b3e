/*
 * Checks the EPP options, builds an EPPGroup for a configured group, and carries DS or key updates
 * to the registry over pooled sessions. Init stores the limiter and the pending wait, which
 * NewGroup hands to the groups it makes. Update takes a limiter slot and a session, then calls
 * start for a new request or follow for one the registry left pending. The two are joined by the
 * state start returns in Raw: the transaction ids and the set the registry should end up with.
 * Both read domain:info through info, and a background thread keeps idle sessions alive until
 * Close.
 */
#include "plugin/epp/epp_plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/text.h"
#include "dns/name.h"
#include "plugin/options.h"

namespace keyferry::plugin::epp {
namespace {

constexpr const char* kGroupOptions[] = {"server",           "client_id",        "password",
                                         "certificate_file", "private_key_file", "ca_file",
                                         "interface",        "sessions",         "timeout"};
constexpr const char* kGlobalOptions[] = {"max_concurrency", "wait_pending"};

// The statuses under which a registry takes no update of the domain.
constexpr const char* kProhibiting[] = {"clientUpdateProhibited", "serverUpdateProhibited",
                                        "pendingUpdate"};

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address has no port.
Result<std::pair<std::string, uint16_t>> splitServer(const std::string& text) {
  std::string host = text;
  std::optional<std::string> port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return Fail("server: missing ']'");
    // For "[::1]:7000" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port text starts at index 6.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return Fail("server: text after ']' must be ':' and a port");
      port = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Only a single colon marks a port; text with several is taken whole as an IPv6 address.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return Fail("server: missing host");
  if (host.find_first_of(" \t/") != std::string::npos) {
    return Failf("server: {} is not a host name or address", Quote(host));
  }
  uint16_t p = 700;
  if (port) {
    int v = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), v);
    // The number is read as an int so that 70000 reaches the range check instead of being cut to
    // 16 bits. The end check refuses "700x", and an empty port, as in "host:", fails in
    // from_chars.
    if (ec != std::errc() || end != port->data() + port->size() || v < 1 || v > 65535) {
      return Fail("server: port must be between 1 and 65535");
    }
    p = static_cast<uint16_t>(v);
  }
  return std::make_pair(host, p);
}

std::string codeText(const Response& r) {
  std::string out = fmt::format("{} {}", r.code, r.message);
  if (!r.reason.empty()) out += " (" + r.reason + ")";
  return out;
}

// Sorts the registry's result codes into error kinds for info, start and follow. A code not listed
// here counts as kUnavailable, so a new permanent refusal needs its own case.
ErrorKind kindOf(int code) {
  switch (code) {
    case 2303:
      return ErrorKind::kNotFound;
    case 2304:
      return ErrorKind::kFailedPrecondition;
    case 2201:
    case 2202:
      return ErrorKind::kPermissionDenied;
    case 2005:
    case 2306:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kUnavailable;
  }
}

// The set asked for, kept in the continuation state as texts: a DS as
// "tag alg digest-type digest", a key as "flags protocol alg public-key".
ValueList encodeSet(const DomainInfo& set) {
  // The leading word and four fields make the five words that decodeSet counts; a change to this
  // layout must be made in both, and states already saved use the old one.
  ValueList out;
  for (const auto& d : set.ds) {
    out.emplace_back(fmt::format("ds {} {} {} {}", d.key_tag, d.alg, d.digest_type, d.digest));
  }
  for (const auto& k : set.keys) {
    out.emplace_back(fmt::format("key {} {} {} {}", k.flags, k.protocol, k.alg, k.pub_key));
  }
  return out;
}

// Reverses encodeSet: "ds 12345 13 2 ABCD" becomes tag 12345, algorithm 13, digest type 2 and
// digest ABCD. One bad record fails the whole state, because a set with a record left out would be
// compared with the registry as if it were complete.
Result<DomainInfo> decodeSet(const Value& v) {
  DomainInfo out;
  if (!v.is_list()) return Fail("EPP continuation state: the set asked for is not a list");
  for (const auto& e : v.as_list()) {
    if (!e.is_string()) return Fail("EPP continuation state: a record is not text");
    std::vector<std::string> f;
    std::istringstream fields(e.as_string());
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() != 5) return Failf("EPP continuation state: bad record {}", Quote(e.as_string()));
    int a = 0, b = 0, c = 0;
    // The limits match the casts below, so an algorithm of 256 is refused and does not turn into
    // 0. Text after the digits is refused too.
    const auto num = [](const std::string& s, int& out, int max) {
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return ec == std::errc() && end == s.data() + s.size() && out >= 0 && out <= max;
    };
    if (f[0] == "ds" && num(f[1], a, 65535) && num(f[2], b, 255) && num(f[3], c, 255)) {
      out.ds.push_back(
          {static_cast<uint16_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), f[4]});
    } else if (f[0] == "key" && num(f[1], a, 65535) && num(f[2], b, 255) && num(f[3], c, 255)) {
      out.keys.push_back(
          {static_cast<uint16_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), f[4]});
    } else {
      return Failf("EPP continuation state: bad record {}", Quote(e.as_string()));
    }
  }
  return out;
}

}  // namespace

OptionNames EPPPlugin::Options() const {
  OptionNames names;
  for (const char* key : kGroupOptions) names.Group.emplace_back(key);
  for (const char* key : kGlobalOptions) {
    names.Global.emplace_back(key);
    names.Group.emplace_back(key);  // read there to be refused
  }
  return names;
}

Status EPPPlugin::Init(const std::optional<ValueMap>& options, const logging::Logger& log) {
  // Kept so that groups made later log through the same logger.
  log_ = log;
  auto max = ParseIntOption(options, "max_concurrency", 1);
  if (!max) return WrapFail(kPluginName, max.error());
  auto limiter = NewLimiter(*max);
  if (!limiter) {
    return WrapFail(fmt::format("{}: invalid max_concurrency", kPluginName), limiter.error());
  }
  // Groups receive this same pointer, so max_concurrency bounds their updates together, not per
  // group.
  throttle = *limiter;
  auto wait = ParseDurationOption(options, "wait_pending", kDefaultWaitPending);
  if (!wait) return WrapFail(kPluginName, wait.error());
  if (*wait <= Duration::zero()) {
    return Failf(ErrorKind::kInvalidArgument, "{}: wait_pending must be greater than zero",
                 kPluginName);
  }
  wait_pending = *wait;
  log.Info("configured epp", {{"max_concurrency", *max}, {"wait_pending", wait_pending}});
  return Ok();
}

Result<GroupSettings> ParseGroupSettings(const std::string& group, const ValueMap& options) {
  const std::string prefix = fmt::format("{}: group {}", kPluginName, group);
  // The integer and duration parsers are given an optional map, the text lookups the plain one.
  const std::optional<ValueMap> opts = options;
  const auto invalid = [&](const std::string& what) {
    return Fail(prefix + ": " + what, ErrorKind::kInvalidArgument);
  };
  // Both are set once for the plugin by Init, so a value in a group would have no effect; an error
  // shows that to the user.
  for (const char* key : kGlobalOptions) {
    if (HasOption(options, key)) {
      return invalid(fmt::format("{} belongs in [plugins.{}], not in a group", key, kPluginName));
    }
  }
  GroupSettings s;
  const std::string server = TextOption(options, "server");
  if (server.empty()) return invalid("missing required field 'server'");
  auto hp = splitServer(server);
  if (!hp) return invalid(hp.error().message());
  s.session.host = hp->first;
  s.session.port = hp->second;

  s.session.client_id = TextOption(options, "client_id");
  if (s.session.client_id.empty()) return invalid("missing required field 'client_id'");
  s.session.password = TextOption(options, "password");
  if (s.session.password.empty()) return invalid("missing required field 'password'");

  s.tls.cert_file = TextOption(options, "certificate_file");
  s.tls.key_file = TextOption(options, "private_key_file");
  // The two differ in emptiness exactly when one is given without the other. Both absent is
  // accepted and means no client certificate.
  if (s.tls.cert_file.empty() != s.tls.key_file.empty()) {
    return invalid(s.tls.cert_file.empty() ? "private_key_file requires certificate_file"
                                           : "certificate_file requires private_key_file");
  }
  s.tls.ca_file = TextOption(options, "ca_file");
  for (const char* key : {"certificate_file", "private_key_file", "ca_file"}) {
    // An empty value looks the same as an absent one in the fields above, so presence is tested
    // apart: ca_file = "" is an error, not a silent default.
    if (HasOption(options, key) && TextOption(options, key).empty()) {
      return invalid(fmt::format("{} must be a file name", key));
    }
  }

  // An absent option means ds, while an empty one falls through to the error below.
  const std::string iface =
      HasOption(options, "interface") ? TextOption(options, "interface") : "ds";
  if (iface == "ds") {
    s.iface = Interface::kDS;
  } else if (iface == "key") {
    s.iface = Interface::kKey;
  } else {
    return invalid("interface must be one of: ds, key");
  }

  auto sessions = ParseIntOption(opts, "sessions", 1);
  if (!sessions) return WrapFail(prefix, sessions.error());
  // Checked before the cast to int, so the cast cannot change the number.
  if (*sessions < 1 || *sessions > 16) return invalid("sessions must be between 1 and 16");
  s.sessions = static_cast<int>(*sessions);

  auto timeout = ParseDurationOption(opts, "timeout", std::chrono::seconds(30));
  if (!timeout) return WrapFail(prefix, timeout.error());
  if (*timeout <= Duration::zero()) return invalid("timeout must be greater than zero");
  s.session.timeout = *timeout;
  return s;
}

// Options are validated before the TLS client is made, and the EPPGroup comes last because its
// constructor starts a thread. The log records get the password's length at most, not its text.
Result<std::shared_ptr<GroupPlugin>> EPPPlugin::NewGroup(const std::string& group,
                                                         const ValueMap& options) {
  auto settings = ParseGroupSettings(group, options);
  if (!settings) return std::unexpected(settings.error());
  auto tls = TLSClient::New(settings->tls);
  if (!tls) return WrapFail(fmt::format("{}: group {}", kPluginName, group), tls.error());
  // If Init has not stored a logger, the process logger is used.
  const logging::Logger base = log_ ? *log_ : logging::Default();
  logging::Logger log = base.With({{"group", group}});
  log.Info("epp group configured", {{"server", settings->session.host},
                                    {"port", static_cast<int64_t>(settings->session.port)},
                                    {"client_id", settings->session.client_id},
                                    {"interface", settings->iface == Interface::kDS ? "ds" : "key"},
                                    {"sessions", static_cast<int64_t>(settings->sessions)},
                                    {"timeout", settings->session.timeout}});
  // EPP's schema takes a client id of 3 to 16 characters and a password of
  // 6 to 16; a registry that checks it refuses any other login as a syntax
  // error, which is easier to understand when the log said so first.
  const auto outside = [](const std::string& text, size_t low, size_t high) {
    // Both ends are allowed: a client id of 3 or 16 characters passes, 2 or 17 gives a warning.
    // The group is still created, since a registry may not check.
    return text.size() < low || text.size() > high;
  };
  if (outside(settings->session.client_id, 3, 16)) {
    log.Warn(
        "epp client_id is not 3 to 16 characters long; a registry that checks EPP's schema "
        "will refuse the login",
        {{"length", static_cast<int64_t>(settings->session.client_id.size())}});
  }
  if (outside(settings->session.password, 6, 16)) {
    log.Warn(
        "epp password is not 6 to 16 characters long; a registry that checks EPP's schema "
        "will refuse the login",
        {{"length", static_cast<int64_t>(settings->session.password.size())}});
  }
  return std::shared_ptr<GroupPlugin>(std::make_shared<EPPGroup>(
      std::move(log), std::move(*settings), std::move(*tls), throttle, wait_pending));
}

// The pool is built from the members settings_ and log_, because the parameters have been moved
// from by then. Members are initialised in the order they are declared, so both must be declared
// before pool_.
EPPGroup::EPPGroup(logging::Logger log, GroupSettings settings, std::shared_ptr<TLSClient> tls,
                   std::shared_ptr<Limiter> throttle, Duration wait_pending)
    : log_(std::move(log)),
      settings_(std::move(settings)),
      throttle_(std::move(throttle)),
      wait_pending_(wait_pending),
      pool_(std::move(tls), settings_.session, settings_.sessions, log_) {
  // Registries end sessions left idle for long; a <hello> now and then
  // keeps those the pool holds.
  keepalive_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // The predicate is always false, so the wait ends after 30 seconds or as soon as a stop is
      // requested. The mutex guards no data; the wait just needs a lock.
      cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
      if (stop.stop_requested()) return;
      // Each round gets a new deadline, so a slow round takes nothing from the next one.
      pool_.KeepAlive(Context::WithTimeout(Context::Background(), settings_.session.timeout),
                      std::chrono::minutes(5));
    }
  });
}

EPPGroup::~EPPGroup() { (void)Close(); }

Status EPPGroup::Close() {
  // The thread uses pool_, so it is joined before the pool closes; the join waits for a KeepAlive
  // under way. After an explicit Close the destructor comes here again: the thread is then
  // skipped, but the pool is closed a second time and has to accept that.
  if (keepalive_.joinable()) {
    keepalive_.request_stop();
    keepalive_.join();
  }
  pool_.Close(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  return Ok();
}

// Runs one step of an update: a new request, or another look at a pending one. One limiter slot
// covers the whole call, including a second attempt.
Result<UpdateResult> EPPGroup::Update(const Context& ctx, UpdateRequest req) {
  const std::string domain = dns::CanonicalName(req.Zone);
  auto slot = plugin::Acquire(throttle_.get(), ctx);
  if (!slot) return WrapFail(fmt::format("waiting for an EPP slot for {}", domain), slot.error());
  // The destructor gives the slot back on each way out, early returns included.
  struct Slot {
    Limiter* l;
    ~Slot() { plugin::Release(l); }
  } held{throttle_.get()};
  // Raw is filled with the state that a pending result returned, so its presence selects follow.
  const bool continuing = req.Raw && !req.Raw->empty();
  Result<UpdateResult> result = Fail("no EPP session");
  // A session kept from an earlier call may have been closed by the server
  // meanwhile: when it breaks before an update went out, the call goes on
  // once with a new session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = pool_.Take(ctx);
    if (!session) return WrapFail("EPP session", session.error());
    // Read before this call sends anything, because it must reflect earlier use of the session
    // only.
    const bool kept = (*session)->sent() > 1;
    bool sent = false;
    result = continuing ? follow(ctx, **session, domain, *req.Raw)
                        : start(ctx, **session, domain, req, sent);
    // A second attempt needs all of these. A new session that fails points to more than an idle
    // timeout, an unbroken one means the failure was not a lost connection, and once sent is set
    // the update may have arrived. In follow, sent stays false, as it sends no update.
    const bool retry = !result && kept && (*session)->broken() && !sent && !ctx.Cancelled();
    // The session is moved away here, so broken() has to be read before this. It goes back to the
    // pool on success and failure alike.
    pool_.Give(std::move(*session));
    if (!retry) break;
    log_.Info("EPP session closed by the server, going on with a new one",
              {{"zone", domain}, {"error", result.error()}});
  }
  return result;
}

Result<DomainInfo> EPPGroup::info(const Context& ctx, Session& s, const std::string& domain) {
  const std::string id = s.ids().Next();
  auto r = s.Execute(ctx, InfoCommand(domain, id), id);
  if (!r) return WrapFail(fmt::format("EPP domain:info of {}", domain), r.error());
  if (r->code != 1000) {
    return Failf(kindOf(r->code), "EPP domain:info of {} ({}): {}", domain, id, codeText(*r));
  }
  // An empty DomainInfo in place of an error would read as a registry that holds nothing, and
  // PlanChange would plan from that.
  if (!r->info) {
    return Failf(ErrorKind::kDataLoss, "EPP domain:info of {} ({}) came back without infData",
                 domain, id);
  }
  return std::move(*r->info);
}

Result<UpdateResult> EPPGroup::start(const Context& ctx, Session& s, const std::string& domain,
                                     const UpdateRequest& req, bool& sent) {
  // What the registry holds decides what is sent: an update that reached it
  // before (its answer lost with the connection) is never sent twice.
  auto current = info(ctx, s, domain);
  if (!current) return std::unexpected(current.error());
  std::vector<std::string> prohibiting;
  // Checked before planning, so an update already pending stops a new one from being sent on top
  // of it. The matches are collected so that the error names them together.
  for (const char* st : kProhibiting) {
    if (std::find(current->statuses.begin(), current->statuses.end(), st) !=
        current->statuses.end()) {
      prohibiting.emplace_back(st);
    }
  }
  if (!prohibiting.empty()) {
    return Failf(ErrorKind::kFailedPrecondition,
                 "the registry's statuses for {} forbid an update: {}", domain,
                 fmt::join(prohibiting, ", "));
  }
  auto change = PlanChange(settings_.iface, req.Zone, *current, req);
  if (!change) return std::unexpected(change.error());
  // This is also where a repeat ends when an earlier update did arrive: the registry shows the
  // set, and the call succeeds as if it had just been made.
  if (change->empty()) {
    log_.Info("EPP registry already serves the set, no update", {{"zone", domain}});
    return UpdateResult{};
  }
  const std::string id = s.ids().Next();
  const size_t removing = change->remove_ds.size() + change->remove_keys.size();
  const size_t adding = change->add_ds.size() + change->add_keys.size();
  log_.Info("sending EPP update", {{"zone", domain},
                                   {"cl_trid", id},
                                   {"remove_all", change->remove_all},
                                   {"remove_count", removing},
                                   {"add_count", adding}});
  // Set before Execute, not after, because a failure inside it may come after the update has
  // reached the registry. Update then makes no second attempt in this call.
  sent = true;
  auto r = s.Execute(ctx, UpdateCommand(domain, *change, id), id);
  if (!r) {
    // Only the wording differs between the two errors; neither leads to a second attempt here.
    if (s.unanswered()) {
      return WrapFail(fmt::format("EPP update {} of {} sent, its answer lost (the next attempt "
                                  "reads domain:info before sending anything)",
                                  id, domain),
                      r.error());
    }
    return WrapFail(fmt::format("EPP update {} of {}", id, domain), r.error());
  }
  if (r->code == 1000) {
    log_.Info("EPP update done", {{"zone", domain}, {"cl_trid", id}, {"sv_trid", r->sv_trid}});
    return UpdateResult{};
  }
  if (r->code == 1001) {
    log_.Info("EPP update pending at the registry",
              {{"zone", domain}, {"cl_trid", id}, {"sv_trid", r->sv_trid}});
    // The expected set is worked out now, since follow no longer has the earlier reading: with A
    // held, A removed and B added, it is B alone.
    ValueMap raw{{"domain", Value(domain)},
                 {"cl_trid", Value(id)},
                 {"sv_trid", Value(r->sv_trid)},
                 {"set", Value(encodeSet(Applied(*current, *change)))}};
    return UpdateResult{true, std::move(raw), wait_pending_};
  }
  // The statuses were clear when info read them, but they can change before the update arrives.
  if (r->code == 2304) {
    return Failf(ErrorKind::kFailedPrecondition,
                 "the registry's statuses for {} forbid the update {}: {}", domain, id,
                 codeText(*r));
  }
  return Failf(kindOf(r->code), "EPP update {} of {} failed: {}", id, domain, codeText(*r));
}

// Looks once at a pending update. A rejection in the poll queue ends it; otherwise domain:info
// decides, by its statuses and then its data, even when a message reported success.
Result<UpdateResult> EPPGroup::follow(const Context& ctx, Session& s, const std::string& domain,
                                      const ValueMap& raw) {
  const std::string cl_trid = TextOption(raw, "cl_trid");
  const Value* set = Lookup(raw, "set");
  if (cl_trid.empty() || set == nullptr) {
    return Fail("EPP continuation state without cl_trid or set", ErrorKind::kFailedPrecondition);
  }
  auto wanted = decodeSet(*set);
  if (!wanted) return std::unexpected(wanted.error());

  // The poll queue first: its messages about the domain are read and
  // acknowledged; one about another domain at its head ends the reading.
  std::optional<PendingOutcome> outcome;
  // The bound keeps a long queue from holding the session and the limiter slot; when it is
  // reached, the code goes on to domain:info.
  for (int i = 0; i < 64; ++i) {
    const std::string id = s.ids().Next();
    auto r = s.Execute(ctx, PollRequestCommand(id), id);
    if (!r) return WrapFail(fmt::format("EPP poll for {}", domain), r.error());
    if (r->code == 1300) break;
    // A message without its queue data cannot be acknowledged, as the ack needs its id.
    if (r->code != 1301 || !r->queue) {
      return Failf(kindOf(r->code), "EPP poll for {} ({}): {}", domain, id, codeText(*r));
    }
    // The name is put in canonical form first, so a different letter case does not hide a match.
    const bool ours = r->pending && (dns::CanonicalName(r->pending->name) == domain ||
                                     r->pending->cl_trid == cl_trid);
    // The message is left unacknowledged and so stays in the queue for the call that follows its
    // own domain.
    if (!ours) break;
    const std::string ack = s.ids().Next();
    auto a = s.Execute(ctx, PollAckCommand(r->queue->id, ack), ack);
    if (!a) return WrapFail(fmt::format("EPP poll ack for {}", domain), a.error());
    if (a->code != 1000) {
      return Failf(kindOf(a->code), "EPP poll ack {} for {} ({}): {}", r->queue->id, domain, ack,
                   codeText(*a));
    }
    log_.Info("EPP poll message read", {{"zone", domain},
                                        {"msg_id", r->queue->id},
                                        {"pending_cl_trid", r->pending->cl_trid},
                                        {"succeeded", r->pending->succeeded}});
    // A message about another update of this domain is acknowledged but does not decide this one.
    // One without an id is taken as ours, and a later match replaces an earlier one.
    if (r->pending->cl_trid == cl_trid || r->pending->cl_trid.empty()) outcome = r->pending;
  }
  // No outcome is not a failure: the message may sit behind one for another domain, and then
  // domain:info settles it.
  if (outcome && !outcome->succeeded) {
    return Failf(ErrorKind::kFailedPrecondition,
                 "the registry rejected the pending update {} of {}", cl_trid, domain);
  }
  auto current = info(ctx, s, domain);
  if (!current) return std::unexpected(current.error());
  if (std::find(current->statuses.begin(), current->statuses.end(), "pendingUpdate") !=
      current->statuses.end()) {
    log_.Info("EPP update still pending", {{"zone", domain}, {"cl_trid", cl_trid}});
    // The state goes back unchanged, so the next call looks for the same transaction id and the
    // same set.
    return UpdateResult{true, raw, wait_pending_};
  }
  // The whole set must match, so a record added or removed at the registry by other means in the
  // meantime ends in the error below.
  if (SameData(*current, *wanted)) {
    log_.Info("EPP update done", {{"zone", domain}, {"cl_trid", cl_trid}});
    return UpdateResult{};
  }
  return Failf(ErrorKind::kFailedPrecondition,
               "the pending update {} of {} ended without the registry serving the set asked for",
               cl_trid, domain);
}

void RegisterEPP() {
  // The factory makes a new plugin each time it runs, so limiter and wait belong to one instance.
  Register(kPluginName, [] { return std::make_shared<EPPPlugin>(); });
}

}  // namespace keyferry::plugin::epp
