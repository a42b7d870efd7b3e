// The signed conversation with the registrar's REST API.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace keyferry::plugin::ovhv1 {

inline constexpr Duration kRequestTimeout = std::chrono::seconds(180);
// Replies larger than this are refused rather than held in memory.
inline constexpr size_t kMaxReplyBytes = 8 * 1024 * 1024;

// What the request logger sees of an exchange: never headers, credentials
// or the signature.
struct RequestInfo {
  std::string method;
  std::string url;
  int64_t content_length = 0;
};
struct ResponseInfo {
  std::string status;  // code and reason text, such as "200 OK"
  int64_t status_code = 0;
  int64_t content_length = -1;  // as declared, -1 when none is
  std::string query_id;
};

class RequestLogger {
 public:
  virtual ~RequestLogger() = default;
  virtual void LogRequest(const RequestInfo& req) = 0;
  virtual void LogResponse(const ResponseInfo& resp) = 0;
};

// A reply outside 200-299.
struct APIError {
  int64_t code;
  std::string message;
};
std::string FormatAPIError(const APIError& e);
// The error of a reply outside 2xx: its "message" when the body is a JSON
// object, otherwise the whole body.
Error ReplyError(int64_t code, const std::string& body);
// The error kind of a failed HTTP status: 401 unauthenticated, 404 not found,
// 429 resource exhausted, 5xx unavailable, ...
ErrorKind KindFromHTTPStatus(int64_t code);

// The local clock minus the server's, from the local Unix time and the body
// of the server's time reply (a JSON integer of Unix seconds).
Result<Duration> ClockOffset(int64_t local_unix, std::string_view body);

// The base URL for an endpoint: text holding "/" as written, else an alias.
Result<std::string> ResolveEndpoint(const std::string& endpoint);

// "$1$" + lowercase hex SHA-1 of secret+consumer+method+url+body+timestamp.
std::string Signature(const std::string& secret, const std::string& consumer,
                      const std::string& method, const std::string& url, const std::string& body,
                      int64_t timestamp);

// Percent-encodes text as one URL path segment, so that it can never name
// another path ("/", "?", "#" and dot segments are encoded).
std::string PathSegment(const std::string& text);

class ovhAPIClient {
 public:
  static Result<std::unique_ptr<ovhAPIClient>> New(const std::string& endpoint, std::string app_key,
                                                   std::string app_secret,
                                                   std::string consumer_key);

  void SetRequestLogger(std::shared_ptr<RequestLogger> logger) { logger_ = std::move(logger); }

  // An authenticated call. decode, when given, reads a non-empty 2xx body.
  Status Call(const Context& ctx, const std::string& method, const std::string& path,
              const std::optional<std::string>& body,
              const std::function<Status(std::string_view)>& decode);

  const std::string& base_url() const { return base_url_; }

 private:
  ovhAPIClient(std::string base_url, std::string app_key, std::string app_secret,
               std::string consumer_key)
      : base_url_(std::move(base_url)),
        app_key_(std::move(app_key)),
        app_secret_(std::move(app_secret)),
        consumer_key_(std::move(consumer_key)) {}

  struct Reply {
    int64_t code = 0;
    std::string body;
  };
  Result<Reply> perform(const Context& ctx, const std::string& method, const std::string& url,
                        const std::optional<std::string>& body, bool authenticated,
                        int64_t timestamp, const std::string& signature);
  Result<Duration> ensureTimeOffset();

  const std::string base_url_;
  const std::string app_key_;
  const std::string app_secret_;
  const std::string consumer_key_;
  std::shared_ptr<RequestLogger> logger_;

  std::mutex offset_mu_;                   // held while the offset is learned
  std::atomic<bool> offset_known_{false};  // set after offset_ is stored
  Duration offset_{0};                     // local clock minus server clock
};

}  // namespace keyferry::plugin::ovhv1
