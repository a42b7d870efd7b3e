/*
 * Runs a scripted DNS server on the loopback address, over UDP and TCP on one port, and builds the
 * messages it sends. Each message that arrives is decoded, appended to a query log, then given to
 * the handler, whose reply is written back to the same peer. One thread serves UDP, one accepts
 * TCP, and each TCP connection gets its own thread; the log, the problem list and the connection
 * list are shared under one mutex. A handler usually builds its reply from the received query,
 * adds records given as zone text, turns it into bytes, and signs those bytes last if TSIG is
 * wanted.
 */
#include "support/dns_server.h"

extern "C" {
#include <libdnssec/binary.h>
#include <libdnssec/tsig.h>
#include <libknot/libknot.h>
#include <libzscanner/scanner.h>
}

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

namespace keyferry::testing {

WireRecord ParseRecordText(std::string_view text) {
  auto scanner = std::make_unique<zs_scanner_t>();
  if (zs_init(scanner.get(), ".", KNOT_CLASS_IN, 3600) != 0) {
    throw std::runtime_error("zone scanner initialisation failed");
  }
  // The scanner finishes a record at the end of its line, hence the added newline. The string is a
  // named variable because the scanner reads from its buffer throughout the loop.
  const std::string input = std::string(text) + "\n";
  WireRecord out;
  bool found = false;
  if (zs_set_input_string(scanner.get(), input.data(), input.size()) == 0) {
    while (zs_parse_record(scanner.get()) == 0) {
      if (scanner->state == ZS_STATE_DATA) {
        out.owner.assign(scanner->r_owner, scanner->r_owner + scanner->r_owner_length);
        out.type = scanner->r_type;
        out.rclass = scanner->r_class;
        out.ttl = scanner->r_ttl;
        out.rdata.assign(scanner->r_data, scanner->r_data + scanner->r_data_length);
        found = true;
        break;
      }
      if (scanner->state == ZS_STATE_EOF || scanner->state == ZS_STATE_ERROR) break;
    }
  }
  // Both values are copied out before the scanner is torn down, as the exception below still needs
  // them.
  const int code = scanner->error.code;
  const bool error = scanner->state == ZS_STATE_ERROR;
  zs_deinit(scanner.get());
  if (!found || error) {
    throw std::runtime_error("not a record: " + std::string(text) + " (" + zs_strerror(code) + ")");
  }
  return out;
}

// Returns false for a message that is too short, too long or does not parse, and *q then holds
// only default values, because the fields are filled after the parse has succeeded.
bool DecodeQuery(const std::vector<uint8_t>& wire, bool tcp, ReceivedQuery* q) {
  *q = ReceivedQuery{};
  // The upper bound also keeps the cast to uint16_t below from cutting off the size.
  if (wire.size() < KNOT_WIRE_HEADER_SIZE || wire.size() > KNOT_WIRE_MAX_PKTSIZE) return false;
  // The packet object works directly on the buffer it is given, so it gets a copy and the caller's
  // bytes stay as received.
  std::vector<uint8_t> buf = wire;
  knot_pkt_t* pkt = knot_pkt_new(buf.data(), static_cast<uint16_t>(buf.size()), nullptr);
  if (pkt == nullptr) return false;
  // These flags leave the records uncanonicalised and the wire untouched, so a TSIG record is not
  // taken off as it is in ParseForTSIG.
  const int ret = knot_pkt_parse(pkt, KNOT_PF_NOCANON | KNOT_PF_KEEPWIRE);
  if (ret != KNOT_EOK) {
    knot_pkt_free(pkt);
    return false;
  }
  // The header is read from the received bytes, so arcount still includes any OPT and TSIG
  // records.
  const uint8_t* w = wire.data();
  q->tcp = tcp;
  q->wire = wire;
  q->id = knot_wire_get_id(w);
  q->opcode = knot_wire_get_opcode(w);
  q->qr = knot_wire_get_qr(w);
  q->aa = knot_wire_get_aa(w);
  q->tc = knot_wire_get_tc(w);
  q->rd = knot_wire_get_rd(w);
  q->ra = knot_wire_get_ra(w);
  q->z = knot_wire_get_z(w);
  q->ad = knot_wire_get_ad(w);
  q->cd = knot_wire_get_cd(w);
  q->rcode = knot_wire_get_rcode(w);
  q->qdcount = knot_wire_get_qdcount(w);
  q->ancount = knot_wire_get_ancount(w);
  q->nscount = knot_wire_get_nscount(w);
  q->arcount = knot_wire_get_arcount(w);
  if (q->qdcount > 0 && pkt->qname_size > 0) {
    const uint8_t* qn = knot_pkt_wire_qname(pkt);
    q->qname_wire.assign(qn, qn + pkt->qname_size);
    char text[KNOT_DNAME_TXT_MAXLEN + 1];
    if (knot_dname_to_str(text, qn, sizeof(text)) != nullptr) q->qname = text;
    q->qtype = knot_pkt_qtype(pkt);
    q->qclass = knot_pkt_qclass(pkt);
  }
  if (pkt->opt_rr != nullptr) {
    q->has_edns = true;
    q->udp_size = knot_edns_get_payload(pkt->opt_rr);
    q->edns_version = knot_edns_get_version(pkt->opt_rr);
    q->edns_ext_rcode = knot_edns_get_ext_rcode(pkt->opt_rr);
    q->do_bit = knot_edns_do(pkt->opt_rr);
    // In the OPT TTL the low 16 bits are the flags, with DO on top. A TTL of 0x00008001 therefore
    // gives do_bit true and a value of 1 here.
    q->edns_flags_other = static_cast<uint16_t>(pkt->opt_rr->ttl & 0x7fff);
    q->edns_rdata_length = pkt->opt_rr->rrs.count > 0 ? pkt->opt_rr->rrs.rdata->len : 0;
  }
  knot_pkt_free(pkt);
  return true;
}

// Copies what a reply echoes: ID, opcode, RD and the question. An OPT record is planned only if
// the query had one, with the same DO bit.
Response::Response(const ReceivedQuery& q)
    : id_(q.id),
      opcode_(q.opcode),
      rd_(q.rd),
      qname_(q.qname_wire),
      qtype_(q.qtype),
      qclass_(q.qclass),
      edns_(q.has_edns),
      do_bit_(q.do_bit) {
  // A query whose name could not be taken gets a reply without a question section, even if its
  // qdcount was not zero.
  question_ = q.qdcount > 0 && !qname_.empty();
}

Response& Response::Id(uint16_t id) {
  id_ = id;
  return *this;
}
// Takes an extended code of up to 12 bits. Wire puts the low four in the header and the rest in
// the OPT record, so a code above 15 needs EDNS to arrive whole.
Response& Response::Rcode(uint16_t rcode) {
  rcode_ = rcode;
  return *this;
}
Response& Response::AD(bool on) {
  ad_ = on;
  return *this;
}
Response& Response::TC(bool on) {
  tc_ = on;
  return *this;
}
Response& Response::AA(bool on) {
  aa_ = on;
  return *this;
}
Response& Response::RA(bool on) {
  ra_ = on;
  return *this;
}
// This also drops the DO bit and the upper part of the rcode, which travel in the OPT record.
Response& Response::WithoutEDNS() {
  edns_ = false;
  return *this;
}
Response& Response::WithoutQuestion() {
  question_ = false;
  return *this;
}
// The text is parsed at once, so a bad record throws here and not later in Wire.
Response& Response::Answer(std::string_view t) {
  sections_[0].push_back(ParseRecordText(t));
  return *this;
}
Response& Response::Authority(std::string_view t) {
  sections_[1].push_back(ParseRecordText(t));
  return *this;
}
Response& Response::Additional(std::string_view t) {
  sections_[2].push_back(ParseRecordText(t));
  return *this;
}
// Takes a ready-made record without any check, which allows owner or rdata bytes that zone text
// could not express.
Response& Response::Answer(WireRecord r) {
  sections_[0].push_back(std::move(r));
  return *this;
}

namespace {

// Writes in network byte order, high byte first: 300 becomes 01 2c.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

}  // namespace

// Serialises header, question, the three sections and finally OPT. It changes no state, so it can
// be called again after further setters.
std::vector<uint8_t> Response::Wire() const {
  std::vector<uint8_t> out;
  Put16(out, id_);
  // The top bit marks a response and is always set. Opcode 0 with AA and RD gives 0x85.
  out.push_back(static_cast<uint8_t>(0x80 | ((opcode_ & 0xf) << 3) | (aa_ ? 4 : 0) | (tc_ ? 2 : 0) |
                                     (rd_ ? 1 : 0)));
  // Z and CD stay zero. RA and AD with rcode 3 give 0xa3.
  out.push_back(static_cast<uint8_t>((ra_ ? 0x80 : 0) | (ad_ ? 0x20 : 0) | (rcode_ & 0xf)));
  Put16(out, question_ ? 1 : 0);
  Put16(out, static_cast<uint16_t>(sections_[0].size()));
  Put16(out, static_cast<uint16_t>(sections_[1].size()));
  // The OPT record is written separately from sections_, so it has to be added to the count here.
  Put16(out, static_cast<uint16_t>(sections_[2].size() + (edns_ ? 1 : 0)));
  if (question_) {
    out.insert(out.end(), qname_.begin(), qname_.end());
    Put16(out, qtype_);
    Put16(out, qclass_);
  }
  for (const auto& section : sections_) {
    for (const auto& r : section) {
      // Owner names are written out in full; no compression pointers are used.
      out.insert(out.end(), r.owner.begin(), r.owner.end());
      Put16(out, r.type);
      Put16(out, r.rclass);
      Put32(out, r.ttl);
      Put16(out, static_cast<uint16_t>(r.rdata.size()));
      out.insert(out.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  if (edns_) {
    // OPT reuses the ordinary record layout: a root owner, the UDP payload size in the class
    // field, and flags in the TTL.
    out.push_back(0);
    Put16(out, KNOT_RRTYPE_OPT);
    Put16(out, 4096);
    // Rcode 16 gives 16 >> 4 = 1, so the TTL is 0x01000000, or 0x01008000 with DO, while the
    // header carries 0.
    Put32(out, (uint32_t{static_cast<uint8_t>(rcode_ >> 4)} << 24) | (do_bit_ ? 0x8000u : 0u));
    Put16(out, 0);
  }
  return out;
}

DNSServer::DNSServer(Handler handler) : handler_(std::move(handler)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::runtime_error("eventfd failed");
  // The UDP socket picks a free port; TCP must get the same one.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The UDP bind asks for port 0, and getsockname writes the port the kernel chose back into
    // addr, which the TCP bind then reuses. If TCP cannot have that port, the whole pair is given
    // up.
    if (u >= 0 && t >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(u, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::bind(t, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(t, 64) == 0) {
      udp_ = u;
      tcp_ = t;
      port_ = ntohs(addr.sin_port);
      break;
    }
    if (u >= 0) ::close(u);
    if (t >= 0) ::close(t);
  }
  // The destructor does not run when a constructor throws, so the event descriptor has to be
  // closed by hand.
  if (port_ == 0) {
    ::close(stop_fd_);
    throw std::runtime_error("no free loopback port for the test DNS server");
  }
  // The threads start last because they use the sockets and the stop descriptor straight away.
  udp_thread_ = std::thread([this] { ServeUDP(); });
  tcp_thread_ = std::thread([this] { ServeTCP(); });
}

DNSServer::~DNSServer() { Stop(); }

std::string DNSServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedQuery> DNSServer::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

size_t DNSServer::QueryCount() const {
  std::lock_guard lock(mu_);
  return queries_.size();
}

size_t DNSServer::TCPConnections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Returns at once if n queries are already logged. A query is logged before its handler runs, so
// true does not mean that a reply has been sent.
bool DNSServer::WaitForQueries(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return received_.wait_for(lock, limit, [&] { return queries_.size() >= n; });
}

std::vector<std::string> DNSServer::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// Takes mu_ itself, so the caller must not hold it.
void DNSServer::Problem(std::string what) {
  std::cerr << "test DNS server: " << what << "\n";
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(what));
}

// Only the first call does the work; a later or concurrent one returns immediately. A handler must
// not call this, since it would be joining its own thread.
void DNSServer::Stop() {
  if (stopped_.exchange(true)) return;
  const uint64_t one = 1;
  // The event is never read back, so the descriptor stays readable and wakes every thread that
  // polls it, now or later.
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof(one));
  if (udp_thread_.joinable()) udp_thread_.join();
  if (tcp_thread_.joinable()) tcp_thread_.join();
  std::vector<std::thread> conns;
  {
    // The accepting thread has ended by now, so no connection can be added after the swap. The
    // joins happen outside the lock because connection threads take mu_ to log queries and
    // problems.
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(udp_);
  ::close(tcp_);
  ::close(stop_fd_);
}

// Logs the query before calling the handler, so waiting tests see it even if the handler throws.
// The handler runs without mu_ held and may be entered by the UDP thread and several connection
// threads at once, so it must guard its own state.
Reply DNSServer::Handle(ReceivedQuery q) {
  {
    std::lock_guard lock(mu_);
    queries_.push_back(q);
  }
  received_.notify_all();
  try {
    return handler_(q);
  } catch (const std::exception& e) {
    Problem(std::string("handler failed: ") + e.what());
    return Reply::Silence();
  }
}

namespace {

// Waits for the descriptor or the stop event; false once stopped.
bool WaitFor(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop event is looked at first, so a steady flow of traffic cannot delay shutdown.
    if (fds[1].revents != 0) return false;
    // A hang-up or error also counts as ready; the caller's next read or write then reports it.
    if (fds[0].revents != 0) return true;
  }
}

bool SendAll(int fd, const uint8_t* p, size_t n, int stop_fd) {
  while (n > 0) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    // The sockets are non-blocking, so a full send buffer means waiting for room, which the stop
    // event can interrupt.
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, stop_fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads exactly n bytes; false at end of stream, error or stop.
bool RecvAll(int fd, uint8_t* p, size_t n, int stop_fd) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLIN, stop_fd)) return false;
      continue;
    }
    // End of stream arrives here as r == 0, so a message cut short counts as a failure.
    return false;
  }
  return true;
}

}  // namespace

void DNSServer::ServeUDP() {
  // Larger than any UDP payload, so a datagram is never truncated.
  std::vector<uint8_t> buf(65536);
  while (WaitFor(udp_, POLLIN, stop_fd_)) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    const ssize_t n =
        ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) continue;
    ReceivedQuery q;
    if (!DecodeQuery(std::vector<uint8_t>(buf.begin(), buf.begin() + n), false, &q)) {
      Problem("undecodable UDP query");
      continue;
    }
    if (peer.ss_family == AF_INET) {
      q.peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    // The handler runs on this thread, so a slow one holds up all later UDP queries.
    const Reply reply = Handle(std::move(q));
    // Each message goes out as its own datagram. An empty list sends nothing, and the client sees
    // a timeout.
    for (const auto& m : reply.messages) {
      ::sendto(udp_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  }
}

void DNSServer::ServeTCP() {
  while (WaitFor(tcp_, POLLIN, stop_fd_)) {
    const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    // The count and the thread list change under one lock. Finished threads stay in the list until
    // Stop joins them.
    std::lock_guard lock(mu_);
    ++accepted_;
    conns_.emplace_back([this, c] { ServeConnection(c); });
  }
}

// Serves queries one after another on a connection until the peer closes, a message fails to
// decode, a send fails, the reply asks to close, or the server stops. Every way out of the loop
// leads to the close at the end.
void DNSServer::ServeConnection(int fd) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  uint16_t peer_port = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
      peer.ss_family == AF_INET) {
    peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  }
  for (;;) {
    uint8_t prefix[2];
    if (!RecvAll(fd, prefix, 2, stop_fd_)) break;
    // The length prefix is big-endian: 01 2c means 300 bytes. A length of zero reads nothing and
    // then fails to decode.
    std::vector<uint8_t> msg(static_cast<size_t>((prefix[0] << 8) | prefix[1]));
    if (!RecvAll(fd, msg.data(), msg.size(), stop_fd_)) break;
    ReceivedQuery q;
    if (!DecodeQuery(msg, true, &q)) {
      Problem("undecodable TCP query");
      break;
    }
    q.peer_port = peer_port;
    const Reply reply = Handle(std::move(q));
    if (reply.messages.empty()) {
      if (reply.close) break;
      // Silence: hold the connection until the client gives up or we stop.
      uint8_t sink[512];
      // Whatever the client still sends is read and dropped, so further queries on this connection
      // are not logged.
      while (WaitFor(fd, POLLIN, stop_fd_)) {
        const ssize_t r = ::recv(fd, sink, sizeof(sink), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
      break;
    }
    bool ok = true;
    for (const auto& m : reply.messages) {
      // With raw_tcp the bytes go out exactly as given, so the handler supplies any length prefix
      // itself.
      if (!reply.raw_tcp) {
        const uint8_t len[2] = {static_cast<uint8_t>(m.size() >> 8),
                                static_cast<uint8_t>(m.size())};
        // Once a send has failed, ok stays false and the remaining sends are skipped.
        ok = ok && SendAll(fd, len, 2, stop_fd_);
      }
      ok = ok && SendAll(fd, m.data(), m.size(), stop_fd_);
    }
    if (!ok || reply.close) break;
  }
  ::close(fd);
}

}  // namespace keyferry::testing

namespace keyferry::testing {

namespace {

// Keeps the packet together with the bytes it points into. The destructor body frees the packet
// before buf goes away. It is passed by pointer, as a copy would free the same packet twice.
struct ParsedPkt {
  std::vector<uint8_t> buf;
  knot_pkt_t* pkt = nullptr;
  ~ParsedPkt() { knot_pkt_free(pkt); }
};

// Parses a copy of the message the way a TSIG check needs it: the TSIG
// record taken off the wire and kept in tsig_rr.
bool ParseForTSIG(const std::vector<uint8_t>& wire, ParsedPkt* p) {
  if (wire.size() < KNOT_WIRE_HEADER_SIZE || wire.size() > KNOT_WIRE_MAX_PKTSIZE) return false;
  p->buf = wire;
  p->pkt = knot_pkt_new(p->buf.data(), static_cast<uint16_t>(p->buf.size()), nullptr);
  // Without the flags used in DecodeQuery, the parser strips the TSIG record. If this fails, the
  // packet is still freed by its owner.
  return p->pkt != nullptr && knot_pkt_parse(p->pkt, 0) == KNOT_EOK;
}

std::string DnameText(const knot_dname_t* d) {
  char text[KNOT_DNAME_TXT_MAXLEN + 1];
  return knot_dname_to_str(text, d, sizeof(text)) != nullptr ? text : "";
}

// Ties the libknot key to a scope, so it is released on every return. A key that libknot rejects
// throws.
struct Key {
  knot_tsig_key_t k{};
  explicit Key(const TSIGKey& key) {
    if (knot_tsig_key_init(&k, key.algorithm.c_str(), key.name.c_str(), key.secret.c_str()) !=
        KNOT_EOK) {
      throw std::runtime_error("bad test TSIG key " + key.name);
    }
  }
  ~Key() { knot_tsig_key_deinit(&k); }
};

}  // namespace

// Returns nothing both for a message that does not parse and for one without a TSIG record. The
// signature is only read here, not checked.
std::optional<ReceivedTSIG> FindTSIG(const std::vector<uint8_t>& wire) {
  ParsedPkt p;
  if (!ParseForTSIG(wire, &p) || p.pkt->tsig_rr == nullptr) return std::nullopt;
  const knot_rrset_t* t = p.pkt->tsig_rr;
  ReceivedTSIG out;
  out.key_name = DnameText(t->owner);
  out.algorithm = DnameText(knot_tsig_rdata_alg_name(t));
  out.rclass = t->rclass;
  out.ttl = t->ttl;
  out.time_signed = knot_tsig_rdata_time_signed(t);
  out.fudge = knot_tsig_rdata_fudge(t);
  const uint8_t* mac = knot_tsig_rdata_mac(t);
  // The MAC is copied because the pointer leads into the packet, which is freed on return.
  out.mac.assign(mac, mac + knot_tsig_rdata_mac_length(t));
  out.original_id = knot_tsig_rdata_orig_id(t);
  out.error = knot_tsig_rdata_error(t);
  out.other_length = knot_tsig_rdata_other_data_length(t);
  // libknot refuses a TSIG record anywhere but last; it took it off the
  // wire, so the rest of the message ends where the TSIG began.
  out.last_record = p.pkt->tsig_wire.pos != nullptr &&
                    p.pkt->tsig_wire.pos + p.pkt->tsig_wire.len == p.buf.data() + p.buf.size();
  return out;
}

// An empty string means the signature holds; otherwise the text gives the reason.
std::string VerifyQueryTSIG(const std::vector<uint8_t>& wire, const TSIGKey& key) {
  ParsedPkt p;
  if (!ParseForTSIG(wire, &p)) return "message does not parse";
  if (p.pkt->tsig_rr == nullptr) return "message is not signed";
  const Key k(key);
  // The check runs over the packet's wire, from which parsing has already removed the TSIG record,
  // and not over the bytes passed in.
  const int rc = knot_tsig_server_check(p.pkt->tsig_rr, p.pkt->wire, p.pkt->size, &k.k);
  return rc == KNOT_EOK ? "" : knot_strerror(rc);
}

// Appends a TSIG record to a finished response and returns the result. The query must be signed,
// because its MAC is part of what gets signed. Any later change to the covered bytes invalidates
// the signature.
std::vector<uint8_t> SignResponse(std::vector<uint8_t> response, const ReceivedQuery& query,
                                  const TSIGKey& key, std::optional<uint64_t> time_signed,
                                  uint16_t error) {
  ParsedPkt p;
  if (!ParseForTSIG(query.wire, &p) || p.pkt->tsig_rr == nullptr) {
    throw std::runtime_error("SignResponse: the query is not signed");
  }
  if (response.size() < KNOT_WIRE_HEADER_SIZE)
    throw std::runtime_error("SignResponse: short response");
  const uint8_t* request_mac = knot_tsig_rdata_mac(p.pkt->tsig_rr);
  const size_t request_mac_len = knot_tsig_rdata_mac_length(p.pkt->tsig_rr);

  // Built here by hand (RFC 8945 section 4.3) so that any time and error can
  // be signed: the request MAC, the message, then the TSIG variables.
  auto name_wire = [](const std::string& text) {
    uint8_t buf[KNOT_DNAME_MAXLEN];
    if (knot_dname_from_str(buf, text.c_str(), sizeof(buf)) == nullptr) {
      throw std::runtime_error("SignResponse: bad name " + text);
    }
    return std::vector<uint8_t>(buf, buf + knot_dname_size(buf));
  };
  const std::vector<uint8_t> owner = name_wire(key.name);
  // Adds the final dot if it is missing, so "hmac-sha256" becomes "hmac-sha256.". The algorithm
  // text must not be empty, since its last character is read.
  const std::vector<uint8_t> alg =
      name_wire(key.algorithm.back() == '.' ? key.algorithm : key.algorithm + ".");
  auto lower = [](std::vector<uint8_t> n) {
    knot_dname_to_lower(n.data());
    return n;
  };
  const uint64_t when = time_signed ? *time_signed : static_cast<uint64_t>(std::time(nullptr));
  std::vector<uint8_t> timers;
  // The time is a 48-bit field, written as 16 high and 32 low bits: 4294967298 becomes 00 01 00 00
  // 00 02. The same bytes go into the digest and the record, so the two cannot differ.
  Put16(timers, static_cast<uint16_t>(when >> 32));
  Put32(timers, static_cast<uint32_t>(when));
  Put16(timers, 300);  // fudge

  std::vector<uint8_t> covered;
  Put16(covered, static_cast<uint16_t>(request_mac_len));
  covered.insert(covered.end(), request_mac, request_mac + request_mac_len);
  // The response goes in before its additional count is raised, because the digest covers the
  // message as it was without the TSIG record.
  covered.insert(covered.end(), response.begin(), response.end());
  // The digest needs lower-case names, while the record below keeps the case given in the key.
  const auto owner_lc = lower(owner), alg_lc = lower(alg);
  covered.insert(covered.end(), owner_lc.begin(), owner_lc.end());
  // Class and TTL must equal those written into the record below, or the receiver computes another
  // MAC.
  Put16(covered, KNOT_CLASS_ANY);
  Put32(covered, 0);
  covered.insert(covered.end(), alg_lc.begin(), alg_lc.end());
  covered.insert(covered.end(), timers.begin(), timers.end());
  Put16(covered, error);
  Put16(covered, 0);  // other length

  const dnssec_tsig_algorithm_t a = dnssec_tsig_algorithm_from_name(key.algorithm.c_str());
  dnssec_binary_t b64 = {key.secret.size(),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(key.secret.data()))};
  dnssec_binary_t secret = {};
  if (a == DNSSEC_TSIG_UNKNOWN || dnssec_binary_from_base64(&b64, &secret) != 0) {
    throw std::runtime_error("SignResponse: bad key " + key.name);
  }
  dnssec_tsig_ctx_t* ctx = nullptr;
  const int rc = dnssec_tsig_new(&ctx, a, &secret);
  // Freed before rc is tested, so the decoded secret is released on failure too.
  dnssec_binary_free(&secret);
  if (rc != 0) throw std::runtime_error("SignResponse: dnssec_tsig_new failed");
  const dnssec_binary_t data = {covered.size(), covered.data()};
  dnssec_tsig_add(ctx, &data);
  std::vector<uint8_t> mac(dnssec_tsig_size(ctx));
  dnssec_tsig_write(ctx, mac.data());
  dnssec_tsig_free(ctx);

  std::vector<uint8_t> rdata = alg;
  rdata.insert(rdata.end(), timers.begin(), timers.end());
  Put16(rdata, static_cast<uint16_t>(mac.size()));
  rdata.insert(rdata.end(), mac.begin(), mac.end());
  // Taken from the response's own header, so an ID changed before signing shows up here as well.
  Put16(rdata, knot_wire_get_id(response.data()));  // original ID
  Put16(rdata, error);
  Put16(rdata, 0);  // other length
  // Appended after everything else, OPT included, because TSIG has to be the last record.
  response.insert(response.end(), owner.begin(), owner.end());
  Put16(response, KNOT_RRTYPE_TSIG);
  Put16(response, KNOT_CLASS_ANY);
  Put32(response, 0);
  Put16(response, static_cast<uint16_t>(rdata.size()));
  response.insert(response.end(), rdata.begin(), rdata.end());
  // The data pointer is fetched only now, as the inserts above may have moved the buffer.
  knot_wire_set_arcount(response.data(),
                        static_cast<uint16_t>(knot_wire_get_arcount(response.data()) + 1));
  return response;
}

}  // namespace keyferry::testing
