/*
 * Sends signed JSON requests to the OVH API through libcurl and turns the replies into values or
 * errors. Call drives a request: it makes sure the clock offset is known, stamps and signs the
 * request, sends it with perform, and then either maps a status outside 200 to 299 to an Error or
 * gives the body to the caller's decode. A client that has no offset yet first fetches the
 * server's time unsigned and keeps the result for later calls. Each perform uses its own curl
 * handle, whose callbacks report through a Transfer on its stack.
 */
#include "plugin/ovhv1/ovhv1_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugin/ovhv1/ovhv1_types.h"

namespace keyferry::plugin::ovhv1 {

namespace {

const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> kAliases = {
      {"ovh-eu", "https://eu.api.ovh.com/1.0"},
      {"ovh-ca", "https://ca.api.ovh.com/1.0"},
      {"ovh-us", "https://api.us.ovhcloud.com/1.0"},
      {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0"},
      {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0"},
      {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0"},
      {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0"},
  };
  return kAliases;
}

int64_t systemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stands in when the status line has no reason phrase, as in HTTP/2. A code not listed gives an
// empty text, and the log then shows the number alone.
const char* reasonText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// What one perform shares with its curl callbacks, which receive it as their user pointer; it must
// stay in place until curl_easy_perform returns.
struct Transfer {
  const Context* ctx;
  std::string body;
  bool too_large = false;
  std::string reason;
  std::string query_id;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Checked before appending, so body never exceeds the bound, while a reply of exactly
  // kMaxReplyBytes is accepted. The flag lets perform tell this abort from other failures.
  if (t->body.size() + len > kMaxReplyBytes) {
    t->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  t->body.append(data, len);
  return len;
}

// Curl passes one header line per call, the status line included. Every path returns len, since
// any other count would fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts the headers over.
    t->reason.clear();
    t->query_id.clear();
    // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
    // With nothing after the code it stays empty and perform turns to reasonText.
    const size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->reason = std::string(line.substr(sp2 + 1));
    }
    return len;
  }
  const size_t colon = line.find(':');
  // The name is matched in any letter case, as HTTP/2 sends header names in lower case.
  if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), "X-Ovh-Queryid")) {
    t->query_id = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

// Curl calls this during the transfer, and a nonzero result aborts it, so a cancelled context also
// ends a request that is waiting for a silent server.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Cancelled() ? 1 : 0;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string FormatAPIError(const APIError& e) {
  return fmt::format("Error {}: {}", e.code, Quote(e.message));
}

// 501 and 504 have kinds of their own; other codes from 500 up, such as 500 and 503, become
// kUnavailable, and what is left, such as 302 or 418, becomes kUnknown.
ErrorKind KindFromHTTPStatus(int64_t code) {
  switch (code) {
    case 400:
      return ErrorKind::kInvalidArgument;
    case 401:
      return ErrorKind::kUnauthenticated;
    case 403:
      return ErrorKind::kPermissionDenied;
    case 404:
      return ErrorKind::kNotFound;
    case 409:
      return ErrorKind::kFailedPrecondition;
    case 429:
      return ErrorKind::kResourceExhausted;
    case 501:
      return ErrorKind::kUnimplemented;
    case 504:
      return ErrorKind::kDeadlineExceeded;
    default:
      return code >= 500 ? ErrorKind::kUnavailable : ErrorKind::kUnknown;
  }
}

// Starts from the raw body, so a reply that is not JSON, or is JSON but not an object, is reported
// whole. From an object only a text field named message, in any letter case, is taken; without one
// the message is empty.
Error ReplyError(int64_t code, const std::string& body) {
  std::string message = body;
  try {
    auto doc = nlohmann::json::parse(body);
    if (doc.is_object()) {
      message.clear();
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (EqualFold(it.key(), "message") && it.value().is_string())
          message = it.value().get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  return Error(FormatAPIError({code, message}), KindFromHTTPStatus(code));
}

// The offset is local minus server, positive when the local clock is ahead: local 1000 and server
// 990 give 10 seconds, which Call later subtracts from its own clock.
Result<Duration> ClockOffset(int64_t local_unix, std::string_view body) {
  int64_t server = 0;
  if (auto st = DecodeJSON(body, server); !st) return std::unexpected(st.error());
  // A difference that does not fit a Duration (about 292 years) cannot be a
  // clock offset; refusing it keeps the arithmetic here and in the request
  // timestamps from overflowing.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  int64_t diff = 0;
  // The builtin comes first because a server value near the int64 limits could overflow the
  // subtraction itself; only then is the difference held against the Duration range.
  if (__builtin_sub_overflow(local_unix, server, &diff) || diff > kMaxSeconds ||
      diff < -kMaxSeconds) {
    return Failf(ErrorKind::kDataLoss, "server time {} is too far from the local clock", server);
  }
  return std::chrono::seconds(diff);
}

Result<std::string> ResolveEndpoint(const std::string& endpoint) {
  // Anything with a slash is taken as a base URL, unchanged; Call appends its path to it by plain
  // concatenation.
  if (endpoint.find('/') != std::string::npos) return endpoint;
  auto it = aliases().find(endpoint);
  if (it == aliases().end()) {
    return Fail(
        "unknown endpoint '" + endpoint + "', consider checking 'Endpoints' list of using an URL",
        ErrorKind::kInvalidArgument);
  }
  return it->second;
}

// The server computes the same hash from what it receives, so the order, the plus signs and each
// part must match the request byte for byte. The result is "$1$" followed by 40 hex digits for the
// 20 bytes of SHA-1.
std::string Signature(const std::string& secret, const std::string& consumer,
                      const std::string& method, const std::string& url, const std::string& body,
                      int64_t timestamp) {
  const std::string input =
      fmt::format("{}+{}+{}+{}+{}+{}", secret, consumer, method, url, body, timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha1(), nullptr);
  std::string out = "$1$";
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < md_len; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Percent-encodes text so that it stays one path segment: "a/b" becomes "a%2Fb". Dots are normally
// kept, as in "example.com", but a text of dots alone is encoded, ".." to "%2E%2E", because it
// would otherwise read as a step up the path.
std::string PathSegment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  const bool only_dots =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !only_dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::unique_ptr<ovhAPIClient>> ovhAPIClient::New(const std::string& endpoint,
                                                        std::string app_key, std::string app_secret,
                                                        std::string consumer_key) {
  // Constructed once, on the first New, even when several threads arrive together, so curl's
  // global setup is done before a client made here creates a handle.
  static CurlInit init;
  auto base = ResolveEndpoint(endpoint);
  if (!base) return std::unexpected(base.error());
  auto c = std::unique_ptr<ovhAPIClient>(new ovhAPIClient(
      std::move(*base), std::move(app_key), std::move(app_secret), std::move(consumer_key)));
  return c;
}

// Performs one HTTP exchange. An error means that no complete reply arrived; a reply of any
// status, 500 included, is returned as a Reply for the caller to judge. Redirects are not
// followed, so a 302 comes back as it is.
Result<ovhAPIClient::Reply> ovhAPIClient::perform(const Context& ctx, const std::string& method,
                                                  const std::string& url,
                                                  const std::optional<std::string>& body,
                                                  bool authenticated, int64_t timestamp,
                                                  const std::string& signature) {
  if (logger_) {
    // Only the method, URL and body size are passed on, not the headers, which carry the keys and
    // the signature. A request cancelled before sending is still logged, with no response after
    // it.
    logger_->LogRequest({method, url, body ? static_cast<int64_t>(body->size()) : 0});
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Fail(method + " " + Quote(url) + ": cannot create HTTP handle", ErrorKind::kInternal);
  }
  struct curl_slist* headers = nullptr;
  // Curl copies the string, so the temporaries passed in may die at once.
  auto add = [&](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };
  add("Accept: application/json");
  add("X-Ovh-Application: " + app_key_);
  if (body) {
    add("Content-Type: application/json;charset=utf-8");
  } else {
    add("Content-Type:");  // curl would otherwise add a form type to a POST
  }
  if (authenticated) {
    add("X-Ovh-Timestamp: " + std::to_string(timestamp));
    add("X-Ovh-Consumer: " + consumer_key_);
    add("X-Ovh-Signature: " + signature);
  }
  // An empty value removes the header, so curl does not wait for a 100 Continue before sending a
  // larger body.
  add("Expect:");
  // Curl keeps only the pointer to the list, which therefore has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           curl_slist_free_all);

  Transfer t{&ctx, {}, false, {}, {}};
  // Starts empty, so the error path can tell whether curl wrote a detail here and use its general
  // text for the code otherwise.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the URL sent is the URL signed
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // The progress callback runs only with this switched to 0; without it cancellation would go
  // unnoticed during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "keyferry");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Duration limit = kRequestTimeout;
  if (auto d = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
    // The shorter of kRequestTimeout and the time left applies. A deadline already passed, say 5
    // ms ago, gives 1 ms and not -5, and the floor also prevents 0, which curl takes as no limit
    // at all.
    limit = std::min(limit, std::max(left, Duration(std::chrono::milliseconds(1))));
  }
  curl_easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl does not copy the body, so the caller's string must outlive the transfer. The empty
    // literal matters too: with a null pointer curl would ask a read callback for the data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Asked first, because an abort by onProgress or a timeout cut to the deadline looks like an
    // ordinary curl failure; this way the caller gets the context's own error.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (t.too_large) {
      return Failf(ErrorKind::kResourceExhausted, "{} {}: reply body larger than {} bytes", method,
                   Quote(url), kMaxReplyBytes);
    }
    return Failf(
        rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kUnavailable,
        "{} {}: {}", method, Quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // Curl reports -1 when the reply declares no length, as with a chunked body.
  curl_off_t declared = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (logger_) {
    const std::string reason = t.reason.empty() ? reasonText(code) : t.reason;
    logger_->LogResponse(
        {reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason, code,
         declared, t.query_id});
  }
  return Reply{code, std::move(t.body)};
}

// Fetches the offset once per client. After a failure offset_known_ stays false, so the next call
// tries again.
Result<Duration> ovhAPIClient::ensureTimeOffset() {
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // finished offset_ and needs no lock.
  if (offset_known_.load(std::memory_order_acquire)) return offset_;
  std::lock_guard lock(offset_mu_);
  // Threads that waited for the mutex while another one fetched find the offset here and skip a
  // second request.
  if (offset_known_.load(std::memory_order_acquire)) return offset_;
  // Bounded only by the request timeout, not by the caller's token.
  auto reply =
      perform(Context::Background(), "GET", base_url_ + "/auth/time", std::nullopt, false, 0, "");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code < 200 || reply->code > 299)
    return std::unexpected(ReplyError(reply->code, reply->body));
  auto offset = ClockOffset(systemUnixNow(), reply->body);
  if (!offset) return std::unexpected(offset.error());
  offset_ = *offset;
  // Set after offset_ is written; the other way round, a reader without the lock could take an
  // unset offset.
  offset_known_.store(true, std::memory_order_release);
  return offset_;
}

Status ovhAPIClient::Call(const Context& ctx, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body,
                          const std::function<Status(std::string_view)>& decode) {
  const std::string url = base_url_ + path;
  // Done before the clock is read, since the fetch may take a while and would leave the timestamp
  // stale.
  auto offset = ensureTimeOffset();
  if (!offset) return std::unexpected(offset.error());
  const int64_t timestamp =
      systemUnixNow() - std::chrono::duration_cast<std::chrono::seconds>(*offset).count();
  // Signs the same url, body and timestamp that perform sends; an absent body is signed as an
  // empty one.
  const std::string sig =
      Signature(app_secret_, consumer_key_, method, url, body.value_or(""), timestamp);
  auto reply = perform(ctx, method, url, body, true, timestamp, sig);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code < 200 || reply->code > 299)
    return std::unexpected(ReplyError(reply->code, reply->body));
  // A successful reply without a body, such as a 204, is a success and decode is not run; a caller
  // that expects no data may pass an empty decode.
  if (reply->body.empty() || !decode) return Ok();
  return decode(reply->body);
}

}  // namespace keyferry::plugin::ovhv1
