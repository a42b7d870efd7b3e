// An in-process DNS server for tests: UDP and TCP on 127.0.0.1 at an
// ephemeral port, answering every query through a callback that scripts the
// reply (any rcode and flags, answer records from zone-file text, a wrong ID
// first, raw bytes, silence).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keyferry::testing {

// A query as the server received it, decoded with libknot.
struct ReceivedQuery {
  bool tcp = false;
  uint16_t peer_port = 0;  // the port the query came from (over TCP, its connection's)
  std::vector<uint8_t> wire;
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false, z = false, ad = false,
       cd = false;
  uint8_t rcode = 0;  // header bits
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::vector<uint8_t> qname_wire;
  std::string qname;  // presentation form, letter case as sent
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool has_edns = false;
  uint16_t udp_size = 0;
  uint8_t edns_version = 0;
  uint8_t edns_ext_rcode = 0;
  bool do_bit = false;
  uint16_t edns_flags_other = 0;  // EDNS flag bits besides DO
  size_t edns_rdata_length = 0;   // options carried by the OPT record
};

// One resource record in wire parts.
struct WireRecord {
  std::vector<uint8_t> owner;
  uint16_t type = 0;
  uint16_t rclass = 1;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;
};

// Parses one zone-file line ("example.com. 300 IN DS 12345 13 2 ab12...");
// throws std::runtime_error when it is not a record.
WireRecord ParseRecordText(std::string_view text);

// A response to a query. It starts as the query's reply: same ID, opcode,
// RD and question, QR set, rcode NOERROR, and an OPT record (payload 4096,
// DO echoed) when the query carried one.
class Response {
 public:
  explicit Response(const ReceivedQuery& q);

  Response& Id(uint16_t id);
  Response& Rcode(uint16_t rcode);  // above 15 the high bits go to the OPT record
  Response& AD(bool on = true);
  Response& TC(bool on = true);
  Response& AA(bool on = true);
  Response& RA(bool on = true);
  Response& WithoutEDNS();
  Response& WithoutQuestion();
  Response& Answer(std::string_view record_text);
  Response& Authority(std::string_view record_text);
  Response& Additional(std::string_view record_text);
  Response& Answer(WireRecord r);

  std::vector<uint8_t> Wire() const;

 private:
  uint16_t id_;
  uint8_t opcode_;
  bool rd_;
  bool aa_ = false, tc_ = false, ra_ = true, ad_ = false;
  uint16_t rcode_ = 0;
  bool question_ = true;
  std::vector<uint8_t> qname_;
  uint16_t qtype_, qclass_;
  bool edns_;
  bool do_bit_;
  std::vector<WireRecord> sections_[3];
};

// What the server sends back for one query.
struct Reply {
  // Sent in order; over TCP each with its length prefix unless raw_tcp.
  std::vector<std::vector<uint8_t>> messages;
  // Over TCP with no messages: close at once instead of keeping the
  // connection open without answering.
  bool close = false;
  bool raw_tcp = false;

  static Reply Silence() { return {}; }
  static Reply Send(const Response& r) { return Reply{{r.Wire()}}; }
  static Reply Bytes(std::vector<uint8_t> b) { return Reply{{std::move(b)}}; }
};

using Handler = std::function<Reply(const ReceivedQuery&)>;

class DNSServer {
 public:
  // Binds UDP and TCP on 127.0.0.1 at one free port and starts serving;
  // throws std::runtime_error when the sockets cannot be set up.
  explicit DNSServer(Handler handler);
  ~DNSServer();
  DNSServer(const DNSServer&) = delete;
  DNSServer& operator=(const DNSServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"

  // Every decodable query received so far, in order of arrival.
  std::vector<ReceivedQuery> Queries() const;
  size_t QueryCount() const;
  // TCP connections accepted so far.
  size_t TCPConnections() const;
  // Waits until at least n queries were received; false when that did not
  // happen within the limit. Queries sent just before a Stop may otherwise
  // never be read.
  bool WaitForQueries(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Problems met while serving (bad record text in a handler, ...).
  std::vector<std::string> Problems() const;

  // Stops serving and closes every socket; called by the destructor.
  void Stop();

 private:
  void ServeUDP();
  void ServeTCP();
  void ServeConnection(int fd);
  Reply Handle(ReceivedQuery q);
  void Problem(std::string what);

  Handler handler_;
  uint16_t port_ = 0;
  int udp_ = -1, tcp_ = -1, stop_fd_ = -1;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;                     // guards queries_, problems_, conns_, accepted_
  mutable std::condition_variable received_;  // signalled for every query in queries_
  std::vector<ReceivedQuery> queries_;
  std::vector<std::string> problems_;
  std::vector<std::thread> conns_;
  size_t accepted_ = 0;
  std::thread udp_thread_, tcp_thread_;
};

// Decodes a query with libknot; nothing when it is not a DNS message.
bool DecodeQuery(const std::vector<uint8_t>& wire, bool tcp, ReceivedQuery* out);

// A TSIG key as a server holds it: name and algorithm in presentation form
// ("ddns-key.", "hmac-sha256"), the secret in base64.
struct TSIGKey {
  std::string name;
  std::string algorithm;
  std::string secret;
};

// The TSIG record of a signed message, decoded.
struct ReceivedTSIG {
  std::string key_name;   // presentation form, letter case as sent
  std::string algorithm;  // presentation form, letter case as sent
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  uint64_t time_signed = 0;
  uint16_t fudge = 0;
  std::vector<uint8_t> mac;
  uint16_t original_id = 0;
  uint16_t error = 0;
  size_t other_length = 0;
  bool last_record = false;  // the last record of the additional section
};

// The message's TSIG record; nothing when it carries none or does not parse.
std::optional<ReceivedTSIG> FindTSIG(const std::vector<uint8_t>& wire);

// Checks a signed query as a server would (key name, algorithm, MAC, time
// within the fudge). Empty text when it verifies, otherwise the reason.
std::string VerifyQueryTSIG(const std::vector<uint8_t>& wire, const TSIGKey& key);

// The response signed with the key over the query's MAC, as a server answers
// a signed query: time signed now (or time_signed, a server whose clock is
// off), fudge 300, the TSIG error given.
std::vector<uint8_t> SignResponse(std::vector<uint8_t> response, const ReceivedQuery& query,
                                  const TSIGKey& key, std::optional<uint64_t> time_signed = {},
                                  uint16_t error = 0);

}  // namespace keyferry::testing
