// The status store: per-zone state of operations still in progress at the
// parent, shared by the steps of every zone and written atomically to a JSON file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "base/value.h"

namespace keyferry::status {

// What a zone without DS has shown while it waits out its bootstrap delay:
// the same view, check after check.
struct BootstrapWait {
  std::string Fingerprint;  // digest of what was seen, opaque to the store
  int64_t Checks = 0;       // consecutive checks that saw it
  Timestamp FirstSeen;      // the first of them
  Timestamp LastSeen;       // the latest

  bool operator==(const BootstrapWait&) const = default;
};

// A zone's entry. Bootstrap and LastInception are left out of the file when
// absent, so that an entry without them reads and writes as it did before
// they existed; older daemons skip them as unknown members.
struct ZoneState {
  bool InProgress = false;
  std::string Group;
  std::string Plugin;
  // The owning plugin's continuation state (UpdateResult::Raw), kept as it
  // came; written as "raw" and left out when absent or empty.
  std::optional<ValueMap> Raw;
  // Written as "bootstrap".
  std::optional<BootstrapWait> Bootstrap;
  // The newest RRSIG inception over the CDS/CDNSKEY set of the last change
  // made; written as "last_inception".
  std::optional<Timestamp> LastInception;
  Timestamp UpdatedAt;

  bool operator==(const ZoneState&) const = default;
};

struct File {
  int64_t Version = 1;
  // A null entry in the file is kept as a key without record.
  std::map<std::string, std::optional<ZoneState>> Zones;
};

// The file's bytes: members in fixed order, sorted zone keys, two-space
// indent, no final newline.
Result<std::string> EncodeFile(const File& f);
// Reads a status file's content; any deviation from its shape is an error.
Result<File> DecodeFile(std::string_view content);

// One zone's entry alone, as the file holds it but without indentation:
// the value kept for the zone where state lives outside the file.
Result<std::string> EncodeZone(const ZoneState& z);
Result<ZoneState> DecodeZone(std::string_view content);

// Saves are group commits. One writer thread, started by the first request
// and joined by the destructor, writes the file: it takes every request
// waiting at that moment together with a snapshot of the data, writes the
// snapshot outside the lock and hands the result to each of those requests.
// Requests made while a write runs wait for the next one, which serves them
// all however many they are. A thread rather than a leader elected among
// blocking callers, because RequestSave must never block its caller; Save
// goes through the same thread, so there is one writer and one order of
// writes: a later write never lands before an earlier one.
class Store {
 public:
  // The entries changed since they were last handed to a sink: each zone's
  // state, or nothing for a zone cleared.
  using Changes = std::map<std::string, std::optional<ZoneState>>;
  // What a sink did with them: its result, and the zones whose change it
  // could not write and that go with the next write (a zone it gave up on
  // for good is not among them).
  struct SinkResult {
    Status status;
    std::vector<std::string> retry;
  };
  // Where a store whose state lives elsewhere than in a file writes it.
  using Sink = std::function<SinkResult(const Changes& changes)>;

  // A store kept in the file at path.
  explicit Store(std::string path) : path_(std::move(path)) {}
  // A store without a file: each write hands what changed since the last to
  // the sink, on the writer thread. Load and Prune do nothing.
  explicit Store(Sink sink) : sink_(std::move(sink)) {}
  // Serves every request still waiting, then stops the writer. Must not run
  // on the writer thread (in a done callback).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Load();
  std::optional<ZoneState> Get(const std::string& key);
  // Stamps UpdatedAt with the local wall-clock time and stores the record.
  void Set(const std::string& key, ZoneState state);
  void Clear(const std::string& key);
  void Prune(const std::set<std::string>& configured);
  // Puts entries in place of every entry whose key matches, as they are
  // where the state lives: nothing of them, nor of the entries dropped, is
  // written.
  void Replace(const std::function<bool(const std::string&)>& matches,
               std::map<std::string, ZoneState> entries);

  // Returns once a write holding every change made before the call has
  // finished, with that write's result. Set and Get go on meanwhile.
  Status Save();
  // Asks for such a write without waiting for it. done, unless empty, is
  // called exactly once with that write's result, on the writer thread and
  // with no lock of the store held; only when the writer thread cannot be
  // started does it run inline, before RequestSave returns, with that error.
  // done should be short (the next write waits for it) and must not throw;
  // it may call any method but the destructor, and a Save from it writes at
  // once.
  void RequestSave(std::function<void(Status)> done);

  const std::string& path() const { return path_; }

  // The writes of the file so far by outcome, and whether the last one
  // succeeded (true before the first).
  struct SaveCounts {
    uint64_t ok = 0;
    uint64_t failed = 0;
    bool last_ok = true;
  };
  SaveCounts save_counts() const;

 private:
  // Tests see how saves were grouped through these.
  friend class StoreTestPeer;
  // Writes finished so far, failed ones included.
  uint64_t write_count() const;
  // Waits until at least n requests wait for a write that has not taken its
  // snapshot yet; false when that did not happen within the limit.
  bool waitForPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  void writerLoop();
  // Writes a snapshot of data_ taken under mu_, without holding it.
  Status writeCounted(const File& snapshot);
  // Hands the changes to the sink, without holding mu_.
  Status sinkCounted(const Changes& changes);
  // The changes to hand to the sink; takes them. mu_ is held.
  Changes takeChanges();

  const std::string path_;
  const Sink sink_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  File data_;
  std::set<std::string> changed_;  // with a sink: keys changed since the last write
  std::vector<std::function<void(Status)>> pending_;  // served by the next write
  bool writer_started_ = false;
  bool stopping_ = false;
  std::thread::id writer_id_;
  uint64_t writes_ = 0;
  uint64_t saves_ok_ = 0;
  uint64_t saves_failed_ = 0;
  bool last_save_ok_ = true;
  // Signals new requests and stopping to the writer, and new requests to
  // WaitForPending.
  std::condition_variable cv_;
  // Started under mu_, joined by the destructor.
  std::thread writer_;
};

inline std::unique_ptr<Store> NewStore(std::string path) {
  return std::make_unique<Store>(std::move(path));
}

}  // namespace keyferry::status
