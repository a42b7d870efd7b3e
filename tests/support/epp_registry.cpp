#include "support/epp_registry.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <deque>
#include <list>
#include <stdexcept>

#include "base/text.h"
#include "dns/name.h"
#include "plugin/epp/epp_frame.h"
#include "support/epp_registry_xml.h"
#include "support/epp_schema.h"

namespace keyferry::testing {
namespace {

using plugin::epp::DSData;
using plugin::epp::Interface;
using plugin::epp::kDomainNS;
using plugin::epp::KeyData;
using plugin::epp::kSecDNSNS;

constexpr std::string_view kServerID = "keyferry EPP registry stand-in";

std::string now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.0Z", &tm);
  return buf;
}

// Takes the oldest error off this thread's OpenSSL queue, so it has to be called on the thread
// where the call failed. An empty queue gives "unknown error".
std::string sslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, e != 0 ? buf : "unknown error");
}

// Digests are hexadecimal in either case; a Base64 key may be folded with
// white space.
bool sameDS(const DSData& a, const DSData& b) {
  if (a.key_tag != b.key_tag || a.alg != b.alg || a.digest_type != b.digest_type) return false;
  return EqualFold(a.digest, b.digest);
}

std::string unfolded(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 can be.
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

bool sameKey(const KeyData& a, const KeyData& b) {
  return a.flags == b.flags && a.protocol == b.protocol && a.alg == b.alg &&
         unfolded(a.pub_key) == unfolded(b.pub_key);
}

// Drops every element that matches some entry of gone. Entries of gone that match nothing are
// ignored, so removing a record the domain does not hold is no error.
template <class T, class Same>
void removeAll(std::vector<T>& from, const std::vector<T>& gone, Same same) {
  std::erase_if(from, [&](const T& x) {
    return std::any_of(gone.begin(), gone.end(), [&](const T& g) { return same(x, g); });
  });
}

// Compares with the list as it grows, so a record given twice in added goes in once. The form
// already held wins: with digest "AB" held, adding "ab" changes nothing.
template <class T, class Same>
void addNew(std::vector<T>& to, const std::vector<T>& added, Same same) {
  for (const auto& a : added) {
    if (std::none_of(to.begin(), to.end(), [&](const T& x) { return same(x, a); })) {
      to.push_back(a);
    }
  }
}

// Removals come before additions, so that one change can replace the whole set: remove_all with
// one added DS leaves just that DS. A record both removed and added ends up present, at the end of
// its list.
void apply(EppDomainState& state, const EppSecDNSUpdate& change) {
  if (change.remove_all) {
    state.ds.clear();
    state.keys.clear();
  }
  removeAll(state.ds, change.remove_ds, sameDS);
  removeAll(state.keys, change.remove_keys, sameKey);
  addNew(state.ds, change.add_ds, sameDS);
  addNew(state.keys, change.add_keys, sameKey);
}

// An element for a result's extValue, with the reason it was refused.
EppExtValue extValue(std::string_view ns, std::string_view prefix, std::string_view name,
                     std::string_view reason, std::string_view text = "") {
  EppExtValue v;
  v.ns = ns;
  v.prefix = prefix;
  v.name = name;
  v.reason = reason;
  v.text = text;
  return v;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

struct EppRegistry::Impl {
  // An accepted update that is not applied yet. The transaction ids are kept so that the later
  // poll message can name the command it completes.
  struct Pending {
    EppSecDNSUpdate change;
    std::string cl_trid;
    std::string sv_trid;
  };
  struct PollMessage {
    std::string id;
    std::string domain;
    std::string cl_trid;
    std::string sv_trid;
    std::string date;
  };
  // Belongs to its thread once that is started: the thread closes fd, sets it to -1 and sets done,
  // all under conn_mu. After done the thread never takes conn_mu again, so it can be joined with
  // that lock held.
  struct Connection {
    int fd = -1;
    int session = 0;
    std::thread thread;
    bool done = false;
  };
  // What a command comes to, decided under mu and carried out outside it.
  struct Outcome {
    std::optional<std::string> answer;  // none: the connection closes unanswered
    int code = 0;
    bool close = false;
    bool cut = false;  // closed without TLS's close_notify, as a broken link would
    // A copy of the domain's name and new state, so that on_change can be called after mu is
    // released.
    std::optional<std::pair<std::string, EppDomainState>> changed;
  };

  Impl(EppRegistry& r, EppRegistryOptions o) : registry(r), options(std::move(o)) {}

  EppRegistry& registry;
  // Const, so the connection threads read it without a lock.
  const EppRegistryOptions options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd that ends the acceptor's poll
  std::thread acceptor;

  // Guarded by registry.mu.
  std::map<std::string, Pending> pending;  // by domain
  // Oldest message first; a client sees and acknowledges just the head.
  std::deque<PollMessage> queue;
  int64_t next_message = 1;
  int64_t next_sv = 1;
  // Sessions logged in over all connections, compared with the session limit at login.
  int logged_in = 0;
  bool stopping = false;
  // Notified, with registry.mu, when a command is recorded and on Stop.
  std::condition_variable cv;

  std::mutex conn_mu;
  // A list because each thread holds a reference to its element, which has to stay valid while
  // others are added and erased.
  std::list<Connection> connections;  // guarded by conn_mu
  int next_session = 1;               // guarded by conn_mu

  class Session;
  void acceptLoop();
  void serve(Connection& c);
  // Records a message the stand-in sends that its schemas do not accept.
  void checkSent(const std::string& xml);
  std::string svTRID() { return fmt::format("KF-SV-{}", next_sv++); }  // under mu
};

// One connection's session: the login state and the handling of each message.
class EppRegistry::Impl::Session {
 public:
  Session(EppRegistry::Impl& impl, int number) : impl_(impl), r_(impl.registry), number_(number) {}
  // Covers any way out of the session; after an explicit End this does nothing.
  ~Session() { End(); }

  // Logs the session out; called before the connection's close can be seen,
  // so that a client that saw it also sees the session gone.
  void End() {
    // Makes a second call harmless, so the shared count drops once per login.
    if (!logged_in_) return;
    logged_in_ = false;
    std::lock_guard lock(r_.mu);
    --impl_.logged_in;
  }

  // Takes no lock: it reads the constant options and the clock. It can therefore be called both
  // before the first command and from decide, where mu is already held.
  std::string Greeting() const {
    return BuildEppGreeting({.server_id = std::string(kServerID),
                             .date = now(),
                             .objects = impl_.options.objects,
                             .extensions = impl_.options.extensions});
  }

  // Handles one message and says what to send; the change it made, if any,
  // has been reported to on_change when it returns.
  Outcome Handle(const std::string& xml) {
    // Parsing and the schema check run before mu is taken, so a long message does not hold up
    // other connections.
    auto request = ParseEppRequest(xml);
    // Checked against the schemas as a validating registry does; the
    // stand-in's own reading answers the faults it names more precisely.
    std::string schema_errors = request ? EppSchemaErrors(xml) : std::string();
    Outcome out;
    std::chrono::milliseconds delay{0};
    EppCommand record;
    record.xml = xml;
    record.session = number_;
    std::function<void(const std::string&, const EppDomainState&)> on_change;
    {
      std::lock_guard lock(r_.mu);
      // Input that does not parse as a request closes the connection unanswered. It is still
      // recorded, with its text, an empty verb and code 0.
      if (!request) {
        out.close = true;
      } else {
        record.verb = request->verb;
        record.cl_trid = request->cl_trid;
        record.domain = dns::CanonicalName(request->domain);
        record.schema_errors = schema_errors;
        // A fault the parser found itself takes precedence. Otherwise the first line of the schema
        // errors becomes the text of a 2001: "a\nb" gives "a".
        if (!schema_errors.empty() && request->fault_code == 0) {
          request->fault_code = 2001;
          request->fault = schema_errors.substr(0, schema_errors.find('\n'));
        }
        out = decide(*request);
      }
      // The delay and the callback are copied under mu, since a test may change them while the
      // server runs.
      delay = r_.delay;
      if (out.changed) on_change = r_.on_change;
    }
    // Called without mu, so that the callback may use methods that lock it, such as Commands. It
    // runs before the answer is sent, so a client that has its answer can rely on the callback
    // having finished.
    if (out.changed && on_change) on_change(out.changed->first, out.changed->second);
    // The change is already in place here; just the answer is late. Stop ends the wait early
    // through stopping, so a long delay does not hold up shutdown.
    if (out.answer && delay.count() > 0) {
      std::unique_lock lock(r_.mu);
      impl_.cv.wait_for(lock, delay, [&] { return impl_.stopping; });
    }
    record.code = out.code;
    std::function<void(const EppCommand&)> on_command;
    {
      std::lock_guard lock(r_.mu);
      // Recorded after the delay and before the answer goes out, so a test that has seen the
      // answer also finds the command here.
      r_.commands.push_back(record);
      on_command = r_.on_command;
      impl_.cv.notify_all();
    }
    if (on_command) on_command(record);
    return out;
  }

 private:
  // A response; logout and the codes of RFC 5730 that say so close the
  // connection after it.
  Outcome answer(const EppReply& reply) {
    Outcome out;
    out.code = reply.code;
    // For example, 2502 closes the connection, while 2307 leaves it open for another command.
    out.close = reply.code == 1500 || reply.code >= 2500;
    out.answer = BuildEppResponse(reply);
    return out;
  }

  // Everything below runs under r_.mu.
  Outcome decide(const EppRequest& q) {
    // Answered in any login state, with a fresh greeting instead of a response. It uses up no
    // server transaction id and its recorded code stays 0.
    if (q.verb == "hello") {
      Outcome out;
      out.answer = Greeting();
      return out;
    }
    EppReply reply;
    reply.cl_trid = q.cl_trid;
    reply.sv_trid = impl_.svTRID();
    auto code = [&](int c, std::string message = "") {
      reply.code = c;
      reply.message = std::move(message);
      return answer(reply);
    };
    // The login state is checked first, so before login even an unrecognised command is answered
    // 2002, and a failure scripted in fail_next is not used up by it.
    if (!logged_in_ && q.verb != "login") return code(2002, "Command use error: not logged in");
    if (logged_in_ && q.verb == "login") return code(2002, "Command use error: already logged in");
    if (q.verb.empty()) return code(q.known_command ? 2101 : 2000);
    // A scripted failure works once: the entry is erased and the next command with this verb is
    // handled normally. It returns before any handler runs, so the command changes nothing.
    if (auto f = r_.fail_next.find(q.verb); f != r_.fail_next.end()) {
      const int c = f->second;
      r_.fail_next.erase(f);
      return code(c);
    }
    if (q.fault_code != 0) {
      return code(q.fault_code, fmt::format("{}: {}", EppResultText(q.fault_code), q.fault));
    }
    if (q.verb == "login") return login(q, reply);
    if (q.verb == "logout") return code(1500);
    if (q.verb == "poll") return poll(q, reply);
    // Login, logout and poll name no object and are dealt with above; from here on the command has
    // to be about a domain.
    if (q.object_ns != kDomainNS) {
      reply.code = 2307;
      reply.reasons.push_back(
          extValue(q.object_ns, "obj", q.verb, "the registry serves domain objects only"));
      return answer(reply);
    }
    const std::string name = dns::CanonicalName(q.domain);
    auto d = r_.domains.find(name);
    if (d == r_.domains.end()) {
      reply.code = 2303;
      reply.reasons.push_back(
          extValue(kDomainNS, "domain", "name", "the registry holds no such domain", q.domain));
      return answer(reply);
    }
    if (q.verb == "info") return info(d->first, d->second, reply);
    // The domain's state goes by reference and is changed in place, which is sound because mu is
    // held until decide returns.
    return update(q, d->first, d->second, reply);
  }

  // A wrong client id or password is answered 2200 and the session stays
  // open for another try; a version other than 1.0 2100, a language other
  // than en 2102; a login that does not ask for the domain service, or asks
  // for an object service the greeting did not offer, 2307; an extension it
  // did not offer 2103; beyond the session limit 2502, and the connection
  // closes.
  Outcome login(const EppRequest& q, EppReply& reply) {
    if (q.client_id != impl_.options.client_id || q.password != impl_.options.password) {
      reply.code = 2200;
      return answer(reply);
    }
    if (q.version != "1.0") {
      reply.code = 2100;
      return answer(reply);
    }
    if (q.lang != "en") {
      reply.code = 2102;
      return answer(reply);
    }
    // Services the greeting did not offer, or no domain service at all.
    auto refuse = [&](int c, const char* element, const std::string& uri, std::string_view why) {
      reply.code = c;
      reply.reasons.push_back(extValue(plugin::epp::kEppNS, "epp", element, why, uri));
      return answer(reply);
    };
    if (!contains(q.objects, kDomainNS)) {
      return refuse(2307, "objURI", std::string(kDomainNS), "the domain service is required");
    }
    for (const auto& o : q.objects) {
      if (!contains(impl_.options.objects, o)) return refuse(2307, "objURI", o, "not offered");
    }
    for (const auto& e : q.extensions) {
      if (!contains(impl_.options.extensions, e)) return refuse(2103, "extURI", e, "not offered");
    }
    // Checked last, so a wrong password gets 2200 even when the registry is full. With a limit of
    // 1 and one session logged in, 1 >= 1 refuses the next.
    if (impl_.logged_in >= impl_.options.session_limit) {
      reply.code = 2502;
      return answer(reply);
    }
    logged_in_ = true;
    ++impl_.logged_in;
    // Remembered for the session: without secDNS chosen here, info leaves out the DS and key data
    // and update is refused with 2103.
    secdns_ = contains(q.extensions, kSecDNSNS);
    return answer(reply);
  }

  // Derives pendingUpdate from the pending map instead of storing it, so it vanishes as soon as
  // the entry is erased. While an update is pending, a stored {"ok"} is reported as
  // {"pendingUpdate"}.
  std::vector<std::string> statuses(const std::string& name, const EppDomainState& state) const {
    std::vector<std::string> out = state.statuses;
    if (impl_.pending.contains(name) && !contains(out, "pendingUpdate")) {
      std::erase(out, "ok");
      out.push_back("pendingUpdate");
    }
    return out;
  }

  Outcome info(const std::string& name, const EppDomainState& state, EppReply& reply) {
    EppInfDataContent inf;
    inf.name = name;
    const size_t hash = std::hash<std::string>{}(name);
    // The low 32 bits of the name's hash as eight hex digits: 0x1A2B3C gives "D001A2B3C-KF". The
    // same name keeps its roid for the life of the process.
    inf.roid = fmt::format("D{:08X}-KF", hash & 0xffffffffU);
    inf.statuses = statuses(name, state);
    inf.client_id = impl_.options.client_id;
    if (secdns_) {
      if (impl_.options.iface == Interface::kDS) {
        inf.ds = state.ds;
      } else {
        inf.keys = state.keys;
      }
    }
    reply.info = std::move(inf);
    return answer(reply);
  }

  Outcome update(const EppRequest& q, const std::string& name, EppDomainState& state,
                 EppReply& reply) {
    const EppSecDNSUpdate& change = q.secdns;
    if (!change.present) {
      reply.code = 2003;
      reply.message = "Required parameter missing: the registry serves secDNS:update only";
      return answer(reply);
    }
    if (!secdns_) {
      reply.code = 2103;
      reply.message = "Unimplemented extension: secDNS-1.1 was not chosen at login";
      return answer(reply);
    }
    std::vector<std::string> prohibiting;
    // Uses the derived statuses, so an update to a domain with one still pending is refused with
    // 2304. That keeps at most one pending change per domain, and the assignment further down
    // never overwrites one.
    for (const auto& s : statuses(name, state)) {
      if (s == "clientUpdateProhibited" || s == "serverUpdateProhibited" || s == "pendingUpdate") {
        prohibiting.push_back(s);
      }
    }
    if (!prohibiting.empty()) {
      reply.code = 2304;
      for (const auto& s : prohibiting) {
        EppExtValue v = extValue(kDomainNS, "domain", "status", s);
        v.attr = "s";
        v.attr_value = s;
        reply.reasons.push_back(std::move(v));
      }
      return answer(reply);
    }
    // Data of the kind this registry does not take refuses the whole update before anything is
    // applied. A remove_all belongs to neither kind and passes with both.
    const bool ds_iface = impl_.options.iface == Interface::kDS;
    const bool other = ds_iface ? !change.add_keys.empty() || !change.remove_keys.empty()
                                : !change.add_ds.empty() || !change.remove_ds.empty();
    if (other) {
      reply.code = 2306;
      reply.reasons.push_back(extValue(
          kSecDNSNS, "secDNS", ds_iface ? "keyData" : "dsData",
          ds_iface ? "the registry takes dsData only" : "the registry takes keyData only"));
      return answer(reply);
    }
    // The state stays as it is and changed stays empty, so on_change is not called until
    // CompletePending applies the stored change.
    if (r_.pending_updates) {
      impl_.pending[name] = {change, q.cl_trid, reply.sv_trid};
      reply.code = 1001;
      return answer(reply);
    }
    apply(state, change);
    Outcome out;
    out.changed.emplace(name, state);
    // Plays a link that breaks after the registry did the work: the change is kept and reported to
    // on_change, but no answer is sent. Erasing the name makes this happen once.
    if (r_.drop_after_apply.erase(name) > 0) {
      out.close = true;
      out.cut = true;
      return out;
    }
    Outcome answered = answer(reply);
    answered.changed = std::move(out.changed);
    return answered;
  }

  // A req shows the head without removing it, so repeating it gives the same message; an ack
  // removes it. With two messages queued, req reports a count of 2 and the ack that follows
  // reports 1.
  Outcome poll(const EppRequest& q, EppReply& reply) {
    if (q.op == "req") {
      if (impl_.queue.empty()) {
        reply.code = 1300;
        return answer(reply);
      }
      const auto& head = impl_.queue.front();
      reply.code = 1301;
      reply.queue = EppQueueContent{.count = static_cast<int64_t>(impl_.queue.size()),
                                    .id = head.id,
                                    .date = head.date,
                                    .message = "Pending action completed successfully."};
      reply.pan = EppPanDataContent{.name = head.domain,
                                    .succeeded = true,
                                    .cl_trid = head.cl_trid,
                                    .sv_trid = head.sv_trid,
                                    .date = head.date};
      return answer(reply);
    }
    if (q.op == "ack") {
      if (q.message_id.empty()) {
        reply.code = 2003;
        reply.message = "Required parameter missing: msgID";
        return answer(reply);
      }
      // Only the head can be acknowledged; the id of a later message gets 2303, as an unknown one
      // does.
      if (impl_.queue.empty() || impl_.queue.front().id != q.message_id) {
        reply.code = 2303;
        reply.message = "Object does not exist: no message " + q.message_id + " at the head";
        return answer(reply);
      }
      impl_.queue.pop_front();
      reply.queue = EppQueueContent{.count = static_cast<int64_t>(impl_.queue.size()),
                                    .id = q.message_id,
                                    .date = "",
                                    .message = ""};
      return answer(reply);
    }
    reply.code = 2005;
    reply.message = "Parameter value syntax error: poll op " + q.op;
    return answer(reply);
  }

  EppRegistry::Impl& impl_;
  EppRegistry& r_;
  const int number_;
  // Used by this connection's thread alone, which is why End may read it before taking mu.
  bool logged_in_ = false;
  bool secdns_ = false;  // chosen at login
};

namespace {

// Writes all of the frame; false when the connection is gone.
bool send(SSL* ssl, const std::string& message) {
  const std::string frame = plugin::epp::EncodeFrame(message);
  // The socket blocks and partial writes are not enabled, so SSL_write either writes the whole
  // frame or fails.
  return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) ==
         static_cast<int>(frame.size());
}

}  // namespace

void EppRegistry::Impl::checkSent(const std::string& xml) {
  std::string errors = EppSchemaErrors(xml);
  if (errors.empty()) return;
  // Locks mu itself, so it must not be called with mu held; serve calls it after Handle has
  // returned.
  std::lock_guard lock(registry.mu);
  registry.sent_schema_errors.push_back(std::move(errors) + "\n" + xml);
}

void EppRegistry::Impl::serve(Connection& c) {
  // A write to a connection the peer closed fails with EPIPE instead of
  // raising SIGPIPE: the signal stays pending on this thread, which ends.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = SSL_new(ctx);
  // The handshake runs on the connection's own thread, so a slow client does not keep the acceptor
  // from taking others. If it fails, no session starts and the socket is just closed.
  if (ssl != nullptr && SSL_set_fd(ssl, c.fd) == 1 && SSL_accept(ssl) == 1) {
    Session session(*this, c.session);
    const std::string greeting = session.Greeting();
    checkSent(greeting);
    bool open = send(ssl, greeting);
    bool cut = false;
    plugin::epp::FrameDecoder decoder;
    char buf[16384];
    while (open) {
      // Two layers of optional: an empty outer one means the stream is unusable, an empty inner
      // one that more bytes are needed. Messages already buffered are all handled before the next
      // read, since one read may bring several.
      auto next = decoder.Next();
      if (!next) break;  // a length out of bounds: not EPP any more
      if (*next) {
        const Outcome out = session.Handle(**next);
        if (out.answer) {
          checkSent(*out.answer);
          open = send(ssl, *out.answer);
        }
        cut = out.cut;
        if (out.close) break;
        continue;
      }
      // Blocks until data comes, the peer goes, or Stop shuts the socket down.
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      decoder.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    // Has to come before the shutdown below, which the client can see.
    session.End();
    if (!cut) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Closing and clearing fd under conn_mu keeps Stop from shutting down a descriptor number that
  // has been reused in the meantime.
  std::lock_guard lock(conn_mu);
  ::close(c.fd);
  c.fd = -1;
  c.done = true;
}

void EppRegistry::Impl::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a stop wins over a waiting client. Nothing reads the eventfd,
    // so it stays ready once written.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each message goes out at once: TLS writes a session ticket or two
    // before the greeting, which Nagle's algorithm would hold back until the
    // client's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(conn_mu);
    // Connections that ended are joined here, so that a long test does not
    // pile up threads.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    // conn_mu is held until c.thread is assigned. The new thread needs that lock to set done, so a
    // connection marked done always has a thread to join.
    Connection& c = connections.emplace_back();
    c.fd = fd;
    c.session = next_session++;
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

EppRegistry::EppRegistry(EppRegistryOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

// Needed before impl_ goes: destroying a std::thread that is still joinable ends the program.
EppRegistry::~EppRegistry() { Stop(); }

// Port 0 lets the kernel choose one, and port_ then holds the real number. The context and sockets
// are stored in impl_ as soon as they are made, so Stop releases them when a later step throws.
void EppRegistry::Start(int port) {
  if (impl_->acceptor.joinable()) throw std::runtime_error("the EPP registry runs already");
  const auto& o = impl_->options;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error(sslError("SSL_CTX_new"));
  impl_->ctx = ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    throw std::runtime_error(sslError("setting TLS 1.2 as the minimum"));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) != 1) {
    throw std::runtime_error(sslError("loading " + o.cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw std::runtime_error(sslError("loading " + o.key_file));
  }
  if (!o.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, o.client_ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error(sslError("loading " + o.client_ca_file));
    }
    // The CA's name goes into the certificate request, so that a client
    // picks the right certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.client_ca_file.c_str());
    // The context takes ownership of the list, so it is not freed here.
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
    // With a client CA set, a client that sends no certificate, or one that does not verify, fails
    // the handshake and never sees a greeting.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  impl_->listen_fd = fd;
  // Lets a fixed port be bound again soon after a Stop, while old connections still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) throw std::runtime_error("eventfd failed");
  {
    std::lock_guard lock(mu);
    // Undoes an earlier Stop; left set, it would cut every scripted delay to nothing.
    impl_->stopping = false;
  }
  // Started last, because the loop and the connection threads read ctx and both descriptors
  // without a lock.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

// Can be called again, or without a Start, since everything released is reset. It must not be
// called from on_command, which runs on a connection thread that this function joins. Domains,
// pending updates and queued messages are kept for a later Start.
void EppRegistry::Stop() {
  {
    std::lock_guard lock(mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (impl_->acceptor.joinable()) {
    // An eventfd takes writes of eight bytes, hence the uint64_t.
    const uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
    // With the acceptor gone no connection can be added, so the list can be walked below without
    // conn_mu.
    impl_->acceptor.join();
  }
  {
    // A read blocked in a connection's thread returns once its socket is
    // shut down; the thread closes the socket itself.
    std::lock_guard lock(impl_->conn_mu);
    for (auto& c : impl_->connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Joined without conn_mu, because each thread takes that lock on its way out and would otherwise
  // wait for it forever.
  for (auto& c : impl_->connections) {
    if (c.thread.joinable()) c.thread.join();
  }
  impl_->connections.clear();
  for (int* fd : {&impl_->listen_fd, &impl_->wake_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
  impl_->ctx = nullptr;
}

// Applies the update held for the domain and queues the poll message about it; false when none is
// pending. If the domain has been taken out of domains since, the message is still queued but
// on_change is not called.
bool EppRegistry::CompletePending(const std::string& domain) {
  const std::string name = dns::CanonicalName(domain);
  std::function<void(const std::string&, const EppDomainState&)> on_change_copy;
  EppDomainState state;
  {
    std::lock_guard lock(mu);
    auto p = impl_->pending.find(name);
    if (p == impl_->pending.end()) return false;
    auto d = domains.find(name);
    if (d != domains.end()) {
      apply(d->second, p->second.change);
      state = d->second;
      on_change_copy = on_change;
    }
    impl_->queue.push_back({.id = std::to_string(impl_->next_message++),
                            .domain = name,
                            .cl_trid = p->second.cl_trid,
                            .sv_trid = p->second.sv_trid,
                            .date = now()});
    // Comes after the message is built, which still reads the transaction ids through p.
    impl_->pending.erase(p);
  }
  if (on_change_copy) on_change_copy(name, state);
  return true;
}

// Returns copies, in the order recorded, which stay valid while the server goes on. An empty
// domain matches every command with the verb.
std::vector<EppCommand> EppRegistry::Commands(const std::string& verb,
                                              const std::string& domain) const {
  std::lock_guard lock(mu);
  std::vector<EppCommand> out;
  const std::string name = dns::CanonicalName(domain);
  for (const auto& c : commands) {
    if (c.verb == verb && (domain.empty() || c.domain == name)) out.push_back(c);
  }
  return out;
}

// Counts all commands recorded so far, not just new ones: after two polls, waiting for a count of
// 3 waits for one more. A count already reached returns true at once, and false means the time ran
// out.
bool EppRegistry::WaitFor(const std::string& verb, size_t count,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](const auto& c) {
             return c.verb == verb;
           })) >= count;
  });
}

int EppRegistry::sessions() const {
  std::lock_guard lock(mu);
  return impl_->logged_in;
}

}  // namespace keyferry::testing
