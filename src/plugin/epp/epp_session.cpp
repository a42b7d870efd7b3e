/*
 * Opens EPP sessions, runs commands on them one at a time and shares them between calls.
 * Session::Open connects, takes the greeting and logs in; after that Execute and Hello go through
 * roundTrip, which frames and writes a command and has readMessage collect the reply. A transport
 * or protocol fault marks the session broken, and SessionPool::Give then drops it. Take and Give
 * must be paired, because open_ counts a taken session until it comes back. The pool's mutex is
 * released while a login, hello or logout is on the network.
 */
#include "plugin/epp/epp_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "plugin/epp/epp_frame.h"

namespace keyferry::plugin::epp {
namespace {

// The loop runs at least once, so 0 gives "0". Digits come lowest first and go in at the front: 36
// gives '0', then '1' before it, "10".
std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

bool offers(const std::vector<std::string>& list, std::string_view uri) {
  return std::find(list.begin(), list.end(), uri) != list.end();
}

}  // namespace

TransactionIds::TransactionIds() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::random_device rd;
  const uint64_t random = (uint64_t{rd()} << 32) | rd();
  // 1679616 is 36^4, so the random part is at most four digits. With about ten for the time, the
  // base stays near 19 characters, and even a 20-digit counter keeps the id under EPP's limit of
  // 64.
  base_ = "kf-" + base36(static_cast<uint64_t>(now.count())) + "-" + base36(random % 1679616) + "-";
}

// Atomic because Take runs Session::Open without the pool's lock, so several threads may draw ids
// at once.
std::string TransactionIds::Next() { return base_ + std::to_string(next_.fetch_add(1)); }

Result<std::unique_ptr<Session>> Session::Open(const Context& ctx, const TLSClient& tls,
                                               const SessionSettings& settings,
                                               TransactionIds& ids) {
  // One timeout covers the connection, the handshake and the greeting together. The login below is
  // given ctx instead and gets a timeout of its own in roundTrip.
  const Context call = Context::WithTimeout(ctx, settings.timeout);
  auto conn = tls.Connect(call, settings.host, settings.port);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<Session> s(new Session(std::move(*conn), settings, ids));
  // In EPP the server speaks first, so the greeting is read before anything is sent.
  auto first = s->readMessage(call);
  if (!first) return WrapFail("reading the EPP greeting", first.error());
  auto greeting = ParseMessage(*first);
  if (!greeting) return WrapFail("reading the EPP greeting", greeting.error());
  const auto* g = std::get_if<Greeting>(&*greeting);
  if (g == nullptr)
    return Fail("the EPP server did not begin with a greeting", ErrorKind::kDataLoss);
  // Both namespaces are checked before failing, so that one error names all that is missing.
  std::vector<std::string> missing;
  if (!offers(g->objects, kDomainNS)) missing.emplace_back(kDomainNS);
  if (!offers(g->extensions, kSecDNSNS)) missing.emplace_back(kSecDNSNS);
  if (!missing.empty()) {
    return Failf(ErrorKind::kFailedPrecondition, "the EPP server {} does not offer {}",
                 s->conn_->peer(), fmt::join(missing, " nor "));
  }
  const std::string id = ids.Next();
  auto login = s->Execute(ctx,
                          LoginCommand(settings.client_id, settings.password,
                                       {std::string(kDomainNS)}, {std::string(kSecDNSNS)}, id),
                          id);
  if (!login) return WrapFail("EPP login", login.error());
  if (login->code == 1000) return s;
  const std::string said =
      fmt::format("EPP login refused with {} {}{}", login->code, login->message,
                  login->reason.empty() ? "" : " (" + login->reason + ")");
  // The kind steers SessionPool::Take: unauthenticated starts the login hold, resource exhausted
  // lowers the session limit, and any other refusal just fails the call.
  if (login->code == 2200 || login->code == 2501) return Fail(said, ErrorKind::kUnauthenticated);
  if (login->code == 2502) return Fail(said, ErrorKind::kResourceExhausted);
  return Fail(said, ErrorKind::kFailedPrecondition);
}

// Ends the TLS stream only; an EPP <logout> is sent by Logout, which has to be called before.
Session::~Session() {
  if (conn_) conn_->Shutdown();
}

Result<std::string> Session::readMessage(const Context& ctx) {
  char buf[16384];
  for (;;) {
    // The decoder is asked before the socket, since an earlier read may already have brought the
    // whole message. An empty result means more bytes are needed: a frame of 20000 bytes takes at
    // least two reads.
    auto next = decoder_.Next();
    if (!next) {
      broken_ = true;
      return std::unexpected(next.error());
    }
    if (*next) return std::move(**next);
    auto n = conn_->Read(ctx, buf, sizeof(buf));
    if (!n) {
      // A timeout breaks the session too: the late reply would otherwise be read as the answer to
      // the next command.
      broken_ = true;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      broken_ = true;
      return Failf(ErrorKind::kUnavailable, "the EPP server {} closed the connection",
                   conn_->peer());
    }
    decoder_.Feed(std::string_view(buf, *n));
  }
}

Result<Message> Session::roundTrip(const Context& ctx, const std::string& command) {
  // Returns before touching sent_ or unanswered_, which keep describing the last command really
  // tried.
  if (broken_) return Fail("the EPP session is closed", ErrorKind::kUnavailable);
  const Context call = Context::WithTimeout(ctx, settings_.timeout);
  last_used_ = Context::Clock::now();
  ++sent_;
  if (auto st = conn_->Write(call, EncodeFrame(command)); !st) {
    broken_ = true;
    // Part of the command may have gone out.
    unanswered_ = true;
    return std::unexpected(st.error());
  }
  unanswered_ = true;
  auto raw = readMessage(call);
  if (!raw) return std::unexpected(raw.error());
  // Cleared once a whole message is in, before it is parsed.
  unanswered_ = false;
  auto m = ParseMessage(*raw);
  if (!m) broken_ = true;
  return m;
}

Result<Response> Session::Execute(const Context& ctx, const std::string& command,
                                  const std::string& cl_trid) {
  auto m = roundTrip(ctx, command);
  if (!m) return std::unexpected(m.error());
  auto* r = std::get_if<Response>(&*m);
  if (r == nullptr) {
    broken_ = true;
    return Fail("the EPP server answered a command with a greeting", ErrorKind::kDataLoss);
  }
  // A response that carries no client id is accepted; only a different id shows that the replies
  // are out of step.
  if (!r->cl_trid.empty() && r->cl_trid != cl_trid) {
    broken_ = true;
    return Failf(ErrorKind::kDataLoss, "the EPP server answered transaction {} instead of {}",
                 r->cl_trid, cl_trid);
  }
  // The server ends the session with these.
  if (r->code == 1500 || r->code == 2500 || r->code == 2501 || r->code == 2502) broken_ = true;
  // An EPP error code is still a successful result here. The caller judges the code, as Open does
  // for the login.
  return std::move(*r);
}

// A greeting carries no transaction id, so only the message's type can be checked.
Status Session::Hello(const Context& ctx) {
  auto m = roundTrip(ctx, HelloCommand());
  if (!m) return std::unexpected(m.error());
  if (!std::holds_alternative<Greeting>(*m)) {
    broken_ = true;
    return Fail("the EPP server did not answer hello with a greeting", ErrorKind::kDataLoss);
  }
  return Ok();
}

void Session::Logout(const Context& ctx) {
  if (!broken_) {
    const std::string id = ids_.Next();
    (void)Execute(ctx, LogoutCommand(id), id);
  }
  // Set whatever the server answered, so that the session cannot be used or pooled again.
  broken_ = true;
}

SessionPool::SessionPool(std::shared_ptr<TLSClient> tls, SessionSettings settings, int max_sessions,
                         logging::Logger log)
    : tls_(std::move(tls)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      limit_(std::max(1, max_sessions)) {}

// Idle sessions refer to ids_, which is declared before idle_ and so destroyed after it.
SessionPool::~SessionPool() = default;

Result<std::unique_ptr<Session>> SessionPool::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (!idle_.empty()) {
      // The session handed back last goes out first, which leaves the others to age until
      // KeepAlive greets them.
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
    // Reached only with no idle session, so the sessions already logged in stay in use during a
    // hold.
    const auto now = Context::Clock::now();
    // After a refused login no call logs in again for a while: many zones
    // retrying a wrong password would lock the account.
    if (refused_ && now < refused_until_) return std::unexpected(*refused_);
    if (open_ < limit_ && now >= hold_until_) {
      // The slot is taken before the lock is released, so that threads arriving during the login
      // count it and the limit holds.
      ++open_;
      lock.unlock();
      auto s = Session::Open(ctx, *tls_, settings_, ids_);
      lock.lock();
      if (s) {
        hold_ = std::chrono::seconds(30);
        refused_.reset();
        return std::move(*s);
      }
      --open_;
      cv_.notify_all();
      if (s.error().kind() == ErrorKind::kUnauthenticated) {
        refused_ = s.error();
        refused_until_ = Context::Clock::now() + kLoginHold;
        log_.Warn("EPP session refused, none opened for a while",
                  {{"hold", kLoginHold}, {"error", s.error()}});
      }
      if (s.error().kind() != ErrorKind::kResourceExhausted) return std::unexpected(s.error());
      // The registry's limit: as many sessions as are open now, and no new
      // one for a while.
      limit_ = std::max(1, open_);
      hold_until_ = Context::Clock::now() + hold_;
      log_.Warn("EPP session limit reached",
                {{"sessions", open_}, {"hold", hold_}, {"error", s.error()}});
      // The holds run 30, 60, 120, 240, 480 and then 600 seconds, until a login succeeds and
      // resets them.
      hold_ = std::min<Duration>(hold_ * 2, std::chrono::minutes(10));
      if (open_ == 0) return std::unexpected(s.error());
      continue;
    }
    // With no session open there is none to wait for.
    if (open_ == 0) {
      return Fail("the EPP registry's session limit was reached; no new session for a while",
                  ErrorKind::kResourceExhausted);
    }
    // Wait for a session to come back, or for the hold to end.
    auto until = open_ < limit_ ? hold_until_ : Context::Clock::time_point::max();
    if (const auto d = ctx.Deadline()) until = std::min(until, *d);
    const auto token = ctx.token();
    if (until == Context::Clock::time_point::max()) {
      cv_.wait(lock, token, [&] { return !idle_.empty() || open_ < limit_; });
    } else {
      cv_.wait_until(lock, token, until, [&] { return !idle_.empty(); });
    }
  }
}

void SessionPool::Give(std::unique_ptr<Session> session) {
  if (!session) return;
  std::lock_guard lock(mu_);
  if (session->broken()) {
    // Gives up the slot that Take reserved; a session put back in idle_ keeps its slot.
    --open_;
    session.reset();
  } else {
    idle_.push_back(std::move(session));
  }
  cv_.notify_all();
}

// Due sessions leave idle_ under the lock but are greeted without it, so a slow server does not
// block Take. They still count in open_, and Give puts them back or drops the broken ones.
void SessionPool::KeepAlive(const Context& ctx, Duration idle) {
  std::vector<std::unique_ptr<Session>> due;
  {
    std::lock_guard lock(mu_);
    const auto now = Context::Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used() >= idle) {
        due.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : due) {
    if (auto st = s->Hello(ctx); !st) log_.Info("EPP session closed", {{"error", st.error()}});
    Give(std::move(s));
  }
}

// Touches idle sessions only; one that is out with a call comes back through Give as usual. The
// slots are free before the logouts, which run one after another.
void SessionPool::Close(const Context& ctx) {
  std::vector<std::unique_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(idle_);
    open_ -= static_cast<int>(all.size());
  }
  for (auto& s : all) s->Logout(ctx);
  cv_.notify_all();
}

// Includes sessions whose login is still under way.
int SessionPool::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

int SessionPool::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

}  // namespace keyferry::plugin::epp
