/*
 * Keeps per-zone state in memory under one mutex and carries it to a JSON file or to a sink, with
 * the code that turns that state into JSON and back. Changes touch only memory; a save request
 * queues a callback, and a single writer thread takes the queued batch, copies the data or the
 * changed entries under the lock, and writes with the lock released. With a file, a write is the
 * whole data, put in place by a rename. With a sink, it is only the keys recorded as changed, and
 * those the sink hands back are recorded again. Loading and pruning apply to the file form alone.
 */
#include "status/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/sys.h"
#include "base/text.h"
#include "logging/logging.h"

namespace keyferry::status {

namespace {

// Writes one complete object, so the caller must already have written the key it belongs to, if
// any. Empty strings and absent optionals are left out, which the decoder reads back as their
// defaults. Only the raw value can make it fail.
Status writeState(JsonWriter& w, const ZoneState& z) {
  w.BeginObject();
  w.Key("in_progress");
  w.Bool(z.InProgress);
  if (!z.Group.empty()) {
    w.Key("group");
    w.String(z.Group);
  }
  if (!z.Plugin.empty()) {
    w.Key("plugin");
    w.String(z.Plugin);
  }
  // An empty map is left out like an absent one, so it reads back as absent.
  if (z.Raw && !z.Raw->empty()) {
    w.Key("raw");
    if (auto st = w.Write(Value(*z.Raw)); !st) return st;
  }
  if (z.Bootstrap) {
    const BootstrapWait& b = *z.Bootstrap;
    w.Key("bootstrap");
    w.BeginObject();
    w.Key("checks");
    w.Int(b.Checks);
    w.Key("fingerprint");
    w.String(b.Fingerprint);
    w.Key("first_seen");
    w.String(FormatRFC3339(b.FirstSeen));
    w.Key("last_seen");
    w.String(FormatRFC3339(b.LastSeen));
    w.EndObject();
  }
  if (z.LastInception) {
    w.Key("last_inception");
    w.String(FormatRFC3339(*z.LastInception));
  }
  w.Key("updated_at");
  w.String(FormatRFC3339(z.UpdatedAt));
  w.EndObject();
  return Ok();
}

using json = nlohmann::json;

// Converts parsed JSON recursively; the first element that fails ends the whole conversion.
// Integers become doubles, which are exact up to 2^53: 9007199254740993 would come back as
// 9007199254740992.
Result<Value> rawValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(v.get<bool>());
    case json::value_t::number_integer:
      return Value(static_cast<double>(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      return Value(static_cast<double>(v.get<uint64_t>()));
    case json::value_t::number_float:
      return Value(v.get<double>());
    case json::value_t::string:
      return Value(v.get<std::string>());
    case json::value_t::array: {
      ValueList l;
      for (const auto& e : v) {
        auto x = rawValue(e);
        if (!x) return x;
        l.push_back(std::move(*x));
      }
      return Value(std::move(l));
    }
    case json::value_t::object: {
      ValueMap m;
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto x = rawValue(it.value());
        if (!x) return x;
        m[it.key()] = std::move(*x);
      }
      return Value(std::move(m));
    }
    // Left for the library's binary and discarded types, which parsing JSON text with exceptions
    // on does not produce.
    default:
      return Fail("json: unsupported value", ErrorKind::kDataLoss);
  }
}

// A time member: RFC 3339 text.
Result<Timestamp> decodeTime(const json& m, std::string_view what) {
  if (!m.is_string()) return JSONTypeError(what, m, "time");
  return ParseRFC3339(m.get<std::string>());
}

// A missing or null member keeps its default, while one of the wrong type fails the whole decode.
// Members not asked for here are passed over.
Result<BootstrapWait> decodeBootstrap(const json& v) {
  if (!v.is_object()) return JSONTypeError("ZoneState.bootstrap", v, "object");
  BootstrapWait b;
  if (const json* m = JSONMember(v, "checks"); m && !m->is_null()) {
    // An integer that int64 holds; a larger one is no count this daemon wrote.
    const bool fits =
        m->is_number_integer() &&
        (!m->is_number_unsigned() ||
         m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    // The parser stores a non-negative integer as unsigned and a negative one as signed, so only
    // the first kind needs the upper bound. 9223372036854775807 passes and 9223372036854775808 is
    // refused; 3.0 is a float and is refused as well.
    if (!fits) return JSONTypeError("ZoneState.bootstrap.checks", *m, "int");
    b.Checks = m->get<int64_t>();
  }
  if (const json* m = JSONMember(v, "fingerprint"); m && !m->is_null()) {
    if (!m->is_string()) return JSONTypeError("ZoneState.bootstrap.fingerprint", *m, "string");
    b.Fingerprint = m->get<std::string>();
  }
  if (const json* m = JSONMember(v, "first_seen"); m && !m->is_null()) {
    auto t = decodeTime(*m, "ZoneState.bootstrap.first_seen");
    if (!t) return std::unexpected(t.error());
    b.FirstSeen = *t;
  }
  if (const json* m = JSONMember(v, "last_seen"); m && !m->is_null()) {
    auto t = decodeTime(*m, "ZoneState.bootstrap.last_seen");
    if (!t) return std::unexpected(t.error());
    b.LastSeen = *t;
  }
  return b;
}

// Decodes an entry of the file and a zone kept on its own alike. Null counts as missing, so an
// empty object gives a default ZoneState; the first bad member ends the decode with an error
// naming its path or with the time parser's own error.
Result<ZoneState> decodeState(const json& v) {
  if (!v.is_object()) return JSONTypeError("ZoneState", v, "object");
  ZoneState z;
  if (const json* m = JSONMember(v, "in_progress"); m && !m->is_null()) {
    if (!m->is_boolean()) return JSONTypeError("ZoneState.in_progress", *m, "bool");
    z.InProgress = m->get<bool>();
  }
  if (const json* m = JSONMember(v, "group"); m && !m->is_null()) {
    if (!m->is_string()) return JSONTypeError("ZoneState.group", *m, "string");
    z.Group = m->get<std::string>();
  }
  if (const json* m = JSONMember(v, "plugin"); m && !m->is_null()) {
    if (!m->is_string()) return JSONTypeError("ZoneState.plugin", *m, "string");
    z.Plugin = m->get<std::string>();
  }
  if (const json* m = JSONMember(v, "raw"); m && !m->is_null()) {
    if (!m->is_object()) return JSONTypeError("ZoneState.raw", *m, "map");
    auto raw = rawValue(*m);
    if (!raw) return std::unexpected(raw.error());
    // The object check above means rawValue returned a map, which as_map relies on.
    z.Raw = std::move(raw->as_map());
  }
  if (const json* m = JSONMember(v, "bootstrap"); m && !m->is_null()) {
    auto b = decodeBootstrap(*m);
    if (!b) return std::unexpected(b.error());
    z.Bootstrap = std::move(*b);
  }
  if (const json* m = JSONMember(v, "last_inception"); m && !m->is_null()) {
    auto t = decodeTime(*m, "ZoneState.last_inception");
    if (!t) return std::unexpected(t.error());
    z.LastInception = *t;
  }
  if (const json* m = JSONMember(v, "updated_at"); m && !m->is_null()) {
    auto t = decodeTime(*m, "ZoneState.updated_at");
    if (!t) return std::unexpected(t.error());
    z.UpdatedAt = *t;
  }
  return z;
}

}  // namespace

Result<std::string> EncodeFile(const File& f) {
  JsonWriter w(true);
  // A zone's entry takes about 200 bytes with an OVH task in its raw state.
  w.Reserve(64 + 256 * f.Zones.size());
  w.BeginObject();
  w.Key("version");
  w.Int(f.Version);
  w.Key("zones");
  w.BeginObject();
  for (const auto& [key, state] : f.Zones) {
    w.Key(key);
    // A key without record is written as null, which DecodeFile turns back into the same empty
    // entry.
    if (!state) {
      w.Null();
      continue;
    }
    if (auto st = writeState(w, *state); !st) return std::unexpected(st.error());
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result<std::string> EncodeZone(const ZoneState& z) {
  JsonWriter w(false);
  if (auto st = writeState(w, z); !st) return std::unexpected(st.error());
  return w.Take();
}

Result<ZoneState> DecodeZone(std::string_view content) {
  json doc;
  // The parser throws on malformed text; catching it here turns that into an ordinary kDataLoss
  // error for callers that check results.
  try {
    doc = json::parse(content.begin(), content.end());
  } catch (const json::exception& e) {
    return Fail(e.what(), ErrorKind::kDataLoss);
  }
  return decodeState(doc);
}

Result<File> DecodeFile(std::string_view content) {
  json doc;
  try {
    doc = json::parse(content.begin(), content.end());
  } catch (const json::exception& e) {
    return Fail(e.what(), ErrorKind::kDataLoss);
  }
  if (!doc.is_object()) return JSONTypeError("File", doc, "object");
  File f;
  // File starts with version 1. Setting 0 first makes a file that names no version fail the
  // version check in Load instead of passing as current.
  f.Version = 0;
  if (const json* m = JSONMember(doc, "version"); m && !m->is_null()) {
    if (!m->is_number_integer()) return JSONTypeError("File.version", *m, "int");
    f.Version = m->get<int64_t>();
  }
  if (const json* m = JSONMember(doc, "zones"); m && !m->is_null()) {
    if (!m->is_object()) return JSONTypeError("File.zones", *m, "map");
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (it.value().is_null()) {
        f.Zones[it.key()] = std::nullopt;
        continue;
      }
      auto z = decodeState(it.value());
      // One bad entry fails the whole file, so Load then takes none of its zones.
      if (!z) return std::unexpected(z.error());
      f.Zones[it.key()] = std::move(*z);
    }
  }
  return f;
}

// Every failure is logged at most and leaves data_ as it was; the caller gets no error. The file
// itself is not touched, so a rejected one stays on disk until the next successful save replaces
// it.
void Store::Load() {
  std::lock_guard lock(mu_);
  if (sink_) return;
  const auto log = logging::Default();
  auto content = ReadFile(path_);
  if (!content) {
    // No file yet is the normal first start.
    if (content.error().kind() == ErrorKind::kNotFound) return;
    log.Warn("status file unreadable, starting fresh",
             {{"path", path_}, {"error", content.error()}});
    return;
  }
  auto f = DecodeFile(*content);
  if (!f) {
    log.Warn("status file corrupted, starting fresh", {{"path", path_}, {"error", f.error()}});
    return;
  }
  if (f->Version != 1) {
    log.Warn("status file version mismatch, starting fresh",
             {{"path", path_}, {"found", f->Version}, {"expected", 1}});
    return;
  }
  // Reached only after reading, decoding and the version check succeed, so data_ never holds part
  // of a file.
  data_ = std::move(*f);
}

// Returns a copy, so later changes don't reach the caller. A key held without record gives the
// same empty result as an unknown key.
std::optional<ZoneState> Store::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = data_.Zones.find(key);
  if (it == data_.Zones.end()) return std::nullopt;
  return it->second;
}

void Store::Set(const std::string& key, ZoneState state) {
  std::lock_guard lock(mu_);
  if (sink_) {
    // Where the state is shared, only a change is written: a step that
    // leaves a zone's state as it was (a task polled and still pending)
    // writes nothing, and the entry keeps the time it last changed.
    auto it = data_.Zones.find(key);
    if (it != data_.Zones.end() && it->second) {
      // The old time is borrowed so that the comparison ignores it. An entry stamped 12:00 and set
      // again at 12:05 with the same fields compares equal, keeps 12:00 and is not marked as
      // changed.
      state.UpdatedAt = it->second->UpdatedAt;
      if (state == *it->second) return;
    }
  }
  state.UpdatedAt = Timestamp::NowLocal();
  data_.Zones[key] = std::move(state);
  // Only the key is recorded; takeChanges looks up the state later. Several changes of a zone
  // between two writes therefore reach the sink as one.
  if (sink_) changed_.insert(key);
}

void Store::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  // Clearing a key that isn't there records nothing, so the sink is not asked to remove it.
  if (data_.Zones.erase(key) > 0 && sink_) changed_.insert(key);
}

void Store::Replace(const std::function<bool(const std::string&)>& matches,
                    std::map<std::string, ZoneState> entries) {
  std::lock_guard lock(mu_);
  std::erase_if(data_.Zones, [&](const auto& kv) { return matches(kv.first); });
  // A change still waiting for a dropped key must go too, or the next write would hand it to the
  // sink: as a removal if the key is gone, or as the replacement entry itself.
  std::erase_if(changed_, [&](const std::string& key) { return matches(key); });
  for (auto& [key, state] : entries) data_.Zones[key] = std::move(state);
}

// Changes memory only; the file loses the pruned zones with the next save.
void Store::Prune(const std::set<std::string>& configured) {
  std::lock_guard lock(mu_);
  if (sink_) return;
  const auto log = logging::Default();
  for (auto it = data_.Zones.begin(); it != data_.Zones.end();) {
    if (configured.count(it->first) == 0) {
      log.Warn("pruning unknown zone from status", {{"key", it->first}});
      // erase returns the following element, so only the other branch advances the iterator.
      it = data_.Zones.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// write may take fewer bytes than asked, so the loop goes on from where it stopped: if 600 of 1000
// bytes are taken, the next call starts at byte 600 with 400 left. A call interrupted by a signal
// is repeated.
Status writeAll(int fd, const std::string& data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

// The atomic replace: temporary file, sync, rename over the status file, sync
// of the directory.
Status writeFile(const std::string& path, const File& data) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  // A bare file name such as status.json has no parent path; "." gives the stat and the directory
  // sync below something to open.
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // mkdir -p with 0755 before the umask.
  {
    fs::path partial;
    // Builds the path one part at a time: for /var/lib/x it tries /, /var, /var/lib and
    // /var/lib/x, and parts that exist already are accepted.
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        return WrapFail("creating status directory", SysError("mkdir", partial.string(), errno));
      }
    }
    // mkdir reports EEXIST for a plain file too, so the last part still has to be checked. stat
    // follows links, so a link to a directory is accepted.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      return WrapFail("creating status directory", SysError("stat", dir.string(), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return WrapFail("creating status directory", SysError("mkdir", dir.string(), ENOTDIR));
    }
  }
  // Encoded before the temporary file is opened, so a failure here leaves both it and the status
  // file alone.
  auto encoded = EncodeFile(data);
  if (!encoded) return WrapFail("marshaling status", encoded.error());

  // Beside the status file, so that the rename stays within one directory. The fixed name relies
  // on one write at a time, which running them all on the writer thread gives.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return WrapFail("writing temp status file", SysError("open", tmp, errno));
  auto written = writeAll(fd, *encoded, tmp);
  // The data must be on disk before the rename makes it the status file, or a
  // power loss could leave an empty file behind the new name.
  if (written && ::fsync(fd) != 0) written = std::unexpected(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = std::unexpected(SysError("close", tmp, errno));
  // The status file still has its old content here. The temporary file may remain, and the next
  // attempt truncates it.
  if (!written) return WrapFail("writing temp status file", written.error());

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return WrapFail("renaming status file", SysError("rename " + tmp, path, errno));
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error no longer means the old content is in place: the rename has happened,
  // and only its durability is in doubt.
  if (dfd < 0) return WrapFail("syncing status directory", SysError("open", dir.string(), errno));
  const int rc = ::fsync(dfd);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return WrapFail("syncing status directory", SysError("sync", dir.string(), err));
  return Ok();
}

}  // namespace

Store::~Store() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the writer cannot check its wait condition, miss the flag and then sleep
    // through the notification.
    stopping_ = true;
  }
  cv_.notify_all();
  // The writer leaves only when nothing is pending, so every request made
  // before, and by the callbacks it runs meanwhile, is served.
  if (writer_.joinable()) writer_.join();
}

Status Store::Save() {
  {
    std::unique_lock lock(mu_);
    // A done callback waiting for the writer would wait for itself; the
    // writer is not writing while it runs one, so it writes at once.
    if (writer_id_ == std::this_thread::get_id()) {
      if (sink_) {
        // Both branches copy what they need under mu_ and release it before writing, because the
        // counting functions lock mu_ themselves and the mutex is not recursive.
        const Changes changes = takeChanges();
        lock.unlock();
        return sinkCounted(changes);
      }
      File snapshot = data_;
      lock.unlock();
      return writeCounted(snapshot);
    }
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
  } w;
  // The callback refers to w on this stack, which holds because Save does not return before the
  // result is set. If the writer cannot be started, it runs inside this call, so w.mu must not be
  // held yet.
  RequestSave([&w](Status st) {
    std::lock_guard lock(w.mu);
    w.result = std::move(st);
    // Notified under the lock: once it is released, Save may return and end w.
    w.cv.notify_one();
  });
  std::unique_lock lock(w.mu);
  // The condition is checked before sleeping, so a result that arrived before this line is not
  // missed.
  w.cv.wait(lock, [&w] { return w.result.has_value(); });
  return std::move(*w.result);
}

void Store::RequestSave(std::function<void(Status)> done) {
  std::unique_lock lock(mu_);
  if (!writer_started_) {
    try {
      // The new thread first needs mu_, which is held here until the request is queued, so it
      // finds that request on its first look.
      writer_ = std::thread([this] { writerLoop(); });
    } catch (const std::system_error& e) {
      // Released before done runs, since done may call back into the store.
      lock.unlock();
      const int err = e.code().value();
      if (done) done(WrapFail("starting status writer", Error(ErrnoText(err), KindFromErrno(err))));
      return;
    }
    // Set only after the thread exists, so a failed start is tried again by the next request.
    writer_started_ = true;
  }
  // An empty done is queued as well: it still asks for a write, and the writer merely skips the
  // call.
  pending_.push_back(std::move(done));
  lock.unlock();
  // The writer and waitForPending wait on the same condition variable; waking just one could pick
  // the wrong waiter.
  cv_.notify_all();
}

uint64_t Store::write_count() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool Store::waitForPending(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pending_.size() >= n; });
}

// Holds mu_ at the top of each turn and releases it for the write and the callbacks. If one
// request starts a write and three more arrive while it runs, the next turn serves those three
// together: four requests, two writes.
void Store::writerLoop() {
  std::unique_lock lock(mu_);
  writer_id_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lock, [this] { return !pending_.empty() || stopping_; });
    // Tests the queue and not stopping_, so requests waiting at shutdown are written before the
    // thread ends.
    if (pending_.empty()) return;
    // The batch and the snapshot are taken together: each request's changes
    // were made before it was queued, so they are in this write.
    auto batch = std::exchange(pending_, {});
    Status st;
    if (sink_) {
      const Changes changes = takeChanges();
      lock.unlock();
      st = sinkCounted(changes);
    } else {
      const File snapshot = data_;
      lock.unlock();
      st = writeCounted(snapshot);
    }
    // Runs without mu_, so a callback may use the store. A request it makes lands in the emptied
    // pending_ and is served by a later turn.
    for (auto& done : batch) {
      if (done) done(st);
    }
    lock.lock();
  }
}

// Must be called without mu_: the file is written first, and the lock is taken only to count the
// outcome.
Status Store::writeCounted(const File& snapshot) {
  Status st = writeFile(path_, snapshot);
  std::lock_guard lock(mu_);
  ++writes_;
  ++(st ? saves_ok_ : saves_failed_);
  last_save_ok_ = st.has_value();
  return st;
}

Store::Changes Store::takeChanges() {
  Changes out;
  for (const auto& key : changed_) {
    auto it = data_.Zones.find(key);
    // Takes the state as it is now, not as it was when the key was recorded. A zone set and then
    // cleared before the write goes out as one entry without state.
    out[key] = it == data_.Zones.end() ? std::nullopt : it->second;
  }
  // Cleared before the sink has run, so changes made during the write are recorded afresh;
  // sinkCounted puts back what the sink could not write.
  changed_.clear();
  return out;
}

Status Store::sinkCounted(const Changes& changes) {
  SinkResult r;
  // With nothing changed the sink is not called, and the default result counts as a successful
  // write.
  if (!changes.empty()) r = sink_(changes);
  std::lock_guard lock(mu_);
  // Changed again meanwhile or not, they go with the next write.
  for (auto& key : r.retry) changed_.insert(std::move(key));
  ++writes_;
  ++(r.status ? saves_ok_ : saves_failed_);
  last_save_ok_ = r.status.has_value();
  return r.status;
}

Store::SaveCounts Store::save_counts() const {
  // One lock for all three values, so they describe the same moment.
  std::lock_guard lock(mu_);
  return {saves_ok_, saves_failed_, last_save_ok_};
}

}  // namespace keyferry::status
