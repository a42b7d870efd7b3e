/*
 * Talks to etcd through its v3 JSON gateway, as HTTP POSTs made with libcurl. Most public calls
 * build a JSON body, with keys and values in base64, and hand it to call, which goes through post
 * (auth token) to postOnce (endpoints tried in turn, starting at the one that answered last) and
 * decodes the reply. LeaseKeepAlive and Watch go to post directly and read the answer line by line
 * while it arrives. Whether a request that went out may go to another endpoint depends on its
 * repeatable flag. Concurrent calls share the idle handles and the token under mu_, and two
 * atomics.
 */
#include "cluster/etcd_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/text.h"

namespace keyferry::cluster {

namespace {

using nlohmann::json;

// Unary replies larger than this are refused rather than held in memory;
// one message of a watch's stream as well.
constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

// The encoder indexes this by a 6-bit value and the decoder takes a character's position as that
// value, so the order of the characters is the encoding itself. Text in the URL variant, with -
// and _, fails to decode.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns three bytes into four characters, and pads a tail of one or two bytes. The byte "M" (0x4D)
// becomes v = 0x4D0000, whose top two groups are 19 and 16, giving "TQ=="; "Ma" gives "TWE=". The
// casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other groups.
std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap round for input shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (i + 2 == in.size()) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Collects 6 bits a character and emits a byte whenever 8 are there. For "TQ==": T is 19 and Q is
// 16, so acc is 1232 with 12 bits, the byte is 1232 >> 4 = 77 ("M") and 4 bits are left over.
// Returns nullopt on a character outside the alphabet; empty input gives an empty string.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    const size_t pos = kB64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Old bits run off the top of the unsigned value, which does no harm: at most 12 bits are
    // still to be used at this point.
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single character left over (6 bits) cannot make a byte, so it is refused. Leftovers of 2 or
  // 4 bits are dropped without a look at their value, and missing padding is accepted: "TQ"
  // decodes like "TQ==".
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

// The gateway writes int64 values as JSON strings and leaves zeros out.
int64_t int64Member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    size_t used = 0;
    const int64_t v = std::stoll(s, &used);  // throws on text that is not a number
    // stoll stops at the first character that is no digit, so "12x" would pass as 12; used is then
    // 2 against a size of 3 and the text is refused.
    if (used != s.size()) throw std::invalid_argument("not an integer: " + s);
    return v;
  }
  throw std::invalid_argument(std::string(name) + " is not an integer");
}

// An absent or null member is an empty string, as the gateway leaves empty bytes out. A member
// that is no string, or no base64, throws; the callers that decode replies turn this into a
// kDataLoss error.
std::string bytesMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  auto bytes = base64Decode(it->get<std::string>());
  if (!bytes) throw std::invalid_argument(std::string(name) + " is not base64");
  return std::move(*bytes);
}

// Absent means false, since the gateway leaves false out as it does zeros; a value of another type
// counts as false too.
bool boolMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const json& objectMember(const json& obj, const char* name) {
  static const json kEmpty = json::object();
  auto it = obj.find(name);
  return it == obj.end() || !it->is_object() ? kEmpty : *it;
}

int64_t headerRevision(const json& obj) {
  return int64Member(objectMember(obj, "header"), "revision");
}

// Fields that are left out become zero or empty. The kv of a delete event relies on this: it has
// the key and the mod_revision of the deletion, but no value.
KeyValue decodeKV(const json& obj) {
  KeyValue kv;
  kv.key = bytesMember(obj, "key");
  kv.value = bytesMember(obj, "value");
  kv.create_revision = int64Member(obj, "create_revision");
  kv.mod_revision = int64Member(obj, "mod_revision");
  kv.version = int64Member(obj, "version");
  kv.lease = int64Member(obj, "lease");
  return kv;
}

// An empty range has no "kvs" at all, which gives an empty list rather than an error. count is the
// number of keys in the whole range, so with a limit it can exceed the number of kvs.
RangeResult decodeRange(const json& obj) {
  RangeResult r;
  if (auto it = obj.find("kvs"); it != obj.end() && it->is_array()) {
    for (const auto& kv : *it) r.kvs.push_back(decodeKV(kv));
  }
  r.more = boolMember(obj, "more");
  r.count = int64Member(obj, "count");
  r.revision = headerRevision(obj);
  return r;
}

// The optional fields are sent only when set: no range_end means the single key, limit 0 no limit,
// and revision 0 the newest state. Integers go out as decimal strings, the form the gateway itself
// uses for int64.
json rangeRequest(const std::string& key, const std::string& range_end, int64_t limit,
                  int64_t revision) {
  json req = {{"key", base64Encode(key)}};
  if (!range_end.empty()) req["range_end"] = base64Encode(range_end);
  if (limit > 0) req["limit"] = std::to_string(limit);
  if (revision > 0) req["revision"] = std::to_string(revision);
  return req;
}

// Wraps the operation in an object whose one member names its kind, as etcd's transaction requests
// expect. A range inside a transaction is sent without a revision and so reads the state the
// transaction sees.
json opRequest(const TxnOp& op) {
  switch (op.kind) {
    case TxnOp::Kind::kPut: {
      json put = {{"key", base64Encode(op.key)}, {"value", base64Encode(op.value)}};
      if (op.lease != 0) put["lease"] = std::to_string(op.lease);
      return {{"request_put", put}};
    }
    case TxnOp::Kind::kDeleteRange: {
      json del = {{"key", base64Encode(op.key)}};
      if (!op.range_end.empty()) del["range_end"] = base64Encode(op.range_end);
      return {{"request_delete_range", del}};
    }
    case TxnOp::Kind::kRange:
      return {{"request_range", rangeRequest(op.key, op.range_end, op.limit, 0)}};
  }
  return json::object();
}

json compareRequest(const Compare& c) {
  // Indexed by the numeric value of the result enumerator, so the order here has to match the
  // enum's declaration; at() throws on a value past the end.
  static constexpr std::array<const char*, 4> kResults = {"EQUAL", "NOT_EQUAL", "GREATER", "LESS"};
  json cmp = {{"key", base64Encode(c.key)}, {"result", kResults.at(static_cast<size_t>(c.result))}};
  switch (c.target) {
    case CompareTarget::kCreate:
      cmp["target"] = "CREATE";
      // Sent even when it is zero, because zero has a meaning of its own: a create revision equal
      // to 0 holds exactly when the key does not exist, which is how a create-if-absent
      // transaction is guarded.
      cmp["create_revision"] = std::to_string(c.number);
      break;
    case CompareTarget::kMod:
      cmp["target"] = "MOD";
      cmp["mod_revision"] = std::to_string(c.number);
      break;
    case CompareTarget::kVersion:
      cmp["target"] = "VERSION";
      cmp["version"] = std::to_string(c.number);
      break;
    case CompareTarget::kValue:
      cmp["target"] = "VALUE";
      cmp["value"] = base64Encode(c.value);
      break;
  }
  return cmp;
}

// The kinds of the gRPC status codes the gateway reports.
ErrorKind kindFromGRPC(int64_t code) {
  switch (code) {
    case 1:
      return ErrorKind::kCancelled;
    case 3:
      return ErrorKind::kInvalidArgument;
    case 4:
      return ErrorKind::kDeadlineExceeded;
    case 5:
      return ErrorKind::kNotFound;
    case 6:   // already exists
    case 9:   // failed precondition
    case 10:  // aborted
      return ErrorKind::kFailedPrecondition;
    case 7:
      return ErrorKind::kPermissionDenied;
    case 8:
      return ErrorKind::kResourceExhausted;
    case 11:
      return ErrorKind::kOutOfRange;
    case 12:
      return ErrorKind::kUnimplemented;
    case 13:
      return ErrorKind::kInternal;
    case 14:
      return ErrorKind::kUnavailable;
    case 15:
      return ErrorKind::kDataLoss;
    case 16:
      return ErrorKind::kUnauthenticated;
    default:
      return ErrorKind::kUnknown;
  }
}

// The fallback for answers without a gRPC code in their body, such as those of a proxy in front of
// etcd. Any status from 500 up that has no case of its own counts as unavailable.
ErrorKind kindFromHTTP(long code) {
  switch (code) {
    case 400:
      return ErrorKind::kInvalidArgument;
    case 401:
      return ErrorKind::kUnauthenticated;
    case 403:
      return ErrorKind::kPermissionDenied;
    case 404:
      return ErrorKind::kNotFound;
    case 408:
    case 504:
      return ErrorKind::kDeadlineExceeded;
    case 409:
    case 412:
      return ErrorKind::kFailedPrecondition;
    case 429:
      return ErrorKind::kResourceExhausted;
    case 501:
      return ErrorKind::kUnimplemented;
    default:
      return code >= 500 ? ErrorKind::kUnavailable : ErrorKind::kUnknown;
  }
}

// The error of a gateway error object: {"error": ..., "code": N, "message": ...}.
Error gatewayError(std::string_view where, const json& obj, long http_code) {
  std::string message;
  if (auto it = obj.find("message"); it != obj.end() && it->is_string()) {
    message = it->get<std::string>();
  } else if (auto e = obj.find("error"); e != obj.end() && e->is_string()) {
    message = e->get<std::string>();
  }
  // Unary answers carry "code"; the errors inside a stream "grpc_code" and
  // "http_code".
  if (auto h = obj.find("http_code"); http_code == 0 && h != obj.end() && h->is_number_integer()) {
    // Callers pass 0 for an error found inside a stream, whose HTTP status was already 200; the
    // object's own status is used then.
    http_code = h->get<long>();
  }
  ErrorKind kind = kindFromHTTP(http_code);
  // A gRPC code in the body wins over the HTTP status, as it is finer: status 400 with code 9
  // becomes kFailedPrecondition, where the status alone would give kInvalidArgument.
  for (const char* name : {"code", "grpc_code"}) {
    if (auto c = obj.find(name); c != obj.end() && c->is_number_integer()) {
      kind = kindFromGRPC(c->get<int64_t>());
      break;
    }
  }
  if (message.empty()) message = fmt::format("HTTP status {}", http_code);
  return Error(fmt::format("{}: {}", where, message), kind);
}

// The error of a reply outside 2xx.
Error replyError(std::string_view where, long code, const std::string& body) {
  try {
    // A body that is no JSON, or JSON but no object, falls through to the plain text error below.
    auto doc = json::parse(body);
    if (doc.is_object()) return gatewayError(where, doc, code);
  } catch (const json::exception&) {
  }
  std::string text(TrimSpace(body));
  // Bounds what an HTML error page, say, can add to an error message and so to the logs.
  if (text.size() > 200) text.resize(200);
  return Error(fmt::format("{}: HTTP status {}: {}", where, code, Quote(text)), kindFromHTTP(code));
}

// A stream of JSON messages, one a line: the gateway's server streams.
class LineStream {
 public:
  // Appends data; calls each complete line's handler, which returns true to
  // end the stream.
  template <class F>
  Result<bool> Feed(std::string_view data, F&& on_line) {
    // Data arrives in pieces that do not follow the line ends. Given {"a":1} with its newline and
    // then {"b, the first line goes to the handler and {"b stays in buf_ until a later call
    // completes it. The line is a view into buf_, so a handler must copy what it keeps.
    buf_.append(data);
    size_t start = 0;
    for (size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n', start)) {
      std::string_view line(buf_.data() + start, nl - start);
      start = nl + 1;
      if (TrimSpace(line).empty()) continue;
      auto done = on_line(line);
      if (!done) return done;
      if (*done) return true;
    }
    buf_.erase(0, start);
    // Checked after the complete lines are gone, so the limit applies to one unfinished message
    // and not to the total a long stream carries.
    if (buf_.size() > kMaxReplyBytes) {
      return Failf(ErrorKind::kResourceExhausted, "stream message larger than {} bytes",
                   kMaxReplyBytes);
    }
    return false;
  }
  // What remains after the stream ended (a last line without a newline).
  std::string_view rest() const { return buf_; }

 private:
  std::string buf_;
};

// What one attempt at one endpoint shares with libcurl's callbacks. postOnce makes a new one for
// each attempt, and reads the flags afterwards to tell a deliberate end of the stream, a handler's
// error, an oversized reply and a network failure apart, since libcurl reports the first three
// alike as a write error.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
  const std::function<Result<bool>(std::string_view)>* on_data = nullptr;
  bool delivered = false;  // on_data was handed some of the answer
  bool stream_done = false;
  std::optional<Error> stream_error;
  bool sent = false;  // a connection was made (or reused) and the request went out on it
};

// libcurl's write callback. Returning a count other than len, here 0, aborts the transfer with an
// error; that is the means of stopping it early, with the reason left in the Transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  // Only the body of a 200 goes to the handler. Another status brings an error text rather than
  // stream messages, so it is collected in body for replyError even when the caller asked for a
  // stream.
  if (t->on_data != nullptr && code == 200) {
    t->delivered = true;
    auto done = (*t->on_data)(std::string_view(data, len));
    if (!done) {
      t->stream_error = done.error();
      return 0;
    }
    if (*done) {
      t->stream_done = true;
      return 0;  // ends the transfer; not an error
    }
    return len;
  }
  // Tested before the append, so body itself stays within the limit.
  if (t->body.size() + len > kMaxReplyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this once the connection, TLS included, is ready and just before the request is
// written. While sent is still false the server cannot have seen the request, which lets postOnce
// move on to another endpoint even for a write.
int onPrereq(void* user, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/,
             int /*local_port*/) {
  static_cast<Transfer*>(user)->sent = true;
  return CURL_PREREQFUNC_OK;
}

// curl_global_init is to run once before other libcurl calls; the static in the EtcdClient
// constructor sees to that, also when several threads construct clients.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

bool neverConnected(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_COULDNT_RESOLVE_PROXY;
}

// Idle handles kept for the next calls; more are closed when returned.
constexpr size_t kMaxIdleHandles = 8;

// Milliseconds from now to t, at least 1, at most cap.
int msUntil(Context::Clock::time_point t, int cap) {
  // Rounded up, because a poll cut short by rounding down would wake just before t and spin: 0.3
  // ms left gives 1, and so does a time already past.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Context::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, cap));
}

}  // namespace

// The end of the range that holds exactly the keys starting with prefix: the last byte that can
// grow is raised and what follows it is cut off. "ab" gives "ac", and "a" followed by 0xff gives
// "b". An empty prefix, or one of 0xff bytes alone, has no such bound and gives a single zero
// byte, which etcd reads as no upper end.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Seen as unsigned, since a plain char may be signed: 0xff would then compare as -1.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

TxnOp TxnOp::Put(std::string key, std::string value, int64_t lease) {
  TxnOp op;
  op.kind = Kind::kPut;
  op.key = std::move(key);
  op.value = std::move(value);
  op.lease = lease;
  return op;
}

TxnOp TxnOp::DeleteRange(std::string key, std::string range_end) {
  TxnOp op;
  op.kind = Kind::kDeleteRange;
  op.key = std::move(key);
  op.range_end = std::move(range_end);
  return op;
}

TxnOp TxnOp::Range(std::string key, std::string range_end, int64_t limit) {
  TxnOp op;
  op.kind = Kind::kRange;
  op.key = std::move(key);
  op.range_end = std::move(range_end);
  op.limit = limit;
  return op;
}

// The two stay together because libcurl keeps open connections in the multi handle: whoever takes
// the pair from the idle list can reuse the connection of the call before.
struct EtcdClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Either pointer can be null when creating the pair failed halfway. Freeing the multi handle
// closes the connections it kept.
void EtcdClient::HandleDeleter::operator()(Handle* h) const {
  if (h->multi != nullptr) curl_multi_cleanup(h->multi);
  if (h->easy != nullptr) curl_easy_cleanup(h->easy);
  delete h;
}

EtcdClient::EtcdClient(std::vector<std::string> endpoints, EtcdClientOptions options)
    : endpoints_(std::move(endpoints)), options_(std::move(options)) {
  static const CurlInit kInit;
}

EtcdClient::~EtcdClient() = default;

// Takes the handle returned last, whose connection is the most likely to be still open. New
// handles are created outside the lock. Returns null when libcurl cannot create one, and the
// caller has to check for that.
EtcdClient::HandlePtr EtcdClient::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  HandlePtr h(new Handle);
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void EtcdClient::returnHandle(HandlePtr h) {
  // Drops the pointers into the finished call's stack; keeps the connections.
  curl_easy_reset(h->easy);
  std::lock_guard lock(mu_);
  // When the list is full the handle is destroyed instead, along with its connections.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

// Returns the cached token, or logs in and caches the new one. The lock is not held during the
// login, so calls that find no token at the same time may each log in; the last to finish leaves
// its token in the cache, and each goes on with the one it got.
Result<std::string> EtcdClient::token(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!token_.empty()) return token_;
  }
  auto fresh = authenticate(ctx);
  if (!fresh) return fresh;
  std::lock_guard lock(mu_);
  token_ = *fresh;
  return fresh;
}

// Goes straight to postOnce with an empty token, so the request carries no Authorization header
// and does not enter post's token handling. It may be repeated at another endpoint, since a second
// login changes none of the stored data.
Result<std::string> EtcdClient::authenticate(const Context& ctx) {
  const std::string op = fmt::format("authentication of {}", options_.user);
  const json body = {{"name", options_.user}, {"password", options_.password}};
  Request req;
  req.op = op;
  req.path = "/v3/auth/authenticate";
  req.body = body.dump();
  req.repeatable = true;
  req.authenticate = false;
  auto reply = postOnce(ctx, req, {});
  if (!reply) {
    // etcd answers a wrong name or password as an invalid argument.
    const Error& e = reply.error();
    if (e.kind() == ErrorKind::kInvalidArgument || e.kind() == ErrorKind::kPermissionDenied) {
      return Fail(e.message(), ErrorKind::kUnauthenticated);
    }
    return std::unexpected(e);
  }
  try {
    const json doc = json::parse(reply->body);
    auto it = doc.find("token");
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return Failf(ErrorKind::kDataLoss, "{}: no token in the reply", op);
    }
    return it->get<std::string>();
  } catch (const json::exception& e) {
    return Failf(ErrorKind::kDataLoss, "{}: bad reply: {}", op, LowerFirst(e.what()));
  }
}

// Adds the token, if a user is configured, and handles its expiry. A call refused as
// unauthenticated is sent at most once more, so wrong rights or a server that keeps refusing
// cannot make it loop.
Result<EtcdClient::Reply> EtcdClient::post(const Context& ctx, const Request& req) {
  std::string tok;
  if (req.authenticate && !options_.user.empty()) {
    auto t = token(ctx);
    if (!t) return WrapFail(req.op, t.error());
    tok = std::move(*t);
  }
  auto reply = postOnce(ctx, req, tok);
  if (reply || tok.empty() || reply.error().kind() != ErrorKind::kUnauthenticated) return reply;
  // The token expired or was revoked: get another one for this call, when it
  // is safe to send again, and for the next ones.
  {
    std::lock_guard lock(mu_);
    // Another thread may have replaced the refused token in the meantime; clearing without the
    // comparison would throw away its new one and force one more login.
    if (token_ == tok) token_.clear();
  }
  auto fresh = token(ctx);
  if (!fresh) return WrapFail(req.op, fresh.error());
  // The caller gets the refusal for a request that is not marked repeatable. The new token is
  // cached by now, so the caller's next request uses it.
  if (!req.repeatable) return reply;
  return postOnce(ctx, req, *fresh);
}

// Sends the request to one endpoint after another until one answers. An attempt that failed before
// the request went out moves on to the next endpoint; one that failed later does so only for a
// repeatable request of whose answer nothing was handed on. An HTTP error status is an answer too:
// it ends the search and is returned as an error.
Result<EtcdClient::Reply> EtcdClient::postOnce(const Context& ctx, const Request& req,
                                               const std::string& token) {
  const std::string_view op = req.op;
  if (endpoints_.empty()) return Failf(ErrorKind::kInvalidArgument, "{}: no etcd endpoint", op);
  // A stream keeps its handle (and connection) to itself for as long as it
  // lasts; the other calls share the idle ones.
  HandlePtr handle =
      req.stream ? HandlePtr(new Handle{curl_multi_init(), curl_easy_init()}) : takeHandle();
  if (!handle || handle->multi == nullptr || handle->easy == nullptr) {
    return Failf(ErrorKind::kInternal, "{}: cannot create HTTP handle", op);
  }
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty Expect header stops libcurl from asking for "100 Continue" before a larger body,
  // which could cost a wait before the body is sent.
  headers = curl_slist_append(headers, "Expect:");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(
      headers, curl_slist_free_all);

  std::vector<std::string> failed;
  bool reached = false;  // some endpoint took the request and did not answer
  // The endpoint that answered last comes first, the others follow in a circle: with three
  // endpoints and first = 2 the order is 2, 0, 1. A stale value costs just a failed attempt, so
  // relaxed ordering is enough.
  const size_t first = preferred_.load(std::memory_order_relaxed) % endpoints_.size();
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t index = (first + i) % endpoints_.size();
    const std::string& endpoint = endpoints_[index];
    const std::string where = fmt::format("{} at {}", op, endpoint);
    if (auto err = ctx.Err()) return WrapFail(where, *err);

    CURL* h = handle->easy;
    CURLM* m = handle->multi;
    curl_easy_reset(h);
    Transfer t;
    t.handle = h;
    t.on_data = req.on_data;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = endpoint + req.path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which do not go together with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "keyferry");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so req has to stay unchanged until
    // the transfer ends. The same holds for the header list, which header_guard frees when the
    // function returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.cert_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
    }
    if (!options_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
    std::optional<Context::Clock::time_point> attempt_deadline;
    if (options_.attempt_timeout.count() > 0) {
      attempt_deadline = Context::Clock::now() + options_.attempt_timeout;
    }
    const auto ctx_deadline = ctx.Deadline();
    curl_multi_add_handle(m, h);

    // A cancel wakes the poll below at once rather than at its next round.
    const std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    bool timed_out = false;
    std::optional<Error> ctx_err;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Failf(ErrorKind::kInternal, "{}: HTTP transfer failed", where);
      }
      // Tested before the context, so a transfer that has just finished keeps its result even if
      // the caller cancelled at the same moment.
      if (running == 0) break;
      ctx_err = ctx.Err();
      if (ctx_err) break;
      int wait_ms = 1000;
      if (ctx_deadline) wait_ms = msUntil(*ctx_deadline, wait_ms);
      // A stream is bounded by the attempt timeout only until it answers.
      long code = 0;
      // code is looked up for streams alone. For other requests it stays 0 here, so the attempt
      // timeout bounds their whole transfer, while a stream escapes it as soon as a status has
      // arrived.
      if (req.stream) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      if (attempt_deadline && code == 0) {
        if (Context::Clock::now() >= *attempt_deadline) {
          timed_out = true;
          break;
        }
        // The previous wait is the cap, so the nearest bound wins: with 400 ms left of the context
        // and 250 ms of the attempt, wait_ms goes from 1000 to 400 to 250.
        wait_ms = msUntil(*attempt_deadline, wait_ms);
      }
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }
    CURLcode rc = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    curl_multi_remove_handle(m, h);
    // libcurl reports how many new connections the transfer opened, 0 when it reused one; the sum
    // shows how well the idle handles do their work.
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    new_connections_.fetch_add(connects, std::memory_order_relaxed);
    if (ctx_err) return WrapFail(where, *ctx_err);
    if (t.stream_error) return WrapFail(where, *t.stream_error);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Comes before the look at rc, since a handler that ends the stream does it by aborting the
    // transfer, which libcurl reports as an error.
    if (t.stream_done) {
      preferred_.store(index, std::memory_order_relaxed);
      if (!req.stream) returnHandle(std::move(handle));
      return Reply{code, {}};
    }
    if (timed_out || rc != CURLE_OK) {
      if (auto err = ctx.Err()) return WrapFail(where, *err);
      const std::string text =
          timed_out ? fmt::format("no answer within {} ms", options_.attempt_timeout.count())
                    : std::string(LowerFirst(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
      // Covers a failed TLS handshake and a timeout while connecting as well: the request did not
      // go out, so even a write may go to the next endpoint.
      if (neverConnected(rc) || !t.sent) {
        failed.push_back(fmt::format("{}: {}", endpoint, text));
        continue;
      }
      if (t.too_large) {
        return Failf(ErrorKind::kResourceExhausted, "{}: reply larger than {} bytes", where,
                     kMaxReplyBytes);
      }
      const ErrorKind kind = timed_out || rc == CURLE_OPERATION_TIMEDOUT
                                 ? ErrorKind::kDeadlineExceeded
                                 : ErrorKind::kUnavailable;
      // Safe to send again only when nothing of the answer was handed on.
      if (req.repeatable && !t.delivered) {
        reached = true;
        failed.push_back(fmt::format("{}: {}", endpoint, text));
        continue;
      }
      // Part of the answer has reached the handler, and a second attempt would feed it the
      // beginning again. The caller decides how to go on; Watch, for one, opens a new stream from
      // its next revision.
      if (req.repeatable) return Failf(kind, "{}: {}", where, text);
      return Failf(kind, "{}: {}; not sent to another endpoint, as it may have been applied", where,
                   text);
    }
    preferred_.store(index, std::memory_order_relaxed);
    if (!req.stream) returnHandle(std::move(handle));
    if (code < 200 || code > 299) return std::unexpected(replyError(where, code, t.body));
    return Reply{code, std::move(t.body)};
  }
  if (!req.stream) returnHandle(std::move(handle));
  return Failf(ErrorKind::kUnavailable, "{}: no endpoint {}: {}", op,
               reached ? "answered" : "reachable", fmt::join(failed, "; "));
}

// The path of the calls with a single JSON reply. decode runs inside the try, so whatever it
// throws, be it a wrong type, bad base64 or a number out of range, becomes a kDataLoss error. That
// error follows a 2xx answer, so a write that ends in it may well have been applied.
template <class T, class F>
Result<T> EtcdClient::call(const Context& ctx, std::string_view op, const std::string& path,
                           const std::string& body, bool repeatable, F&& decode) {
  Request req;
  req.op = op;
  req.path = path;
  req.body = body;
  req.repeatable = repeatable;
  auto reply = post(ctx, req);
  if (!reply) return std::unexpected(reply.error());
  try {
    const json doc = json::parse(reply->body);
    if (!doc.is_object()) return Failf(ErrorKind::kDataLoss, "{}: reply is not an object", op);
    return decode(doc);
  } catch (const std::exception& e) {
    return Failf(ErrorKind::kDataLoss, "{}: bad reply: {}", op, LowerFirst(e.what()));
  }
}

Result<RangeResult> EtcdClient::Range(const Context& ctx, const std::string& key,
                                      const std::string& range_end, int64_t limit,
                                      int64_t revision) {
  const json req = rangeRequest(key, range_end, limit, revision);
  return call<RangeResult>(ctx, "range", "/v3/kv/range", req.dump(), true,
                           [](const json& doc) -> Result<RangeResult> { return decodeRange(doc); });
}

// Lists a range in pages and returns it as one result. The later pages are read at the revision of
// the first, so keys written in between do not show and the list is consistent at all.revision,
// from which a watch can go on at the next revision. An error on a later page discards the pages
// read so far; the revision may have been compacted in the meantime.
Result<RangeResult> EtcdClient::RangeAll(const Context& ctx, const std::string& key,
                                         const std::string& range_end, int64_t page_size) {
  if (page_size <= 0) return Fail("range: page size must be positive", ErrorKind::kInvalidArgument);
  auto page = Range(ctx, key, range_end, page_size);
  if (!page) return page;
  RangeResult all = std::move(*page);
  bool more = all.more;
  all.more = false;
  while (more && !all.kvs.empty()) {
    // The smallest key after the last one listed.
    std::string next = all.kvs.back().key;
    // No key sorts between "k" and "k" followed by a zero byte, so the next page neither skips a
    // key nor repeats the last one.
    next.push_back('\0');
    auto p = Range(ctx, next, range_end, page_size, all.revision);
    if (!p) return p;
    std::move(p->kvs.begin(), p->kvs.end(), std::back_inserter(all.kvs));
    more = p->more;
  }
  return all;
}

// Returns the revision of the write. Not marked repeatable: if the first attempt was applied and
// its answer lost, a second could overwrite what another client wrote in between.
Result<int64_t> EtcdClient::Put(const Context& ctx, const std::string& key,
                                const std::string& value, int64_t lease) {
  json req = {{"key", base64Encode(key)}, {"value", base64Encode(value)}};
  if (lease != 0) req["lease"] = std::to_string(lease);
  return call<int64_t>(ctx, "put", "/v3/kv/put", req.dump(), false,
                       [](const json& doc) -> Result<int64_t> { return headerRevision(doc); });
}

// Returns the number of keys deleted, 0 when there were none. Not repeated either, as a second
// attempt could delete a key created since the first and would report the wrong number.
Result<int64_t> EtcdClient::DeleteRange(const Context& ctx, const std::string& key,
                                        const std::string& range_end) {
  json req = {{"key", base64Encode(key)}};
  if (!range_end.empty()) req["range_end"] = base64Encode(range_end);
  return call<int64_t>(
      ctx, "delete range", "/v3/kv/deleterange", req.dump(), false,
      [](const json& doc) -> Result<int64_t> { return int64Member(doc, "deleted"); });
}

// The compares decide which of the two lists runs, as one atomic step. The caller says whether it
// may be repeated, as this depends on the content: if a create-if-absent was applied and its
// answer lost, the second attempt finds the key there and reports succeeded = false.
Result<TxnResult> EtcdClient::Txn(const Context& ctx, const std::vector<Compare>& compares,
                                  const std::vector<TxnOp>& success,
                                  const std::vector<TxnOp>& failure, Repeatable repeatable) {
  // Refused before anything is sent. Both lists count towards the limit, although only one of them
  // runs.
  if (success.size() + failure.size() > kMaxTxnOps) {
    return Failf(ErrorKind::kInvalidArgument, "txn: {} operations, more than the {} etcd allows",
                 success.size() + failure.size(), kMaxTxnOps);
  }
  json cmp = json::array();
  for (const auto& c : compares) cmp.push_back(compareRequest(c));
  json ok = json::array();
  for (const auto& op : success) ok.push_back(opRequest(op));
  json fail = json::array();
  for (const auto& op : failure) fail.push_back(opRequest(op));
  const json req = {{"compare", cmp}, {"success", ok}, {"failure", fail}};
  return call<TxnResult>(
      ctx, "txn", "/v3/kv/txn", req.dump(), repeatable == Repeatable::kYes,
      [](const json& doc) -> Result<TxnResult> {
        TxnResult r;
        r.succeeded = boolMember(doc, "succeeded");
        r.revision = headerRevision(doc);
        if (auto it = doc.find("responses"); it != doc.end() && it->is_array()) {
          // etcd answers the operations of the list that ran in their order, so responses[i]
          // belongs to the i-th operation of success or of failure, according to succeeded.
          for (const auto& resp : *it) {
            TxnOpResponse out;
            if (auto rr = resp.find("response_range"); rr != resp.end()) {
              out.kind = TxnOp::Kind::kRange;
              out.range = decodeRange(*rr);
            } else if (auto rd = resp.find("response_delete_range"); rd != resp.end()) {
              out.kind = TxnOp::Kind::kDeleteRange;
              out.deleted = int64Member(*rd, "deleted");
            } else if (resp.contains("response_put")) {
              out.kind = TxnOp::Kind::kPut;
            } else {
              return Fail("txn: unknown operation response", ErrorKind::kDataLoss);
            }
            r.responses.push_back(std::move(out));
          }
        }
        return r;
      });
}

Status EtcdClient::Compact(const Context& ctx, int64_t revision) {
  // With physical set, etcd answers only after the old revisions are gone from its storage, so the
  // call can take much longer than others and the attempt timeout applies to it as well.
  const json req = {{"revision", std::to_string(revision)}, {"physical", true}};
  auto r = call<bool>(ctx, "compaction", "/v3/kv/compaction", req.dump(), false,
                      [](const json&) -> Result<bool> { return true; });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// Not marked repeatable, since a second grant would leave an extra lease behind. The server may
// choose another TTL than the one asked for, so callers should count with the one returned.
Result<Lease> EtcdClient::LeaseGrant(const Context& ctx, int64_t ttl_seconds) {
  const json req = {{"TTL", std::to_string(ttl_seconds)}};
  return call<Lease>(ctx, "lease grant", "/v3/lease/grant", req.dump(), false,
                     [](const json& doc) -> Result<Lease> {
                       if (auto e = doc.find("error");
                           e != doc.end() && e->is_string() && !e->get<std::string>().empty()) {
                         return Fail("lease grant: " + e->get<std::string>(),
                                     ErrorKind::kFailedPrecondition);
                       }
                       return Lease{int64Member(doc, "ID"), int64Member(doc, "TTL")};
                     });
}

// Renews the lease and returns its new TTL in seconds. Repeating it just renews again. The request
// is not marked as a stream although the answer is one: it uses a shared handle, and the attempt
// timeout covers it to the end, so a silent server cannot hold the call up.
Result<int64_t> EtcdClient::LeaseKeepAlive(const Context& ctx, int64_t id) {
  const json req = {{"ID", std::to_string(id)}};
  // The gateway streams: the answer to the one request is its first line.
  LineStream stream;
  std::optional<json> first;
  const DataHandler on_data = [&](std::string_view data) -> Result<bool> {
    return stream.Feed(data, [&](std::string_view line) -> Result<bool> {
      // Parsed without exceptions, as this runs inside libcurl's C callback. Text that is no JSON
      // gives a discarded value, which the is_object test further down reports as no answer.
      first = json::parse(line, nullptr, false);
      return true;
    });
  };
  Request call;
  call.op = "lease keepalive";
  call.path = "/v3/lease/keepalive";
  call.body = req.dump();
  call.repeatable = true;
  call.on_data = &on_data;
  auto reply = post(ctx, call);
  if (!reply) return std::unexpected(reply.error());
  // Used when the stream ended without a newline after its one message.
  if (!first && !TrimSpace(stream.rest()).empty())
    first = json::parse(stream.rest(), nullptr, false);
  if (!first || !first->is_object()) {
    return Failf(ErrorKind::kDataLoss, "lease keepalive of {}: no answer", id);
  }
  if (auto e = first->find("error"); e != first->end() && e->is_object()) {
    return std::unexpected(gatewayError(fmt::format("lease keepalive of {}", id), *e, 0));
  }
  try {
    const json& result = objectMember(*first, "result");
    const int64_t ttl = int64Member(result, "TTL");
    // etcd answers a keepalive for an unknown lease normally but with a TTL of 0, which the
    // gateway leaves out. kNotFound tells the caller that the lease and the keys under it are
    // gone, unlike a network error, after which it may still be alive.
    if (ttl <= 0) {
      return Failf(ErrorKind::kNotFound, "lease keepalive of {}: lease expired or revoked", id);
    }
    return ttl;
  } catch (const std::exception& e) {
    return Failf(ErrorKind::kDataLoss, "lease keepalive: bad reply: {}", LowerFirst(e.what()));
  }
}

// Deletes the keys under the lease together with it. Repeating it takes nothing more away, though
// the second attempt may report that the lease is not found when the first was applied.
Status EtcdClient::LeaseRevoke(const Context& ctx, int64_t id) {
  const json req = {{"ID", std::to_string(id)}};
  auto r = call<bool>(ctx, "lease revoke", "/v3/lease/revoke", req.dump(), true,
                      [](const json&) -> Result<bool> { return true; });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<LeaseInfo> EtcdClient::LeaseTimeToLive(const Context& ctx, int64_t id) {
  const json req = {{"ID", std::to_string(id)}, {"keys", true}};
  return call<LeaseInfo>(ctx, "lease time to live", "/v3/lease/timetolive", req.dump(), true,
                         [id](const json& doc) -> Result<LeaseInfo> {
                           LeaseInfo info;
                           info.id = int64Member(doc, "ID");
                           info.ttl = int64Member(doc, "TTL");
                           info.granted_ttl = int64Member(doc, "grantedTTL");
                           // etcd gives a TTL of -1 for a lease that does not exist. Zero is let
                           // through: it is a lease in its last second.
                           if (info.ttl < 0) {
                             return Failf(ErrorKind::kNotFound,
                                          "lease time to live of {}: lease expired or revoked", id);
                           }
                           if (auto it = doc.find("keys"); it != doc.end() && it->is_array()) {
                             for (const auto& k : *it) {
                               auto key = base64Decode(k.get<std::string>());
                               if (!key) throw std::invalid_argument("a key is not base64");
                               info.keys.push_back(std::move(*key));
                             }
                           }
                           return info;
                         });
}

// Describes whichever endpoint answers, which is normally the one preferred at the moment and not
// a chosen one.
Result<MemberStatus> EtcdClient::Member(const Context& ctx) {
  return call<MemberStatus>(ctx, "status", "/v3/maintenance/status", "{}", true,
                            [](const json& doc) -> Result<MemberStatus> {
                              MemberStatus st;
                              const json& header = objectMember(doc, "header");
                              // Member IDs are uint64: the gateway writes them as decimal strings.
                              auto id = [](const json& obj, const char* name) -> uint64_t {
                                auto it = obj.find(name);
                                if (it == obj.end() || it->is_null()) return 0;
                                if (it->is_number_unsigned()) return it->get<uint64_t>();
                                // Text that is not a number, or a member that is no string, throws
                                // here and ends as a kDataLoss error in call.
                                return std::stoull(it->get<std::string>());
                              };
                              st.member_id = id(header, "member_id");
                              st.leader = id(doc, "leader");
                              st.raft_term = int64Member(header, "raft_term");
                              st.revision = int64Member(header, "revision");
                              return st;
                            });
}

// Blocks until the context ends or an error comes that reopening the stream does not cure, so it
// does not return success. The callback runs on the calling thread, inside libcurl's transfer:
// while it works no more data is read and a cancel is not noticed. A start_revision of 0 means
// from now.
Status EtcdClient::Watch(const Context& ctx, const std::string& key, const std::string& range_end,
                         int64_t start_revision, const WatchCallback& callback) {
  // The first revision not delivered yet (0: from now until the stream
  // says where now is).
  int64_t next = start_revision;
  while (true) {
    json create = {{"key", base64Encode(key)}};
    if (!range_end.empty()) create["range_end"] = base64Encode(range_end);
    if (next > 0) create["start_revision"] = std::to_string(next);
    const json body = {{"create_request", create}};

    // New for every stream: half a message left from a broken one must not be joined to the start
    // of the next.
    LineStream stream;
    bool started = false;  // the server created the watch
    bool fatal = false;    // the stream's own answer ended the watch
    auto on_line = [&](std::string_view line) -> Result<bool> {
      json msg;
      try {
        msg = json::parse(line);
      } catch (const json::exception& e) {
        return Failf(ErrorKind::kDataLoss, "bad stream message: {}", LowerFirst(e.what()));
      }
      if (auto e = msg.find("error"); e != msg.end() && e->is_object()) {
        return std::unexpected(gatewayError("stream", *e, 0));
      }
      try {
        const json& result = objectMember(msg, "result");
        // The events from next up to the compaction are lost to this watch, so reopening it would
        // fail again. The caller gets kOutOfRange and has to list the keys anew before it watches
        // again.
        if (const int64_t compacted = int64Member(result, "compact_revision"); compacted > 0) {
          return Failf(ErrorKind::kOutOfRange, "revision {} compacted, the oldest left is {}", next,
                       compacted);
        }
        if (boolMember(result, "canceled")) {
          auto reason = result.find("cancel_reason");
          return Failf(ErrorKind::kFailedPrecondition, "watch cancelled by the server: {}",
                       reason != result.end() && reason->is_string() ? reason->get<std::string>()
                                                                     : "no reason given");
        }
        const int64_t revision = headerRevision(result);
        // Fixing next here means that a stream that breaks before its first event is resumed from
        // the moment the watch began: created at revision 40, it starts again at 41 and misses
        // nothing.
        if (boolMember(result, "created")) {
          started = true;
          // A watch from now starts after the revision it was created at.
          if (next == 0) next = revision + 1;
        }
        // Events of the revisions already delivered, should a member send
        // them again, are passed over; a revision's events come in one
        // message.
        const int64_t from = next;
        if (auto events = result.find("events"); events != result.end() && events->is_array()) {
          for (const auto& ev : *events) {
            WatchEvent out;
            // A PUT, the zero value, has no type.
            auto type = ev.find("type");
            out.type = type != ev.end() && type->is_string() && type->get<std::string>() == "DELETE"
                           ? EventType::kDelete
                           : EventType::kPut;
            out.kv = decodeKV(objectMember(ev, "kv"));
            out.revision = revision;
            // Compares with from and not with next, which moves on inside the loop. With from = 12
            // and events at revisions 12, 12 and 13, all three are delivered and next ends at 14;
            // compared with next, the second event of revision 12 would be lost.
            if (out.kv.mod_revision < from) continue;
            next = std::max(next, out.kv.mod_revision + 1);
            callback(out);
          }
        }
      } catch (const std::exception& e) {
        return Failf(ErrorKind::kDataLoss, "bad stream message: {}", LowerFirst(e.what()));
      }
      return false;
    };
    const DataHandler on_data = [&](std::string_view data) -> Result<bool> {
      auto r = stream.Feed(data, on_line);
      // Separates an error in what the stream said, which ends the watch, from a broken
      // connection, which leaves fatal false and may lead to a new stream.
      if (!r) fatal = true;
      return r;
    };
    Request req;
    req.op = "watch";
    req.path = "/v3/watch";
    req.body = body.dump();
    req.repeatable = true;
    req.on_data = &on_data;
    req.stream = true;
    auto reply = post(ctx, req);
    if (fatal) return std::unexpected(reply.error());
    if (ctx.Err()) {
      if (!reply) return std::unexpected(reply.error());
      return std::unexpected(*ctx.Err());
    }
    // A watch that could not even be created goes back to the caller, who can wait before trying
    // again. Reopening without a pause is kept for streams that had worked, so an unreachable
    // cluster does not make this loop spin.
    if (!started) {
      if (!reply) return std::unexpected(reply.error());
      return Fail("watch: the stream ended", ErrorKind::kUnavailable);
    }
    // The stream broke after it was created: it opens again, at the next
    // endpoint when this one is gone, from the first revision not delivered.
  }
}

}  // namespace keyferry::cluster
