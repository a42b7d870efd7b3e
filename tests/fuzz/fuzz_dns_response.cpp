// DNS responses, through the code that receives them. The first byte picks
// the path; the rest is the response (or, for the resolver client, two of
// them, the first preceded by its two-byte length).
//   0: ParseMessage, then what the resolver client keeps of an answer (the
//      records of each asked type) and the desired key set built from
//      CDNSKEY and CDS records; the zone's signing keys from its DNSKEY and
//      RRSIG records; the message checked as a nameserver's answers from
//      the DS records of those keys down, and read as a bootstrap reads a
//      zone's apex, with the newest inception of its signatures.
//   1: the resolver client's FetchZoneKeys against a UDP responder on
//      loopback that answers the CDNSKEY query with the first response and
//      the CDS query with the second, each carrying the query's ID and, after
//      the input's header, the query's question (so that the answer matches
//      its query and reaches the decoder).
//   2: an rfc2136 exchange without TSIG against a TCP responder on loopback
//      that sends the response framed, with the query's ID and question as
//      for 1.
//   3: the same exchange with a TSIG key; the response goes as it is, so
//      its TSIG record (if any) is checked as received.
//   4: the same exchange with a TSIG key; the responder signs the response
//      with that key over the request's MAC, so the checks after a good
//      signature run too.
//   5: an rfc2136 exchange without TSIG where the input is written to the
//      connection as it is: length prefix and all, then the connection is
//      closed.
//   6: the matching of an answer to its query (dns::AnswersQuestion) for a
//      query of the type the next byte picks, checked against libknot's own
//      reading of the answer's question.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/resolver/client.h"
#include "core/resolver/desired_keys.h"
#include "dns/dnssec.h"
#include "dns/knot.h"
#include "dns/mnemonics.h"
#include "dns/name.h"
#include "dns/outbound.h"
#include "dns/wire.h"
#include "logging/logging.h"
#include "plugin/rfc2136/rfc2136_plugin.h"

namespace {

namespace dns = keyferry::dns;
namespace resolver = keyferry::resolver;
namespace rfc2136 = keyferry::plugin::rfc2136;
using keyferry::Context;
using Bytes = std::vector<uint8_t>;

constexpr const char* kKeyName = "fuzz-key.";
constexpr const char* kKeyAlgorithm = "hmac-sha256.";
constexpr const char* kKeySecret = "c2VjcmV0LWtleS1mb3ItZnV6emluZy10aGUtdHNpZy1wYXRo";

[[noreturn]] void Fault(const std::string& what) {
  fmt::print(stderr, "invariant broken: {}\n", what);
  std::abort();
}

// What the responders send for the current input.
struct Script {
  std::mutex mu;
  std::vector<Bytes> answers;  // one per query, in order; the last repeats
  size_t next = 0;
  bool sign = false;  // TCP: sign each answer with the test key
  bool raw = false;   // TCP: write the answer as it is, no framing, no ID
};
Script& TheScript() {
  static Script s;
  return s;
}

Bytes NextAnswer(bool* sign, bool* raw) {
  Script& s = TheScript();
  std::lock_guard lock(s.mu);
  *sign = s.sign;
  *raw = s.raw;
  if (s.answers.empty()) return {};
  const size_t i = std::min(s.next, s.answers.size() - 1);
  ++s.next;
  return s.answers[i];
}

void SetScript(std::vector<Bytes> answers, bool sign, bool raw) {
  Script& s = TheScript();
  std::lock_guard lock(s.mu);
  s.answers = std::move(answers);
  s.next = 0;
  s.sign = sign;
  s.raw = raw;
}

// The query's ID in the answer and, after the answer's header, the query's
// question (the queries here are our own, so their question is whole).
void MatchQuery(Bytes& answer, const uint8_t* query, size_t query_len) {
  if (answer.size() >= 2 && query_len >= 2) {
    answer[0] = query[0];
    answer[1] = query[1];
  }
  if (answer.size() < dns::kHeaderSize || query_len < dns::kHeaderSize) return;
  size_t end = dns::kHeaderSize;
  for (uint16_t n = knot_wire_get_qdcount(query); n > 0; --n) {
    while (end < query_len && query[end] != 0) end += 1 + query[end];
    end += 1 + 4;
  }
  if (end > query_len) return;
  knot_wire_set_qdcount(answer.data(), knot_wire_get_qdcount(query));
  answer.insert(answer.begin() + dns::kHeaderSize, query + dns::kHeaderSize, query + end);
}

// The test key as libknot wants it, for the responder's signatures.
const knot_tsig_key_t* ResponderKey() {
  static knot_tsig_key_t key = [] {
    knot_tsig_key_t k{};
    k.algorithm = DNSSEC_TSIG_HMAC_SHA256;
    k.name = knot_dname_from_str_alloc(kKeyName);
    static Bytes secret = *dns::Base64Decode(kKeySecret);
    k.secret.data = secret.data();
    k.secret.size = secret.size();
    return k;
  }();
  return &key;
}

// Signs the answer as a response to the query, when both allow it.
void Sign(Bytes& answer, Bytes query) {
  knot_pkt_t* pkt = knot_pkt_new(query.data(), static_cast<uint16_t>(query.size()), nullptr);
  if (pkt == nullptr) return;
  std::vector<uint8_t> request_mac;
  if (knot_pkt_parse(pkt, 0) == KNOT_EOK && pkt->tsig_rr != nullptr) {
    const uint8_t* mac = knot_tsig_rdata_mac(pkt->tsig_rr);
    request_mac.assign(mac, mac + knot_tsig_rdata_mac_length(pkt->tsig_rr));
  }
  knot_pkt_free(pkt);
  if (answer.size() < dns::kHeaderSize || answer.size() > 60000) return;
  size_t len = answer.size();
  answer.resize(len + 1024);
  uint8_t digest[64];
  size_t digest_len = sizeof(digest);
  if (knot_tsig_sign(answer.data(), &len, answer.size(), request_mac.data(), request_mac.size(),
                     digest, &digest_len, ResponderKey(), 0, 0) != KNOT_EOK) {
    len = answer.size() - 1024;
  }
  answer.resize(len);
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int BoundSocket(int type, uint16_t* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Fault("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Fault("bind");
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A UDP responder on 127.0.0.1; lives as long as the process.
std::string UDPServer() {
  static const std::string addr = [] {
    uint16_t port = 0;
    const int fd = BoundSocket(SOCK_DGRAM, &port);
    std::thread([fd] {
      uint8_t query[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n =
            ::recvfrom(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        bool sign = false, raw = false;
        Bytes answer = NextAnswer(&sign, &raw);
        MatchQuery(answer, query, static_cast<size_t>(n));
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }).detach();
    return dns::JoinHostPort("127.0.0.1", port);
  }();
  return addr;
}

// A TCP responder on 127.0.0.1: one framed query, one answer, then close.
std::string TCPServer() {
  static const std::string addr = [] {
    uint16_t port = 0;
    const int fd = BoundSocket(SOCK_STREAM, &port);
    if (::listen(fd, 16) != 0) Fault("listen");
    std::thread([fd] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        uint8_t prefix[2];
        if (RecvAll(c, prefix, 2)) {
          Bytes query(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
          if (RecvAll(c, query.data(), query.size())) {
            bool sign = false, raw = false;
            Bytes answer = NextAnswer(&sign, &raw);
            if (!raw) {
              MatchQuery(answer, query.data(), query.size());
              if (sign) Sign(answer, query);
              const uint16_t len = static_cast<uint16_t>(std::min<size_t>(answer.size(), 65535));
              answer.resize(len);
              answer.insert(answer.begin(),
                            {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
            }
            SendAll(c, answer.data(), answer.size());
          }
        }
        ::close(c);
      }
    }).detach();
    return dns::JoinHostPort("127.0.0.1", port);
  }();
  return addr;
}

const keyferry::logging::Logger& QuietLogger() {
  static const keyferry::logging::Logger log(keyferry::logging::Level::kError,
                                             [](std::string_view) {});
  return log;
}

// What the resolver client and FetchZoneKeys do with a decoded answer.
void UseMessage(const dns::Message& msg) {
  const auto cdnskey = dns::ExtractRR<dns::CDNSKEYRecord>(msg.Answer, dns::kTypeCDNSKEY);
  const auto cds = dns::ExtractRR<dns::DSRecord>(msg.Answer, dns::kTypeCDS);
  const auto ds = dns::ExtractRR<dns::DSRecord>(msg.Answer, dns::kTypeDS);
  for (const auto& r : cdnskey) {
    if (!dns::Base64Decode(r.PublicKey)) Fault("decoded CDNSKEY key is not base64: " + r.PublicKey);
  }
  for (const auto& r : cds) {
    if (!dns::HexDecode(r.Digest)) Fault("decoded CDS digest is not hex: " + r.Digest);
  }
  for (const auto& r : ds) {
    if (!dns::HexDecode(r.Digest)) Fault("decoded DS digest is not hex: " + r.Digest);
  }
  (void)resolver::hasSentinel(cdnskey, cds);
  (void)resolver::mergeKeyRecords(resolver::buildFromCDNSKEY(cdnskey), resolver::buildFromCDS(cds));
  for (const auto& rr : msg.Answer) (void)dns::TypeName(dns::Header(rr).Type);
  (void)dns::RcodeName(msg.Rcode);
}

void Direct(const uint8_t* data, size_t size) {
  auto msg = dns::ParseMessage({data, size});
  if (msg) UseMessage(*msg);
  // The DNSKEY and RRSIG path: the question's name as the zone, at a fixed
  // time so that a run repeats.
  const std::string zone = msg && !msg->Question.empty() ? msg->Question[0].Name : "example.";
  auto signing = dns::ZoneSigningKeys({data, size}, zone, 1'800'000'000u);
  // The same message as one server's answers to all three queries, checked
  // against DS records of its own signing keys, so that a well-signed input
  // reaches the CDS and CDNSKEY signatures.
  std::vector<dns::DSRecord> current;
  if (signing) {
    for (const auto& k : *signing) {
      for (const auto& [type, digest] : k.Digests) {
        dns::DSRecord ds;
        ds.KeyTag = k.Tag;
        ds.Algorithm = k.Algorithm;
        ds.DigestType = type;
        ds.Digest = digest;
        current.push_back(ds);
      }
    }
  }
  const Bytes whole(data, data + size);
  (void)dns::ValidateFromDS({whole, whole, whole}, zone, current, 1'800'000'000u);
  // The same answers read as a bootstrap reads them, trusting nothing, and
  // the newest signature inception of its records.
  (void)dns::ReadApex({whole, whole, whole}, zone);
  if (msg) {
    for (const uint16_t type : {dns::kTypeCDS, dns::kTypeCDNSKEY, dns::kTypeDNSKEY}) {
      (void)dns::NewestInception(msg->Answer, zone, type, 1'800'000'000);
    }
  }
}

void ResolverClient(const uint8_t* data, size_t size) {
  Bytes first, second;
  if (size >= 2) {
    const size_t n = std::min<size_t>(static_cast<size_t>(data[0]) << 8 | data[1], size - 2);
    first.assign(data + 2, data + 2 + n);
    second.assign(data + 2 + n, data + size);
  }
  SetScript({first, second}, false, false);
  asio::io_context io;
  dns::Outbound out(io, {UDPServer()});
  const resolver::DNSClient client(out, std::chrono::seconds(2));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await client.FetchZoneKeys(Context::Background(), "example.com");
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
}

void Matching(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint16_t types[] = {dns::kTypeDS, dns::kTypeCDS, dns::kTypeCDNSKEY, dns::kTypeSOA};
  const uint16_t type = types[data[0] % 4];
  auto query = dns::BuildQuery(0x1234, "Example.COM.", type);
  if (!query) Fault("building the query");
  const std::span<const uint8_t> answer(data + 1, size - 1);
  const bool matched = dns::AnswersQuestion(*query, answer);
  // libknot's reading: one question, uncompressed, the same name in any case,
  // type and class.
  bool knot_same = false;
  if (answer.size() >= dns::kHeaderSize && knot_wire_get_qdcount(answer.data()) == 1) {
    Bytes copy(answer.begin(), answer.end());
    knot_pkt_t* pkt = knot_pkt_new(copy.data(), copy.size(), nullptr);
    if (pkt != nullptr && knot_pkt_parse_question(pkt) == KNOT_EOK) {
      knot_dname_t* want = knot_dname_from_str_alloc("example.com.");
      knot_dname_t* got = knot_dname_copy(knot_pkt_qname(pkt), nullptr);
      if (want != nullptr && got != nullptr) {
        knot_dname_to_lower(got);
        bool uncompressed = true;
        for (size_t i = dns::kHeaderSize; i < copy.size() && copy[i] != 0; i += 1 + copy[i]) {
          if ((copy[i] & 0xc0) != 0) {
            uncompressed = false;
            break;
          }
        }
        knot_same = uncompressed && knot_dname_is_equal(got, want) && knot_pkt_qtype(pkt) == type &&
                    knot_pkt_qclass(pkt) == 1;
      }
      free(want);
      free(got);
    }
    knot_pkt_free(pkt);
  }
  if (matched != knot_same) {
    Fault(
        fmt::format("answer matched: {}, libknot reads the same question: {}", matched, knot_same));
  }
}

void Update(const uint8_t* data, size_t size, bool tsig, bool sign, bool raw) {
  SetScript({Bytes(data, data + size)}, sign, raw);
  rfc2136::authConfig auth;
  if (tsig) {
    auth.mode = rfc2136::authMode::kTSIG;
    auth.tsig = rfc2136::tsigConfig{kKeyName, kKeyAlgorithm, kKeySecret};
  }
  const rfc2136::RFC2136Group group(QuietLogger(), TCPServer(), std::nullopt,
                                    rfc2136::transportConfig{std::chrono::seconds(2)}, auth);
  auto query = dns::BuildQuery(0x1234, "example.com.", dns::kTypeDS, {false, false, false});
  if (!query) Fault("building the query");
  auto reply = group.exchange(Context::Background(), std::move(*query));
  if (reply) UseMessage(reply->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 7;
  ++data;
  --size;
  switch (mode) {
    case 0:
      Direct(data, size);
      break;
    case 1:
      ResolverClient(data, size);
      break;
    case 2:
      Update(data, size, false, false, false);
      break;
    case 3:
      Update(data, size, true, false, false);
      break;
    case 4:
      Update(data, size, true, true, false);
      break;
    case 5:
      Update(data, size, false, false, true);
      break;
    default:
      Matching(data, size);
      break;
  }
  return 0;
}
