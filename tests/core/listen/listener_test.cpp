/*
 * Drives a NotifyListener over loopback sockets and checks its answers, log records, counters,
 * limits and use of ports; the last test drives RecordBudget alone, with times of its own. A
 * typical test starts the listener on a port the kernel picks, reads the address back and talks to
 * it through a Peer, which sends plain datagrams or framed messages. Zones supplies the trigger
 * that accepts or rejects a zone name and keeps the names asked about, so it is declared before
 * the listener that calls it.
 */
#include "core/listen/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "dns/knot.h"
#include "dns/name.h"
#include "dns/wire.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/notify_messages.h"

using namespace std::chrono_literals;

namespace keyferry::listen {
namespace {

using testing::NotifyMessage;
using Bytes = std::vector<uint8_t>;

// The listener and the client in the signing test both build their key from this text, so their
// signatures agree.
constexpr const char* kSecret = "c2TigvS7MEkajN4ea7HtsOuyNC7hsExcwT71XAO1ex==";

// The socket address of a numeric host:port.
sockaddr_storage SocketAddress(const std::string& address, socklen_t* len) {
  auto hp = dns::SplitHostPort(address);
  if (!hp) throw std::runtime_error(hp.error().message());
  // The storage has room for either family; len tells connect how much of it is in use.
  sockaddr_storage ss{};
  if (hp->host.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(hp->port);
    inet_pton(AF_INET6, hp->host.c_str(), &sa->sin6_addr);
    *len = sizeof(*sa);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(hp->port);
    inet_pton(AF_INET, hp->host.c_str(), &sa->sin_addr);
    *len = sizeof(*sa);
  }
  return ss;
}

// Gives the form in which the listener logs a source, with an IPv6 host in brackets, so that the
// tests can expect it in a record.
std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof(host));
    return dns::JoinHostPort(host, ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &sa->sin_addr, host, sizeof(host));
  return dns::JoinHostPort(host, ntohs(sa->sin_port));
}

Bytes Framed(const Bytes& msg) {
  // DNS over TCP puts the message length in front as two bytes, the high one first: 300 bytes are
  // 0x012C, sent as 1 and 44. The message may have at most 65535 bytes.
  Bytes out = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// A socket connected to the listener. Its receives give up after a long
// while, so that a listener that never answers fails the test instead of
// hanging it.
class Peer {
 public:
  Peer(int type, const std::string& address) {
    socklen_t len = 0;
    const sockaddr_storage ss = SocketAddress(address, &len);
    fd_ = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // A UDP socket is connected too: it then receives from the listener's address only, and the
    // kernel settles the local address that local() reports.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      throw std::runtime_error("connect " + address);
    }
  }
  ~Peer() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The peer's own address, as the listener sees it.
  std::string local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return AddressText(ss);
  }

  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program.
  void Send(const Bytes& data) const {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // For a connection the listener may have closed already.
  void TrySend(const Bytes& data) const {
    (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }

  // One datagram.
  std::optional<Bytes> Receive() const {
    // Large enough for any UDP payload, so no answer is cut off. A timeout gives nothing, whereas
    // an empty datagram would give an empty message.
    Bytes buf(65535);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // One framed message; nothing when the connection ends before it.
  std::optional<Bytes> ReceiveFramed() const {
    uint8_t prefix[2];
    if (!receiveAll(prefix, 2)) return std::nullopt;
    // Undoes Framed: the shift binds tighter than the or, so the bytes 1 and 44 give 300.
    Bytes msg(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
    if (!receiveAll(msg.data(), msg.size())) return std::nullopt;
    return msg;
  }

  // Whether the listener closed the connection (an end of stream or a
  // reset) rather than sending something or nothing for a long while.
  bool Closed() const {
    uint8_t byte;
    // A byte that arrives or a receive that times out both give false. A reset has to count as
    // closed because Linux sends one, not an orderly end, when a socket is closed with data still
    // unread.
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // TCP may hand over fewer bytes than asked for, so this goes on until all are there. It fails
  // when the stream ends midway, and succeeds without reading when the size is 0.
  bool receiveAll(uint8_t* data, size_t size) const {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

using keyferry::testing::LogCapture;

// The zones the listener's trigger knows, and those it was asked about.
class Zones {
 public:
  // The function returned keeps a pointer to this object, which therefore has to outlive the
  // listener. The lock is needed because the listener calls it while the test runs on. The match
  // is exact and in lower case: a notify for Example.com. arrives here as example.com.
  dns::NotifyTrigger Trigger() {
    return [this](std::string_view zone) {
      std::lock_guard lock(mu_);
      asked_.emplace_back(zone);
      return zone == "example.com.";
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Throws when the start fails, so a test gets a running listener or ends there. The tests of
// failing starts call Start themselves.
std::unique_ptr<NotifyListener> StartOn(std::vector<std::string> addresses, Zones& zones,
                                        Duration tcp_timeout = kDefaultTCPTimeout,
                                        std::vector<dns::TSIGKey> keys = {}) {
  Options opts;
  opts.addresses = std::move(addresses);
  opts.keys = std::move(keys);
  opts.trigger = zones.Trigger();
  opts.tcp_timeout = tcp_timeout;
  auto l = NotifyListener::Start(std::move(opts));
  if (!l) throw std::runtime_error(l.error().message());
  return std::move(*l);
}

// Throws on a missing or unreadable answer, which GoogleTest reports as a failure of the running
// test, so callers can use the message without a check.
dns::Message Decoded(const std::optional<Bytes>& answer) {
  if (!answer) throw std::runtime_error("no answer");
  auto m = dns::ParseMessage(*answer);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

TEST(NotifyListener, AnswersOverUDPAndTCPAndLogsEachVerdict) {
  LogCapture log;
  Zones zones;
  auto listener = StartOn({"127.0.0.1:0"}, zones);
  // Port 0 asks the kernel for a free port, and this is the address with the port it chose. UDP
  // and TCP are served on the same one, as both peers below use it.
  const std::string address = listener->addresses().at(0);

  Peer udp(SOCK_DGRAM, address);
  // Not judged, so neither answered nor logged: a runt and a response.
  udp.Send({1, 2, 3, 4, 5});
  Bytes response = NotifyMessage(1, "example.com.", dns::kTypeCDS);
  // The QR bit turns an otherwise valid NOTIFY into a response.
  knot_wire_set_qr(response.data());
  udp.Send(response);
  udp.Send(NotifyMessage(0x5150, "Example.com.", dns::kTypeCDS));
  const dns::Message a = Decoded(udp.Receive());  // the datagrams before it were handled first
  EXPECT_EQ(a.Id, 0x5150);
  EXPECT_TRUE(a.QR && a.AA);
  EXPECT_EQ(a.Rcode, KNOT_RCODE_NOERROR);
  ASSERT_EQ(a.Question.size(), 1u);
  // The answer repeats the question in the sender's spelling, while the trigger and the log get it
  // in lower case.
  EXPECT_EQ(a.Question[0].Name, "Example.com.");

  Peer tcp(SOCK_STREAM, address);
  tcp.Send(Framed(NotifyMessage(0x6160, "other.example.", dns::kTypeCDNSKEY)));
  const dns::Message b = Decoded(tcp.ReceiveFramed());
  EXPECT_EQ(b.Id, 0x6160);
  EXPECT_EQ(b.Rcode, KNOT_RCODE_REFUSED);

  // The two dropped are the runt and the response; the refused one is the TCP message, whose zone
  // the trigger does not know.
  const Stats s = listener->stats();
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(s.dropped, 2u);
  // The peers stay open past the stop, since their local addresses are needed for the expected
  // records.
  listener->Stop();
  EXPECT_EQ(zones.asked(), (std::vector<std::string>{"example.com.", "other.example."}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"NOTIFY accepted\" source=" + udp.local() +
                                 " transport=udp zone=example.com. type=CDS",
                             "level=WARN msg=\"NOTIFY refused\" source=" + tcp.local() +
                                 " transport=tcp zone=other.example. type=CDNSKEY rcode=REFUSED "
                                 "reason=\"zone not configured\""}));
}

bool HaveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // The port is left at 0, so a port in use cannot make this fail. Without IPv6 either the socket
  // or the bind fails, and the caller skips its test.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(NotifyListener, SignedNotifiesOverIPv6NameTheirKeyAndSourceInBrackets) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  LogCapture log;
  Zones zones;
  std::vector<dns::TSIGKey> keys;
  keys.push_back(*dns::TSIGKey::New("notify-key.", "hmac-sha256", kSecret));
  auto listener = StartOn({"[::1]:0"}, zones, kDefaultTCPTimeout, std::move(keys));
  EXPECT_TRUE(listener->addresses().at(0).starts_with("[::1]:"));

  // The listener's key was moved away with the vector, so the client makes an equal one from the
  // same data.
  const auto key = dns::TSIGKey::New("notify-key.", "hmac-sha256", kSecret);
  Peer udp(SOCK_DGRAM, listener->addresses().at(0));
  Bytes msg = NotifyMessage(7, "example.com.", dns::kTypeCDNSKEY);
  // Signing adds the signature to msg itself, which is then sent. The MAC is kept because the
  // signature of a DNS response also covers the MAC of its request, so the answer cannot be
  // verified without it.
  auto mac = key->Sign(msg);
  ASSERT_TRUE(mac);
  udp.Send(msg);
  const auto answer = udp.Receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(key->VerifyResponse(*answer, *mac));
  // With a key configured an unsigned notify is refused before the trigger is asked: the list of
  // zones below holds one entry, not two.
  udp.Send(NotifyMessage(8, "example.com.", dns::kTypeCDS));  // unsigned
  EXPECT_EQ(Decoded(udp.Receive()).Rcode, KNOT_RCODE_NOTAUTH);
  listener->Stop();

  EXPECT_EQ(zones.asked(), std::vector<std::string>{"example.com."});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"NOTIFY accepted\" source=" + udp.local() +
                                 " transport=udp zone=example.com. type=CDNSKEY key=notify-key.",
                             "level=WARN msg=\"NOTIFY refused\" source=" + udp.local() +
                                 " transport=udp zone=example.com. type=CDS rcode=NOTAUTH "
                                 "reason=\"TSIG required\""}));
  EXPECT_TRUE(udp.local().starts_with("[::1]:"));
}

// Messages framed across writes in any way, up to the most a connection
// may carry; then the listener closes it.
TEST(NotifyListener, ATCPConnectionCarriesSixteenMessagesThenCloses) {
  Zones zones;
  auto listener = StartOn({"127.0.0.1:0"}, zones);
  Peer tcp(SOCK_STREAM, listener->addresses().at(0));

  // The first split inside its length prefix and again inside the message.
  const Bytes first = Framed(NotifyMessage(100, "example.com.", dns::kTypeCDS));
  // The first byte is half of the length prefix. The next eight complete it and bring seven bytes
  // of the message; the last write brings the remainder.
  tcp.Send(Bytes(first.begin(), first.begin() + 1));
  tcp.Send(Bytes(first.begin() + 1, first.begin() + 9));
  tcp.Send(Bytes(first.begin() + 9, first.end()));
  EXPECT_EQ(Decoded(tcp.ReceiveFramed()).Id, 100);
  // Then the rest at once, two of them in one write.
  Bytes rest;
  // With a limit of sixteen the ids run from 101 to 115, fifteen messages, which together with id
  // 100 reach the limit exactly. They are joined into one write, so the listener has to tell them
  // apart by their prefixes.
  for (uint16_t id = 101; id < 100 + kMaxMessagesPerConnection; ++id) {
    const Bytes m = Framed(NotifyMessage(id, "example.com.", dns::kTypeCDS));
    rest.insert(rest.end(), m.begin(), m.end());
  }
  tcp.Send(rest);
  // The answers are expected in the order of the messages, so each id has to match at its turn.
  for (uint16_t id = 101; id < 100 + kMaxMessagesPerConnection; ++id) {
    const dns::Message m = Decoded(tcp.ReceiveFramed());
    EXPECT_EQ(m.Id, id);
    EXPECT_EQ(m.Rcode, KNOT_RCODE_NOERROR);
  }
  // One more goes unread.
  tcp.TrySend(Framed(NotifyMessage(999, "example.com.", dns::kTypeCDS)));
  EXPECT_TRUE(tcp.Closed());
  EXPECT_EQ(listener->stats().accepted, kMaxMessagesPerConnection);
}

TEST(NotifyListener, AConnectionWithoutAWholeMessageInTimeIsClosed) {
  Zones zones;
  auto listener = StartOn({"127.0.0.1:0"}, zones, 200ms);
  const Bytes framed = Framed(NotifyMessage(1, "example.com.", dns::kTypeCDS));
  const std::pair<std::string, size_t> sent[] = {
      {"nothing", 0}, {"half a prefix", 1}, {"all but the last byte", framed.size() - 1}};
  // Each length gets a connection of its own. The listener's 200ms are far below the 30 seconds a
  // Peer waits, so Closed sees the listener's close and not its own timeout.
  for (const auto& [what, n] : sent) {
    SCOPED_TRACE(what);
    Peer tcp(SOCK_STREAM, listener->addresses().at(0));
    if (n > 0) tcp.Send(Bytes(framed.begin(), framed.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_TRUE(tcp.Closed());
  }
  const Stats s = listener->stats();
  // A message that never became whole counts nowhere, not even as dropped.
  EXPECT_EQ(s.accepted + s.refused + s.dropped, 0u);
}

TEST(NotifyListener, ConnectionsBeyondTheLimitAreClosedUnread) {
  Zones zones;
  auto listener = StartOn({"127.0.0.1:0"}, zones);
  const std::string address = listener->addresses().at(0);
  // A Peer can be neither copied nor moved, so the vector holds pointers. They keep the
  // connections open, and their places taken, until the test ends.
  std::vector<std::unique_ptr<Peer>> open;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    open.push_back(std::make_unique<Peer>(SOCK_STREAM, address));
  }
  // Connections are accepted in their order, so the limit is reached when
  // this one comes: it is closed without its message being read.
  Peer extra(SOCK_STREAM, address);
  extra.Send(Framed(NotifyMessage(33, "example.com.", dns::kTypeCDS)));
  EXPECT_TRUE(extra.Closed());
  // The others are still served.
  open.front()->Send(Framed(NotifyMessage(1, "example.com.", dns::kTypeCDS)));
  EXPECT_EQ(Decoded(open.front()->ReceiveFramed()).Id, 1);
  // The last connection within the limit is served like the first, so the limit turns away only
  // the one beyond it.
  open.back()->Send(Framed(NotifyMessage(32, "example.com.", dns::kTypeCDS)));
  EXPECT_EQ(Decoded(open.back()->ReceiveFramed()).Id, 32);
  EXPECT_EQ(listener->stats().accepted, 2u);
  // Stop closes them all.
  listener->Stop();
  for (const auto& p : open) EXPECT_TRUE(p->Closed());
}

// Many more notifications than the log takes in a second: every one is
// answered and triggers its zone, and every one is either logged or counted
// in a "suppressed" record, whatever the pace.
TEST(NotifyListener, AFloodOfUDPNotifiesIsAnsweredAndLoggedOrCounted) {
  LogCapture log;
  Zones zones;
  auto listener = StartOn({"127.0.0.1:0"}, zones);
  Peer udp(SOCK_DGRAM, listener->addresses().at(0));
  constexpr uint16_t kCount = 1000;
  constexpr uint16_t kWindow = 32;  // in flight at once, well within the socket's buffer
  std::set<uint16_t> answered;
  uint16_t sent = 0;
  while (answered.size() < kCount) {
    // Sent minus answered is the number in flight. It is kept within the window because a datagram
    // that finds a full buffer is lost and nobody sends it again: its answer would be missing and
    // Receive would run into its timeout.
    while (sent < kCount && sent - answered.size() < kWindow) {
      udp.Send(NotifyMessage(sent++, "example.com.", dns::kTypeCDS));
    }
    const dns::Message m = Decoded(udp.Receive());
    EXPECT_EQ(m.Rcode, KNOT_RCODE_NOERROR);
    // The set measures the progress of the outer loop as well, so an answer that came twice must
    // not count twice.
    EXPECT_TRUE(answered.insert(m.Id).second) << "answered twice: " << m.Id;
  }
  listener->Stop();  // logs what the last second still counted
  EXPECT_EQ(listener->stats().accepted, kCount);
  EXPECT_EQ(zones.asked().size(), kCount);

  uint64_t logged = 0, counted = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("msg=\"NOTIFY accepted\"") != std::string::npos) {
      ++logged;
    } else if (const auto at = l.find("msg=\"NOTIFY records suppressed\" count=");
               at != std::string::npos) {
      EXPECT_TRUE(l.starts_with("level=WARN ")) << l;
      // The offset of 6 skips "count=", and stoull stops at the first character that is not a
      // digit.
      const uint64_t n = std::stoull(l.substr(l.find("count=") + 6));
      EXPECT_GT(n, 0u);
      counted += n;
    } else {
      ADD_FAILURE() << "unexpected record: " << l;
    }
  }
  // How the records divide depends on the speed of the run, so the sum is what counts: 100 logged
  // and 900 counted is as good as 1000 logged.
  EXPECT_EQ(logged + counted, kCount);
  EXPECT_LE(logged, kCount);
}

TEST(NotifyListener, StopReleasesThePortsAndMayBeRepeated) {
  Zones zones;
  auto first = StartOn({"127.0.0.1:0"}, zones);
  const std::string address = first->addresses().at(0);
  first->Stop();
  first->Stop();
  // The address now names a real port, so this start succeeds only if the first listener has given
  // it up for both UDP and TCP.
  auto second = StartOn({address}, zones);
  EXPECT_EQ(second->addresses(), std::vector<std::string>{address});
  Peer tcp(SOCK_STREAM, address);
  tcp.Send(Framed(NotifyMessage(9, "example.com.", dns::kTypeCDS)));
  EXPECT_EQ(Decoded(tcp.ReceiveFramed()).Id, 9);
}

// A socket of the type bound to a port the kernel picks on 127.0.0.1.
class Holder {
 public:
  explicit Holder(int type, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t len = sizeof(sa);
    // The chain ends at the first failure, which ok() reports without throwing, because one test
    // uses a Holder to ask whether a port is free. Only a stream socket also listens. getsockname
    // replaces a port of 0 with the one the kernel chose.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 1) == 0) &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    port_ = ntohs(sa.sin_port);
  }
  ~Holder() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

TEST(NotifyListener, BindFailuresNameTheTransportAndAddress) {
  Zones zones;
  // Both holders keep their ports until the test ends, so a listener started on either has to
  // fail.
  const Holder udp_taken(SOCK_DGRAM);
  const Holder tcp_taken(SOCK_STREAM);
  ASSERT_TRUE(udp_taken.ok() && tcp_taken.ok());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"localhost:5300"}, "listen udp localhost:5300: invalid address"},
      {{"127.0.0.1"}, "listen udp: address 127.0.0.1: missing port"},
      {{"192.0.2.1:5300"}, "listen udp 192.0.2.1:5300: cannot assign requested address"},
      {{udp_taken.address()}, "listen udp " + udp_taken.address() + ": address already in use"},
      // The UDP socket bound first on the same port goes too.
      {{"127.0.0.1:0", tcp_taken.address()},
       "listen tcp " + tcp_taken.address() + ": address already in use"},
  };
  for (const auto& [addresses, want] : cases) {
    Options opts;
    opts.addresses = addresses;
    opts.trigger = zones.Trigger();
    auto l = NotifyListener::Start(std::move(opts));
    ASSERT_FALSE(l) << want;
    EXPECT_EQ(l.error().message(), want);
  }
  // Nothing stayed bound by the failed start.
  EXPECT_TRUE(Holder(SOCK_DGRAM, tcp_taken.port()).ok());
}

TEST(RecordBudget, SpendsItsCountEachSecondAndCountsTheRest) {
  RecordBudget budget(3);
  // The budget takes the time as an argument, so whole seconds pass here without any sleep.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The take at 0ms opens a second that ends at 1000ms: three pass, those at 30ms and 999ms are
  // counted. 1000ms already belongs to the next second, where the second take at 1999ms is one too
  // many. 2000ms opens the third, so three are suppressed in all.
  const std::pair<Duration, bool> takes[] = {
      {0ms, true},    {10ms, true},   {20ms, true},   {30ms, false},   {999ms, false},
      {1000ms, true}, {1500ms, true}, {1999ms, true}, {1999ms, false}, {2000ms, true},
  };
  for (const auto& [at, want] : takes) {
    EXPECT_EQ(budget.Take(t0 + at), want) << FormatDuration(at);
  }
  // Reading the count also resets it, so the same records cannot be reported twice.
  EXPECT_EQ(budget.TakeSuppressed(), 3u);
  EXPECT_EQ(budget.TakeSuppressed(), 0u);
  // A second starts at the first record after the last one ended.
  EXPECT_EQ(budget.window_end(), t0 + 3000ms);
  // Nothing came between 3000ms and 5500ms, so the new second runs from 5500ms to 6500ms and does
  // not end at the even 6000ms.
  EXPECT_TRUE(budget.Take(t0 + 5500ms));
  EXPECT_EQ(budget.window_end(), t0 + 6500ms);
}

}  // namespace
}  // namespace keyferry::listen
