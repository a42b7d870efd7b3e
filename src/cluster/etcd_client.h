// A blocking etcd v3 client over etcd's JSON gateway (HTTP POST to /v3/...),
// for the coordination of several daemons: key ranges, writes, transactions,
// leases and watches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace keyferry::cluster {

// etcd refuses a transaction with more operations than this (its default
// --max-txn-ops); the client refuses it before sending.
inline constexpr size_t kMaxTxnOps = 128;

// The end of the range that holds every key starting with prefix: the
// prefix with its last byte below 0xff incremented, or "\0" (every key)
// when there is none.
std::string PrefixEnd(std::string_view prefix);

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  bool more = false;     // the limit cut the answer short
  int64_t count = 0;     // keys in the range, whatever the limit
  int64_t revision = 0;  // the store's revision the answer was read at
};

enum class CompareTarget { kCreate, kMod, kVersion, kValue };
enum class CompareResult { kEqual, kNotEqual, kGreater, kLess };

// One condition of a transaction: the key's target compared with number
// (revisions, version) or with value (kValue). A missing key has
// create_revision, mod_revision and version 0.
struct Compare {
  std::string key;
  CompareTarget target = CompareTarget::kCreate;
  CompareResult result = CompareResult::kEqual;
  int64_t number = 0;
  std::string value;
};

// One operation of a transaction.
struct TxnOp {
  enum class Kind { kPut, kDeleteRange, kRange };
  Kind kind = Kind::kRange;
  std::string key;
  std::string range_end;  // kDeleteRange and kRange
  std::string value;      // kPut
  int64_t lease = 0;      // kPut
  int64_t limit = 0;      // kRange

  static TxnOp Put(std::string key, std::string value, int64_t lease = 0);
  static TxnOp DeleteRange(std::string key, std::string range_end = {});
  static TxnOp Range(std::string key, std::string range_end = {}, int64_t limit = 0);
};

// What one operation of the branch taken answered.
struct TxnOpResponse {
  TxnOp::Kind kind = TxnOp::Kind::kRange;
  RangeResult range;    // kRange
  int64_t deleted = 0;  // kDeleteRange
};

struct TxnResult {
  bool succeeded = false;  // every compare held: the success branch ran
  std::vector<TxnOpResponse> responses;
  int64_t revision = 0;
};

struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds
};

struct LeaseInfo {
  int64_t id = 0;
  int64_t ttl = 0;          // seconds left
  int64_t granted_ttl = 0;  // seconds asked for at the grant
  std::vector<std::string> keys;
};

// What the member that answered says of itself.
struct MemberStatus {
  uint64_t member_id = 0;
  uint64_t leader = 0;  // the member ID of the leader it knows, 0 when none
  int64_t raft_term = 0;
  int64_t revision = 0;
};

enum class EventType { kPut, kDelete };

struct WatchEvent {
  EventType type = EventType::kPut;
  KeyValue kv;           // for kDelete, the key and its mod_revision (the deletion's)
  int64_t revision = 0;  // the header revision of the answer that carried it
};

// Called on the watching thread for each event, in revision order.
using WatchCallback = std::function<void(const WatchEvent&)>;

// Whether a transaction may be sent again to another endpoint after the one
// it reached gave no answer. A transaction guarded by compares that a second
// application would fail (or that writes the same bytes again) is kYes.
enum class Repeatable { kNo, kYes };

struct EtcdClientOptions {
  // How long one attempt at one endpoint may take (for a watch: until the
  // stream's first answer), within the call's own deadline; zero or less:
  // only the call's deadline bounds it.
  std::chrono::milliseconds attempt_timeout{2000};
  // With a user, the client authenticates and sends the token it gets with
  // every call.
  std::string user;
  std::string password;
  // PEM files for https endpoints: the CA that signed the members'
  // certificates (empty: the system's), and the client's certificate and key
  // when the members ask for one.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Every call is blocking and bounded by its Context (deadline, cancel), and
// may be made from several threads at once. A call tries the endpoints in
// turn, starting from the last that answered, while it cannot connect. Each
// attempt is also bounded by the attempt timeout. Calls that are safe to
// repeat (reads, lease keepalives, revokes and lookups, watches, member
// status, transactions marked Repeatable::kYes) go on to the next endpoint
// when one was reached and did not answer; the others (puts, deletes,
// compactions, lease grants, other transactions) fail there, so a write is
// never sent twice. Errors name the operation and the endpoint; their kinds
// follow the gateway's gRPC codes (unavailable, deadline exceeded, failed
// precondition, not found, out of range, unauthenticated, ...). Idle
// connections are kept for the next calls.
class EtcdClient {
 public:
  // endpoints: base URLs, "http://host:port" or "https://host:port".
  explicit EtcdClient(std::vector<std::string> endpoints, EtcdClientOptions options = {});
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // The keys in [key, range_end) (only key when range_end is empty), at most
  // limit of them (0: no limit), read at revision (0: the latest).
  Result<RangeResult> Range(const Context& ctx, const std::string& key,
                            const std::string& range_end = {}, int64_t limit = 0,
                            int64_t revision = 0);
  // The whole range in pages of page_size keys, every page read at the
  // revision of the first, so the list is one consistent snapshot.
  Result<RangeResult> RangeAll(const Context& ctx, const std::string& key,
                               const std::string& range_end, int64_t page_size);

  // Returns the revision of the write.
  Result<int64_t> Put(const Context& ctx, const std::string& key, const std::string& value,
                      int64_t lease = 0);
  // Returns how many keys were deleted.
  Result<int64_t> DeleteRange(const Context& ctx, const std::string& key,
                              const std::string& range_end = {});
  // At most kMaxTxnOps operations in success and failure together.
  Result<TxnResult> Txn(const Context& ctx, const std::vector<Compare>& compares,
                        const std::vector<TxnOp>& success, const std::vector<TxnOp>& failure,
                        Repeatable repeatable = Repeatable::kNo);
  // Drops the history before revision; watches from there fail afterwards.
  Status Compact(const Context& ctx, int64_t revision);

  Result<Lease> LeaseGrant(const Context& ctx, int64_t ttl_seconds);
  // Renews the lease; returns the TTL it has now. A lease that expired or
  // was revoked is an error of kind kNotFound.
  Result<int64_t> LeaseKeepAlive(const Context& ctx, int64_t id);
  Status LeaseRevoke(const Context& ctx, int64_t id);
  // The lease's TTL left and its keys; kNotFound once it expired.
  Result<LeaseInfo> LeaseTimeToLive(const Context& ctx, int64_t id);

  // Streams the events of [key, range_end) from start_revision (0: from
  // now) to callback until ctx ends, then returns ctx's error (cancelled,
  // deadline exceeded). A stream that breaks or never answers is opened
  // again at the next endpoint from the revision after the last event
  // delivered, so no event is delivered twice or skipped. When the revision
  // was compacted away it returns an error of kind kOutOfRange: the caller
  // lists the range again and watches from the revision of that list plus
  // one.
  Status Watch(const Context& ctx, const std::string& key, const std::string& range_end,
               int64_t start_revision, const WatchCallback& callback);

  // The status of the first endpoint that answers.
  Result<MemberStatus> Member(const Context& ctx);

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  // How many TCP connections the client opened so far: a call that reuses
  // an idle connection opens none.
  int64_t new_connections() const { return new_connections_.load(std::memory_order_relaxed); }

 private:
  struct Reply {
    long code = 0;
    std::string body;
  };
  using DataHandler = std::function<Result<bool>(std::string_view)>;
  struct Request {
    std::string_view op;
    std::string path;
    std::string body;
    bool repeatable = false;  // may be sent again to another endpoint
    // on_data, when given, receives a 200 answer's body as it streams in;
    // it returns true when it needs no more, and its error ends the
    // transfer.
    const DataHandler* on_data = nullptr;
    // A stream that lasts: the attempt timeout bounds only the wait for its
    // first answer, and it has a handle of its own.
    bool stream = false;
    bool authenticate = true;  // sends the token, when there is a user
  };
  // A multi handle with its one easy handle: the multi keeps the
  // connections of its transfers for the next one.
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  // The POST of req, with the token, authenticating again once when the
  // token was refused.
  Result<Reply> post(const Context& ctx, const Request& req);
  // The POST of req to the endpoints in turn, while they cannot be reached
  // (or, for a repeatable request, do not answer).
  Result<Reply> postOnce(const Context& ctx, const Request& req, const std::string& token);
  // post, then the gateway's error or the parsed JSON body handed to decode.
  template <class T, class F>
  Result<T> call(const Context& ctx, std::string_view op, const std::string& path,
                 const std::string& body, bool repeatable, F&& decode);
  // The token to send: authenticates when there is a user and no token.
  Result<std::string> token(const Context& ctx);
  Result<std::string> authenticate(const Context& ctx);

  HandlePtr takeHandle();
  void returnHandle(HandlePtr h);

  const std::vector<std::string> endpoints_;
  const EtcdClientOptions options_;
  std::atomic<size_t> preferred_{0};  // the endpoint that answered last
  std::atomic<int64_t> new_connections_{0};

  std::mutex mu_;
  std::vector<HandlePtr> idle_;  // guarded by mu_
  std::string token_;            // guarded by mu_; empty until authenticated
};

}  // namespace keyferry::cluster
