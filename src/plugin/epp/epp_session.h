// EPP sessions with a registry: one logged-in TLS connection each, and the
// pool that keeps a few of them for the plugin's calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "logging/logging.h"
#include "plugin/epp/epp_frame.h"
#include "plugin/epp/epp_tls.h"
#include "plugin/epp/epp_xml.h"

namespace keyferry::plugin::epp {

struct SessionSettings {
  std::string host;
  uint16_t port = 700;
  std::string client_id;
  std::string password;                         // a secret: sent in <login>, never logged
  Duration timeout = std::chrono::seconds(30);  // one command's round trip
};

// Client transaction ids unique across runs and restarts: "kf-", the time
// the maker was made (microseconds, base 36), a random part, then a counter.
class TransactionIds {
 public:
  TransactionIds();
  std::string Next();

 private:
  std::string base_;
  std::atomic<uint64_t> next_{1};
};

// One logged-in session. Not shared: the pool hands it to one call at a
// time. Once broken (a failed read or write, a message that is not EPP, the
// server closing) it is not used again.
class Session {
 public:
  // Connects, reads the greeting, which must offer the domain mapping and
  // secDNS-1.1, and logs in. A refused login (2200, 2501) fails with kind
  // unauthenticated, a session limit (2502) with kind resource exhausted.
  static Result<std::unique_ptr<Session>> Open(const Context& ctx, const TLSClient& tls,
                                               const SessionSettings& settings,
                                               TransactionIds& ids);
  ~Session();

  // Sends the command and reads its response within the settings' timeout;
  // a response to another transaction is an error.
  Result<Response> Execute(const Context& ctx, const std::string& command,
                           const std::string& cl_trid);
  // <hello>, answered with a greeting.
  Status Hello(const Context& ctx);
  // <logout>, then the connection closed; failures are not reported.
  void Logout(const Context& ctx);

  bool broken() const { return broken_; }
  // Whether the last command went out and its answer never came in: the
  // server may have carried it out.
  bool unanswered() const { return unanswered_; }
  Context::Clock::time_point last_used() const { return last_used_; }
  // Commands sent on the session, the login included.
  int sent() const { return sent_; }
  TransactionIds& ids() { return ids_; }

 private:
  Session(std::unique_ptr<TLSConnection> conn, const SessionSettings& settings, TransactionIds& ids)
      : conn_(std::move(conn)), settings_(settings), ids_(ids) {}
  Result<Message> roundTrip(const Context& ctx, const std::string& command);
  Result<std::string> readMessage(const Context& ctx);

  std::unique_ptr<TLSConnection> conn_;
  const SessionSettings settings_;
  TransactionIds& ids_;   // the pool's, which outlives its sessions
  FrameDecoder decoder_;  // holds what was read past the last message
  bool broken_ = false;
  bool unanswered_ = false;
  int sent_ = 0;
  Context::Clock::time_point last_used_ = Context::Clock::now();
};

// At most a number of sessions, opened when a call needs one and none is
// idle. A refused login fails every call for kLoginHold without trying
// again. A session limit at the registry (2502) lowers the number to the
// sessions open and holds back new ones for a while (30 s, doubling up to
// 10 min); the calls then share the sessions there are.
class SessionPool {
 public:
  // How long a refused login (a wrong password, a certificate the registry
  // does not know) keeps the pool from logging in again.
  static constexpr Duration kLoginHold = std::chrono::minutes(5);

  SessionPool(std::shared_ptr<TLSClient> tls, SessionSettings settings, int max_sessions,
              logging::Logger log);
  ~SessionPool();

  // An idle session, a new one, or the first to come back; fails when the
  // context ends first or a session cannot be opened.
  Result<std::unique_ptr<Session>> Take(const Context& ctx);
  // Hands a session back: kept when it is sound, closed otherwise.
  void Give(std::unique_ptr<Session> session);
  // Sends <hello> on the sessions idle for longer than the time given, and
  // closes those that do not answer.
  void KeepAlive(const Context& ctx, Duration idle);
  // Logs out of every idle session; later calls open new ones.
  void Close(const Context& ctx);

  int open() const;
  int limit() const;

 private:
  std::shared_ptr<TLSClient> tls_;
  SessionSettings settings_;
  TransactionIds ids_;
  logging::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Session>> idle_;  // guarded by mu_
  int open_ = 0;                                // sessions open, idle or taken; guarded by mu_
  int limit_;                                   // guarded by mu_
  Context::Clock::time_point hold_until_{};     // no new session before; guarded by mu_
  Duration hold_ = std::chrono::seconds(30);    // the next hold; guarded by mu_
  std::optional<Error> refused_;                // the last refused login; guarded by mu_
  Context::Clock::time_point refused_until_{};  // guarded by mu_
};

}  // namespace keyferry::plugin::epp
