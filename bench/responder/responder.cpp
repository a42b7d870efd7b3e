// keyferry-bench-responder: answers CDNSKEY, CDS, DNSKEY and DS queries for
// generated benchmark zones from memory, as a validating resolver would (RA
// and AD set, RRSIGs when the query sets DO), so that the DNS side of a
// benchmark is never its bottleneck.
//
// Several threads each own a UDP socket bound to the same address with
// SO_REUSEPORT and answer batches of datagrams (recvmmsg/sendmmsg). Queries
// are decoded with libknot; answers are copied from ready-made sections.
//
// The first --misaligned-zones zones (every zone with --misaligned) start with
// their parent serving the DS of a previous key; the names listed in the
// --moved-file, read at start and again at each SIGHUP, are served the DS of
// their own key from then on, as if their parent had been updated.
//
// Signals: SIGUSR1 prints the number of queries answered so far; SIGTERM and
// SIGINT print it and end the process; SIGHUP reads the --moved-file again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "responder/zone_data.h"

extern "C" {
#include <libknot/libknot.h>
}

namespace keyferry::bench {
namespace {

constexpr size_t kMaxMessage = 4096;
constexpr unsigned kBatch = 64;
constexpr uint16_t kUDPPayload = 4096;

// Each Counter fills a 64-byte unit of its own, so serving threads that add to neighbouring
// elements of the vector do not pass one cache line back and forth.
struct alignas(64) Counter {
  std::atomic<uint64_t> answered{0};
};

// Writes network byte order at p, so 4096 becomes 0x10 0x00; the caller guarantees two bytes of
// room.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A response carrying only the header (and the question when it is known).
size_t HeaderOnly(const uint8_t* q, size_t question_size, uint8_t rcode, uint8_t* out) {
  // The query ID goes back unchanged, or the client could not match the reply to its query.
  std::memcpy(out, q, 2);
  // The mask keeps the four opcode bits (0x78) and RD (0x01) and clears AA and TC: a plain query
  // with RD, 0x01, comes back as 0x81.
  out[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x79));  // QR, the opcode and RD of the query
  out[3] = static_cast<uint8_t>(0x80 | rcode);          // RA
  Put16(out + 4, question_size > 0 ? 1 : 0);
  // The record counts start at zero; Respond raises the answer and additional counts after this
  // call, when it appends records.
  Put16(out + 6, 0);
  Put16(out + 8, 0);
  Put16(out + 10, 0);
  std::memcpy(out + KNOT_WIRE_HEADER_SIZE, q + KNOT_WIRE_HEADER_SIZE, question_size);
  return KNOT_WIRE_HEADER_SIZE + question_size;
}

// The response to one query datagram into out (kMaxMessage bytes), or 0 to
// stay silent (not a query, or not a DNS message at all).
size_t Respond(const ZoneData& data, uint8_t* q, size_t len, uint8_t* out) {
  if (len < KNOT_WIRE_HEADER_SIZE || knot_wire_get_qr(q)) return 0;
  knot_pkt_t* pkt = knot_pkt_new(q, static_cast<uint16_t>(len), nullptr);
  if (pkt == nullptr) return 0;
  struct Free {
    knot_pkt_t* p;
    ~Free() { knot_pkt_free(p); }
  } free_pkt{pkt};
  if (knot_pkt_parse(pkt, 0) != KNOT_EOK || pkt->qname_size == 0) {
    return HeaderOnly(q, 0, KNOT_RCODE_FORMERR, out);
  }
  const size_t question_size = knot_pkt_question_size(pkt);
  if (knot_wire_get_opcode(q) != KNOT_OPCODE_QUERY) {
    return HeaderOnly(q, question_size, KNOT_RCODE_NOTIMPL, out);
  }
  if (knot_pkt_qclass(pkt) != KNOT_CLASS_IN) {
    return HeaderOnly(q, question_size, KNOT_RCODE_REFUSED, out);
  }
  const std::string_view qname(reinterpret_cast<const char*>(knot_pkt_qname(pkt)), pkt->qname_size);
  const bool dnssec_ok = knot_pkt_has_dnssec(pkt);
  const bool edns = knot_pkt_has_edns(pkt);

  uint8_t rcode = KNOT_RCODE_NOERROR;
  const Answer* answer = nullptr;
  if (const Zone* z = data.Find(qname)) {
    answer = z->For(knot_pkt_qtype(pkt), data.Moved(*z));
  } else if (!data.IsParent(qname)) {
    rcode = KNOT_RCODE_NXDOMAIN;
  }
  const size_t records = answer ? answer->size[dnssec_ok] : 0;
  const uint16_t count = answer ? answer->count[dnssec_ok] : 0;
  const size_t opt_size = edns ? 11 : 0;
  const size_t size = KNOT_WIRE_HEADER_SIZE + question_size + records + opt_size;
  if (size > kMaxMessage) return HeaderOnly(q, question_size, KNOT_RCODE_SERVFAIL, out);

  size_t n = HeaderOnly(q, question_size, rcode, out);
  out[3] = static_cast<uint8_t>(out[3] | 0x20 | (q[3] & 0x10));  // AD, and CD as asked
  Put16(out + 6, count);
  if (records > 0) {
    std::memcpy(out + n, answer->wire, records);
    n += records;
  }
  if (edns) {
    // OPT: root owner, payload size, no extended rcode, version 0, DO echoed.
    uint8_t* o = out + n;
    o[0] = 0;
    Put16(o + 1, KNOT_RRTYPE_OPT);
    Put16(o + 3, kUDPPayload);
    o[5] = 0;
    o[6] = 0;
    o[7] = dnssec_ok ? 0x80 : 0;
    o[8] = 0;
    Put16(o + 9, 0);
    n += opt_size;
    Put16(out + 10, 1);
  }
  return n;
}

// Returns a bound socket that the caller owns, or -1 after printing the reason.
int BindSocket(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    fmt::print(stderr, "responder: not an IPv4 address: {}\n", address);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fmt::print(stderr, "responder: socket: {}\n", std::strerror(errno));
    return -1;
  }
  const int one = 1;
  const int buf = 4 << 20;
  // Has to be set before bind, on each socket, or the second bind to the same address and port
  // would fail. The kernel then spreads incoming datagrams over the sockets.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    fmt::print(stderr, "responder: bind {}:{}: {}\n", address, port, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The loop of one serving thread; it never returns. The thread has its own socket, buffers and
// counter and shares just the read-only zone data, so no lock is taken.
void Serve(const ZoneData& data, int fd, Counter& counter) {
  struct Slot {
    uint8_t in[kMaxMessage];
    uint8_t out[kMaxMessage];
    sockaddr_storage from;
    iovec in_iov;
    iovec out_iov;
  };
  // On the heap because 64 slots of two 4096-byte buffers come to more than 512 KiB, a lot for a
  // thread's stack.
  auto slots = std::make_unique<Slot[]>(kBatch);
  mmsghdr in_msgs[kBatch];
  mmsghdr out_msgs[kBatch];
  for (;;) {
    // The headers are rebuilt each round because recvmmsg overwrites them, the address length
    // among them.
    for (unsigned i = 0; i < kBatch; ++i) {
      Slot& s = slots[i];
      s.in_iov = {s.in, sizeof(s.in)};
      in_msgs[i] = {};
      in_msgs[i].msg_hdr.msg_name = &s.from;
      in_msgs[i].msg_hdr.msg_namelen = sizeof(s.from);
      in_msgs[i].msg_hdr.msg_iov = &s.in_iov;
      in_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks until one datagram arrives, then takes what is already queued without waiting for
    // more, so a single query is not held back to fill a batch.
    const int got = recvmmsg(fd, in_msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      fmt::print(stderr, "responder: recvmmsg: {}\n", std::strerror(errno));
      std::fflush(stderr);
      // Ends the whole process, not just this thread, so that a benchmark does not go on with
      // fewer sockets served. _exit does not flush stdio, hence the fflush before it.
      _exit(1);
    }
    unsigned ready = 0;
    for (int i = 0; i < got; ++i) {
      Slot& s = slots[static_cast<size_t>(i)];
      const size_t n = Respond(data, s.in, in_msgs[i].msg_len, s.out);
      // Silent slots are skipped and the replies packed together: if the second of three queries
      // gets no answer, out_msgs holds two entries, pointing at slots 0 and 2.
      if (n == 0) continue;
      s.out_iov = {s.out, n};
      out_msgs[ready] = {};
      out_msgs[ready].msg_hdr.msg_name = &s.from;
      out_msgs[ready].msg_hdr.msg_namelen = in_msgs[i].msg_hdr.msg_namelen;
      out_msgs[ready].msg_hdr.msg_iov = &s.out_iov;
      out_msgs[ready].msg_hdr.msg_iovlen = 1;
      ++ready;
    }
    unsigned sent = 0;
    // sendmmsg may take fewer messages than offered, so the loop goes on from the first unsent
    // one.
    while (sent < ready) {
      const int n = sendmmsg(fd, out_msgs + sent, ready - sent, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a reply that cannot be sent is lost, as on any network
      }
      sent += static_cast<unsigned>(n);
    }
    // Adds the replies handed to the kernel, not the queries received. Relaxed order is enough
    // because no other data is published through the counter.
    counter.answered.fetch_add(sent, std::memory_order_relaxed);
  }
}

// Writes the parent's DS set of each of the first count zones as a dsset-
// file, dated at the signatures' inception as dnssec-cds -i leaves it after
// accepting them.
bool WriteDSSets(const ZoneData& data, const std::string& dir, size_t count,
                 std::time_t inception) {
  // The result is not looked at: an existing directory is fine, and another failure shows when the
  // first file is opened.
  mkdir(dir.c_str(), 0755);
  for (size_t i = 0; i < std::min(count, data.size()); ++i) {
    const std::string path = dir + "/dsset-" + data.Name(i);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
      fmt::print(stderr, "responder: {}: {}\n", path, std::strerror(errno));
      return false;
    }
    std::fputs(data.DSText(i).c_str(), f);
    std::fclose(f);
    // Set after fclose, since the buffered write would otherwise move the modification time to
    // now.
    const timespec times[2] = {{inception, 0}, {inception, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return true;
}

// Writes one line per misaligned zone, its name and one of its keys (the
// previous one or its own) as DNSKEY fields: "z00001.bench. 257 3 13 BASE64".
bool WriteKeys(const ZoneData& data, const std::string& path, bool previous) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    fmt::print(stderr, "responder: {}: {}\n", path, std::strerror(errno));
    return false;
  }
  for (size_t i = 0; i < data.size() && data.Misaligned(i); ++i) {
    fmt::print(f, "{} {}\n", data.Name(i), data.KeyText(i, previous));
  }
  return std::fclose(f) == 0;
}

// Reads the names of the zones whose parent has moved to their own key, one
// a line, and has the parent serve those zones' new DS sets. A name that is
// not a misaligned zone's is reported and skipped.
void ReadMoved(ZoneData& data, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    if (errno != ENOENT) fmt::print(stderr, "responder: {}: {}\n", path, std::strerror(errno));
    return;
  }
  char line[512];
  size_t moved = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    std::string_view name(line);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
      name.remove_suffix(1);
    if (name.empty()) continue;
    const size_t i = data.Index(name);
    if (i >= data.size() || !data.Misaligned(i)) {
      fmt::print(stderr, "responder: {}: {} is not a misaligned zone\n", path, name);
      continue;
    }
    data.MoveParent(i);
    ++moved;
  }
  std::fclose(f);
  fmt::print("moved={}\n", moved);
  std::fflush(stdout);
}

// Each counter is read at a slightly different moment, so while threads are serving the sum is a
// close figure and not an exact snapshot.
uint64_t Total(const std::vector<Counter>& counters) {
  uint64_t total = 0;
  for (const auto& c : counters) total += c.answered.load(std::memory_order_relaxed);
  return total;
}

int Main(int argc, char** argv) {
  CLI::App app{"Answers CDNSKEY, CDS, DNSKEY and DS queries for generated benchmark zones"};
  ZoneDataOptions opts;
  std::string address = "127.0.0.1";
  uint16_t port = 53;
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  int64_t inception = 0;
  bool list = false;
  std::string dsset_dir;
  size_t dsset_zones = SIZE_MAX;
  app.add_option("--zones", opts.zones, "number of zones")->required();
  app.add_option("--suffix", opts.suffix, "parent zone of the generated zones")
      ->capture_default_str();
  app.add_option("--address", address, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", port, "UDP port to listen on")->capture_default_str();
  app.add_option("--threads", threads, "serving threads, one socket each")->capture_default_str();
  app.add_option("--inception", inception,
                 "RRSIG inception, seconds since the epoch (default: an hour ago)");
  bool all_misaligned = false;
  std::string previous_keys, own_keys, moved_file;
  app.add_flag("--misaligned", all_misaligned,
               "serve the DS of a previous key at the parent, so that every zone needs a change");
  app.add_option("--misaligned-zones", opts.misaligned,
                 "serve the DS of a previous key at the parent of the first this many zones");
  app.add_option("--previous-keys", previous_keys,
                 "write each misaligned zone's previous key there, a line per zone");
  app.add_option("--own-keys", own_keys,
                 "write each misaligned zone's own key there, a line per zone");
  app.add_option("--moved-file", moved_file,
                 "the misaligned zones whose parent has moved to their own key, one a line; "
                 "read again at SIGHUP");
  app.add_option("--dsset-dir", dsset_dir,
                 "write the parent's DS set of each zone there as dsset-ZONE");
  app.add_option("--dsset-zones", dsset_zones,
                 "write dsset- files for the first this many zones only (default: all)");
  app.add_flag("--list", list, "print the zone names, one a line, and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (list) {
    std::string suffix = opts.suffix;
    if (suffix.empty() || suffix.back() != '.') suffix.push_back('.');
    for (size_t i = 1; i <= opts.zones; ++i) fmt::print("{}\n", ZoneName(i, opts.zones, suffix));
    return 0;
  }
  if (threads == 0) threads = 1;
  if (all_misaligned) opts.misaligned = opts.zones;
  opts.inception = inception > 0 ? inception : std::time(nullptr) - 3600;
  opts.threads = std::max(2u, std::thread::hardware_concurrency());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto start = std::chrono::steady_clock::now();
  auto data = ZoneData::Generate(opts);
  if (!data) {
    fmt::print(stderr, "responder: {}\n", data.error().message());
    return 1;
  }
  if (!dsset_dir.empty() && !WriteDSSets(*data, dsset_dir, dsset_zones, opts.inception)) {
    return 1;
  }
  if (!previous_keys.empty() && !WriteKeys(*data, previous_keys, true)) return 1;
  if (!own_keys.empty() && !WriteKeys(*data, own_keys, false)) return 1;
  if (!moved_file.empty()) ReadMoved(*data, moved_file);

  std::vector<int> fds;
  for (unsigned t = 0; t < threads; ++t) {
    const int fd = BindSocket(address, port);
    if (fd < 0) return 1;
    fds.push_back(fd);
  }
  std::vector<Counter> counters(threads);
  for (unsigned t = 0; t < threads; ++t) {
    std::thread([&data = *data, fd = fds[t], &c = counters[t]] { Serve(data, fd, c); }).detach();
  }
  const double setup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(
      "ready pid={} zones={} threads={} address={}:{} setup_seconds={:.1f} answer_bytes={} "
      "inception={}\n",
      getpid(), opts.zones, threads, address, port, setup, data->bytes(), opts.inception);
  std::fflush(stdout);

  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGHUP) {
      if (!moved_file.empty()) ReadMoved(*data, moved_file);
      continue;
    }
    fmt::print("answered={}\n", Total(counters));
    std::fflush(stdout);
    if (signo != SIGUSR1) _exit(0);
  }
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }
