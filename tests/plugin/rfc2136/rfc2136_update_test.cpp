// Update of an rfc2136 group against the in-process DNS server: what it asks,
// the UPDATE it sends byte by byte, how it judges every answer, and the TSIG
// checks that a real server would never fail on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "dns/name.h"
#include "dns/wire.h"
#include "plugin/rfc2136/rfc2136_plugin.h"
#include "support/dns_server.h"

using namespace std::chrono_literals;

namespace keyferry::plugin::rfc2136 {
namespace {

using keyferry::testing::DNSServer;
using keyferry::testing::ReceivedQuery;
using keyferry::testing::Reply;
using keyferry::testing::Response;
using keyferry::testing::TSIGKey;

constexpr const char* kD1 = "2bb183af5f22588179a53b0a98631fad1a292118f7b2ae4b2ab1dc6e8b4d3c4e";
constexpr const char* kD2 = "e06d44b80b8f1d39a95c0b0d7c65d08458e880409bbc683457104237c7f8ec8d";
constexpr const char* kD3 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kD4 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

constexpr uint16_t kOpQuery = 0, kOpUpdate = 5;
constexpr uint16_t kTypeSOA = 6, kTypeDS = 43, kTypeTSIG = 250;
constexpr uint16_t kClassIN = 1, kClassNone = 254, kClassAny = 255;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<uint8_t> Hex(const std::string& hex) {
  auto b = dns::HexDecode(hex);
  if (!b) throw std::runtime_error("bad hex " + hex);
  return *b;
}

// A name in uncompressed wire form.
std::vector<uint8_t> WireName(const std::string& fqdn) {
  std::vector<uint8_t> out;
  if (fqdn == ".") return {0};
  size_t start = 0;
  while (start < fqdn.size()) {
    const size_t dot = fqdn.find('.', start);
    const std::string label = fqdn.substr(start, dot - start);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> DSRdata(uint16_t tag, uint8_t alg, uint8_t dt, const std::string& digest) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), alg, dt};
  const auto d = Hex(digest);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

struct WireRR {
  std::vector<uint8_t> owner;
  uint16_t type = 0, rclass = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;

  bool operator==(const WireRR&) const = default;
};

// A prerequisite that the owner's DS set holds the record with this data.
WireRR Held(const std::string& owner, std::vector<uint8_t> rdata) {
  return {WireName(owner), kTypeDS, kClassIN, 0, std::move(rdata)};
}

// The prerequisite that the owner has no DS set at all.
WireRR Absent(const std::string& owner) { return {WireName(owner), kTypeDS, kClassNone, 0, {}}; }

// An UPDATE message taken apart without any help from a DNS library, so that
// a compressed name shows up as a failure rather than being decoded.
struct WireUpdate {
  uint16_t id = 0, flags = 0;
  uint16_t zocount = 0, prcount = 0, upcount = 0, adcount = 0;
  std::vector<uint8_t> zone;
  uint16_t ztype = 0, zclass = 0;
  std::vector<WireRR> prerequisites, updates, additional;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& w) : w_(w) {}
  uint8_t U8() {
    Need(1);
    return w_[pos_++];
  }
  uint16_t U16() {
    const uint16_t hi = U8();
    return static_cast<uint16_t>((hi << 8) | U8());
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  std::vector<uint8_t> Bytes(size_t n) {
    Need(n);
    std::vector<uint8_t> out(w_.begin() + static_cast<ptrdiff_t>(pos_),
                             w_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  std::vector<uint8_t> Name() {
    std::vector<uint8_t> out;
    for (;;) {
      const uint8_t len = U8();
      if (len >= 0xc0) throw std::runtime_error("compressed name");
      out.push_back(len);
      if (len == 0) return out;
      const auto label = Bytes(len);
      out.insert(out.end(), label.begin(), label.end());
    }
  }
  WireRR Record() {
    WireRR r;
    r.owner = Name();
    r.type = U16();
    r.rclass = U16();
    r.ttl = U32();
    r.rdata = Bytes(U16());
    return r;
  }
  bool AtEnd() const { return pos_ == w_.size(); }

 private:
  void Need(size_t n) const {
    if (pos_ + n > w_.size()) throw std::runtime_error("message ends early");
  }
  const std::vector<uint8_t>& w_;
  size_t pos_ = 0;
};

WireUpdate ParseUpdate(const std::vector<uint8_t>& wire) {
  Reader r(wire);
  WireUpdate u;
  u.id = r.U16();
  u.flags = r.U16();
  u.zocount = r.U16();
  u.prcount = r.U16();
  u.upcount = r.U16();
  u.adcount = r.U16();
  if (u.zocount != 1) throw std::runtime_error("zone count is not 1");
  u.zone = r.Name();
  u.ztype = r.U16();
  u.zclass = r.U16();
  for (uint16_t i = 0; i < u.prcount; ++i) u.prerequisites.push_back(r.Record());
  for (uint16_t i = 0; i < u.upcount; ++i) u.updates.push_back(r.Record());
  for (uint16_t i = 0; i < u.adcount; ++i) u.additional.push_back(r.Record());
  if (!r.AtEnd()) throw std::runtime_error("bytes after the last record");
  return u;
}

KeyRecord Key(uint16_t tag, const std::string& digest, uint8_t alg = 13, uint8_t dt = 2) {
  KeyRecord k;
  k.Tag = tag;
  k.Algorithm = alg;
  k.DigestType = dt;
  k.Digest = digest;
  return k;
}

UpdateRequest Req(std::string zone, std::vector<KeyRecord> add, std::vector<KeyRecord> remove = {},
                  std::optional<ValueMap> raw = std::nullopt) {
  UpdateRequest r;
  r.Zone = std::move(zone);
  r.ToAdd = std::move(add);
  r.ToRemove = std::move(remove);
  r.Raw = std::move(raw);
  return r;
}

std::string DSText(const std::string& owner, uint16_t tag, const std::string& digest,
                   uint8_t alg = 13, uint8_t dt = 2) {
  return fmt::format("{} 3600 IN DS {} {} {} {}", owner, tag, alg, dt, digest);
}

const char* const kAlgorithms[] = {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384",
                                   "hmac-sha512"};

// A secret of the length tsig-keygen gives the algorithm's MAC.
std::string SecretFor(const std::string& alg, char fill = 'k') {
  const size_t len = alg == "hmac-sha1"     ? 20
                     : alg == "hmac-sha224" ? 28
                     : alg == "hmac-sha256" ? 32
                     : alg == "hmac-sha384" ? 48
                                            : 64;
  std::vector<uint8_t> raw(len);
  for (size_t i = 0; i < len; ++i) raw[i] = static_cast<uint8_t>(fill + i);
  return dns::Base64Encode(raw);
}

// A parent primary scripted per kind of message. By default it holds the
// DS records of current_, answers the SOA query with soa_answer_ in the
// answer section, and accepts every UPDATE. With server_key_ set it checks
// the signature of every message it receives and signs its answers.
class UpdateTest : public ::testing::Test {
 public:
  using Handler = std::function<Reply(const ReceivedQuery&)>;

  void SetUp() override {
    logger_ = logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(l);
    });
    ASSERT_TRUE(plugin_.Init(std::nullopt, logger_->With({{"plugin", "rfc2136"}})));
  }

  void TearDown() override { EXPECT_TRUE(server_.Problems().empty()); }

  Reply Dispatch(const ReceivedQuery& q) {
    if (const auto key = ServerKey()) {
      const std::string why = keyferry::testing::VerifyQueryTSIG(q.wire, *key);
      if (!why.empty()) {
        std::lock_guard lock(mu_);
        tsig_failures_.push_back(why);
      }
    }
    Handler h;
    {
      std::lock_guard lock(script_mu_);
      if (q.opcode == kOpUpdate) {
        h = on_update_;
      } else if (q.qtype == kTypeDS) {
        h = on_ds_;
      } else if (q.qtype == kTypeSOA) {
        h = on_soa_;
      }
    }
    if (!h) h = [](const ReceivedQuery& r) { return Reply::Send(Response(r).Rcode(4)); };
    return h(q);
  }

  // The reply to send, signed when the server holds a key.
  Reply Answer(const ReceivedQuery& q, const Response& r) {
    const auto key = ServerKey();
    if (!key) return Reply::Send(r);
    return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, *key));
  }

  Reply DefaultDS(const ReceivedQuery& q) {
    Response r(q);
    r.AA();
    for (const auto& t : Current()) r.Answer(t);
    return Answer(q, r);
  }
  Reply DefaultSOA(const ReceivedQuery& q) {
    Response r(q);
    r.AA();
    r.Answer(SOAText());
    return Answer(q, r);
  }
  Reply DefaultUpdate(const ReceivedQuery& q) { return Answer(q, Response(q)); }

  // The script is set by the test's thread and read by the server's.
  void Script(Handler UpdateTest::*slot, Handler h) {
    std::lock_guard lock(script_mu_);
    this->*slot = std::move(h);
  }
  void ResetScript() {
    Script(&UpdateTest::on_ds_, [this](const ReceivedQuery& q) { return DefaultDS(q); });
    Script(&UpdateTest::on_soa_, [this](const ReceivedQuery& q) { return DefaultSOA(q); });
    Script(&UpdateTest::on_update_, [this](const ReceivedQuery& q) { return DefaultUpdate(q); });
  }
  void SetCurrent(std::vector<std::string> records) {
    std::lock_guard lock(script_mu_);
    current_ = std::move(records);
  }
  std::vector<std::string> Current() {
    std::lock_guard lock(script_mu_);
    return current_;
  }
  void SetSOA(std::string text) {
    std::lock_guard lock(script_mu_);
    soa_answer_ = std::move(text);
  }
  std::string SOAText() {
    std::lock_guard lock(script_mu_);
    return soa_answer_;
  }
  void ClearLines() {
    std::lock_guard lock(lines_mu_);
    lines_.clear();
  }
  void SetServerKey(std::optional<TSIGKey> key) {
    std::lock_guard lock(script_mu_);
    server_key_ = std::move(key);
  }
  std::optional<TSIGKey> ServerKey() {
    std::lock_guard lock(script_mu_);
    return server_key_;
  }

  Result<std::shared_ptr<RFC2136Group>> Make(ValueMap extra = {}) {
    ValueMap opts{{"server", Value("127.0.0.1")}, {"port", Value(int64_t{server_.port()})}};
    for (auto& [k, v] : extra) opts[k] = v;
    auto g = plugin_.NewGroup("primary", opts);
    if (!g) return std::unexpected(g.error());
    return std::dynamic_pointer_cast<RFC2136Group>(*g);
  }

  // A group signing with the key, the server checking and signing with it.
  std::shared_ptr<RFC2136Group> MakeSigned(const TSIGKey& key, ValueMap extra = {}) {
    SetServerKey(key);
    extra["tsig"] = Value(ValueMap{{"key_name", Value(key.name)},
                                   {"secret", Value(key.secret)},
                                   {"algorithm", Value(key.algorithm)}});
    auto g = Make(extra);
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : nullptr;
  }

  std::vector<ReceivedQuery> Received(uint8_t opcode) const {
    std::vector<ReceivedQuery> out;
    for (const auto& q : server_.Queries()) {
      if (q.opcode == opcode) out.push_back(q);
    }
    return out;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  std::vector<std::string> LinesWith(std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(msg) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> TSIGFailures() {
    std::lock_guard lock(mu_);
    return tsig_failures_;
  }

  std::mutex script_mu_;  // guards current_, soa_answer_, server_key_ and the handlers
  std::vector<std::string> current_;
  std::string soa_answer_ =
      "example.com. 86400 IN SOA ns.example.com. host.example.com. 7 60 60 600 3600";
  std::optional<TSIGKey> server_key_;
  Handler on_ds_ = [this](const ReceivedQuery& q) { return DefaultDS(q); };
  Handler on_soa_ = [this](const ReceivedQuery& q) { return DefaultSOA(q); };
  Handler on_update_ = [this](const ReceivedQuery& q) { return DefaultUpdate(q); };

  std::mutex mu_;
  std::vector<std::string> tsig_failures_;
  DNSServer server_{[this](const ReceivedQuery& q) { return Dispatch(q); }};

  RFC2136Plugin plugin_;
  std::optional<logging::Logger> logger_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  const Context ctx_ = Context::Background();
};

TEST_F(UpdateTest, OneAdditionAndOneDeletionInOneUpdate) {
  // The server holds D1 (digest in upper case) and D2; the request adds D1
  // again in lower case, plus D3, and removes D2 and D4, which it lacks.
  // Records of other types and other owners in the answer count as they are:
  // a CDS is dropped, a DS under another owner is kept.
  SetCurrent({DSText("child.example.com.", 101, Upper(kD1)), DSText("child.example.com.", 102, kD2),
              "child.example.com. 3600 IN CDS 103 13 2 " + std::string(kD3),
              DSText("elsewhere.example.", 104, kD4)});
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  const UpdateRequest req = Req("child.example.com", {Key(101, kD1), Key(103, kD3)},
                                {Key(102, Upper(kD2)), Key(104, Upper(kD4)), Key(105, kD1)});
  auto res = (*g)->Update(ctx_, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->InProgress);
  EXPECT_FALSE(res->Raw);
  EXPECT_EQ(res->NextWait, 0s);

  const auto queries = server_.Queries();
  ASSERT_EQ(queries.size(), 3u);
  // The DS query, then the SOA query for the name above the zone: over TCP,
  // recursion not desired, no EDNS, nothing else set.
  const std::pair<std::string, uint16_t> asked[] = {{"child.example.com.", kTypeDS},
                                                    {"example.com.", kTypeSOA}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& q = queries[i];
    EXPECT_TRUE(q.tcp);
    EXPECT_EQ(q.opcode, kOpQuery);
    EXPECT_EQ(q.qname, asked[i].first);
    EXPECT_EQ(q.qtype, asked[i].second);
    EXPECT_EQ(q.qclass, kClassIN);
    EXPECT_FALSE(q.qr || q.aa || q.tc || q.rd || q.ra || q.z || q.ad || q.cd);
    EXPECT_FALSE(q.has_edns);
    EXPECT_EQ(q.arcount, 0);
  }
  EXPECT_NE(queries[0].id, queries[1].id);  // drawn anew (fails once in 65536 runs)

  const auto& uq = queries[2];
  EXPECT_TRUE(uq.tcp);
  const WireUpdate u = ParseUpdate(uq.wire);
  EXPECT_EQ(u.id, uq.id);
  EXPECT_EQ(u.flags, kOpUpdate << 11);  // QR clear, opcode UPDATE, no flag, rcode 0
  EXPECT_EQ(u.zone, WireName("example.com."));
  EXPECT_EQ(u.ztype, kTypeSOA);
  EXPECT_EQ(u.zclass, kClassIN);
  // The DS set as read, each record under the zone's name (the other
  // owner's too, as it counted as held), class IN, TTL 0.
  const std::string child = "child.example.com.";
  EXPECT_EQ(u.prerequisites, (std::vector<WireRR>{Held(child, DSRdata(101, 13, 2, kD1)),
                                                  Held(child, DSRdata(102, 13, 2, kD2)),
                                                  Held(child, DSRdata(104, 13, 2, kD4))}));
  EXPECT_TRUE(u.additional.empty());
  ASSERT_EQ(u.updates.size(), 3u);
  // D3 added (the SOA's MINIMUM as TTL, not the SOA record's own TTL), then
  // D2 and the DS of the other owner deleted, each as one RR of its RRset.
  const WireRR add = u.updates[0];
  EXPECT_EQ(add.owner, WireName("child.example.com."));
  EXPECT_EQ(add.type, kTypeDS);
  EXPECT_EQ(add.rclass, kClassIN);
  EXPECT_EQ(add.ttl, 3600u);
  EXPECT_EQ(add.rdata, DSRdata(103, 13, 2, kD3));
  const std::pair<uint16_t, const char*> deleted[] = {{102, kD2}, {104, kD4}};
  for (size_t i = 0; i < 2; ++i) {
    const WireRR& del = u.updates[1 + i];
    EXPECT_EQ(del.owner, WireName("child.example.com."));
    EXPECT_EQ(del.type, kTypeDS);
    EXPECT_EQ(del.rclass, kClassNone);
    EXPECT_EQ(del.ttl, 0u);
    EXPECT_EQ(del.rdata, DSRdata(deleted[i].first, 13, 2, deleted[i].second));
  }

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=INFO msg=\"rfc2136 group configured\" plugin=rfc2136 group=primary "
                         "server=127.0.0.1 port=" +
                             std::to_string(server_.port()) + " auth=none timeout=0s\n",
                         "level=DEBUG msg=\"rfc2136: resolved authoritative parent zone via SOA\" "
                         "plugin=rfc2136 group=primary zone=child.example.com. parent=example.com. "
                         "ttl=3600\n",
                         "level=INFO msg=\"rfc2136: updating DS records\" plugin=rfc2136 "
                         "group=primary zone=child.example.com. parent_zone=example.com. to_add=1 "
                         "to_remove=2\n",
                         "level=INFO msg=\"rfc2136: DS update successful\" plugin=rfc2136 "
                         "group=primary zone=child.example.com.\n"}));
}

TEST_F(UpdateTest, TTLOfAddedRecords) {
  struct Case {
    ValueMap opts;
    std::string soa;
    uint32_t ttl;
  } cases[] = {
      // No ttl option: the SOA's MINIMUM, whatever the SOA record's TTL.
      {{}, "example.com. 86400 IN SOA ns.example.com. host.example.com. 7 60 60 600 3600", 3600},
      {{}, "example.com. 5 IN SOA ns.example.com. host.example.com. 7 60 60 600 0", 0},
      // The option wins over the SOA.
      {{{"ttl", Value(300)}},
       "example.com. 86400 IN SOA ns.example.com. host.example.com. 7 60 60 600 3600",
       300},
      {{{"ttl", Value(int64_t{4294967295})}},
       "example.com. 60 IN SOA a. b. 1 2 3 4 5",
       4294967295u},
  };
  for (auto& c : cases) {
    ClearLines();
    SetSOA(c.soa);
    auto g = Make(c.opts);
    ASSERT_TRUE(g) << g.error().message();
    const size_t before = Received(kOpUpdate).size();
    auto res = (*g)->Update(ctx_, Req("child.example.com.", {Key(1, kD1), Key(2, kD2)}));
    ASSERT_TRUE(res) << res.error().message();
    const auto updates = Received(kOpUpdate);
    ASSERT_EQ(updates.size(), before + 1);
    const WireUpdate u = ParseUpdate(updates.back().wire);
    ASSERT_EQ(u.updates.size(), 2u);
    for (const auto& rr : u.updates) EXPECT_EQ(rr.ttl, c.ttl) << c.soa;
    const auto debug = LinesWith("resolved authoritative parent zone via SOA");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find(" ttl=" + std::to_string(c.ttl) + "\n"), std::string::npos) << debug[0];
  }
}

TEST_F(UpdateTest, ParentZoneIsTheOwnerOfTheFirstSOAFound) {
  struct Case {
    std::string zone;
    std::string asked;  // the SOA query's name
    Handler soa;
    std::string parent;  // the UPDATE's zone, as the SOA named it
  } cases[] = {
      // example.com. is no zone of the server, com. is: NXDOMAIN with com.'s
      // SOA in the authority section.
      {"child.example.com", "example.com.",
       [this](const ReceivedQuery& q) {
         Response r(q);
         r.Rcode(3).Authority("com. 900 IN SOA a.gtld. n.gtld. 1 2 3 4 86400");
         return Answer(q, r);
       },
       "com."},
      // A SOA in the answer wins over one in the authority section; other
      // records before it are skipped; the owner is used as received.
      {"kid.Example.ORG.", "Example.ORG.",
       [this](const ReceivedQuery& q) {
         Response r(q);
         r.Answer("Example.ORG. 60 IN NS ns.example.org.")
             .Answer("Example.ORG. 60 IN SOA ns. host. 1 2 3 4 5")
             .Authority("org. 60 IN SOA a. b. 1 2 3 4 5");
         return Answer(q, r);
       },
       "Example.ORG."},
      // A single-label zone: the SOA query asks for the root.
      {"tld", ".",
       [this](const ReceivedQuery& q) {
         Response r(q);
         r.Answer(". 60 IN SOA a.root. n.root. 1 2 3 4 86400");
         return Answer(q, r);
       },
       "."},
  };
  for (auto& c : cases) {
    Script(&UpdateTest::on_soa_, c.soa);
    auto g = Make();
    ASSERT_TRUE(g) << g.error().message();
    const size_t before = server_.QueryCount();
    ClearLines();
    auto res = (*g)->Update(ctx_, Req(c.zone, {Key(7, kD3)}));
    ASSERT_TRUE(res) << c.zone << ": " << res.error().message();
    const auto queries = server_.Queries();
    ASSERT_EQ(queries.size(), before + 3);
    EXPECT_EQ(queries[before + 1].qname, c.asked);
    const WireUpdate u = ParseUpdate(queries[before + 2].wire);
    EXPECT_EQ(u.zone, WireName(c.parent));
    EXPECT_EQ(u.updates.at(0).owner, WireName(dns::Qualify(c.zone)));
    EXPECT_EQ(LinesWith("parent_zone=" + c.parent + " ").size(), 1u) << c.zone;
  }
}

TEST_F(UpdateTest, NothingToChangeSendsNoSOAQueryAndNoUpdate) {
  SetCurrent({DSText("example.org.", 101, kD1), DSText("example.org.", 102, Upper(kD2))});
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  const UpdateRequest cases[] = {
      // Held already, digests differing in letter case only; the record to
      // remove is not held.
      Req("example.org", {Key(101, Upper(kD1)), Key(102, kD2)}, {Key(103, kD3)}),
      // A continuation request: empty lists and a state.
      Req("example.org", {}, {}, ValueMap{{"x", Value(1)}}),
  };
  for (const auto& req : cases) {
    ClearLines();
    const size_t before = server_.QueryCount();
    auto res = (*g)->Update(ctx_, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_FALSE(res->InProgress);
    EXPECT_FALSE(res->Raw);
    EXPECT_EQ(res->NextWait, 0s);
    const auto queries = server_.Queries();
    ASSERT_EQ(queries.size(), before + 1);  // the DS query alone
    EXPECT_EQ(queries.back().qname, "example.org.");
    EXPECT_EQ(queries.back().qtype, kTypeDS);
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "level=INFO msg=\"rfc2136: zone already up to date, skipping update\" "
                           "plugin=rfc2136 group=primary zone=example.org.\n"});
  }
}

TEST_F(UpdateTest, DSQueryAnswersWithoutRecordsGiveAnEmptyCurrentSet) {
  // NOERROR without records, and NXDOMAIN (a name the parent does not hold):
  // nothing held, so every addition is sent and every deletion dropped.
  for (const uint16_t rcode : {0, 3}) {
    Script(&UpdateTest::on_ds_,
           [this, rcode](const ReceivedQuery& q) { return Answer(q, Response(q).Rcode(rcode)); });
    auto g = Make();
    ASSERT_TRUE(g) << g.error().message();
    const size_t before = Received(kOpUpdate).size();
    auto res = (*g)->Update(ctx_, Req("child.example.com.", {Key(1, kD1), Key(1, kD1), Key(2, kD2)},
                                      {Key(3, Upper(kD3))}));
    ASSERT_TRUE(res) << res.error().message();
    const auto updates = Received(kOpUpdate);
    ASSERT_EQ(updates.size(), before + 1);
    const WireUpdate u = ParseUpdate(updates.back().wire);
    // Duplicates of the request are not merged.
    ASSERT_EQ(u.updates.size(), 3u) << rcode;
    for (const auto& rr : u.updates) EXPECT_EQ(rr.rclass, kClassIN);
    EXPECT_EQ(u.updates[2].rdata, DSRdata(2, 13, 2, kD2));
    // Nothing read, so the UPDATE holds only while there is no DS set.
    EXPECT_EQ(u.prerequisites, std::vector<WireRR>{Absent("child.example.com.")}) << rcode;
  }
}

// A server that refuses or fails the read has told nothing of the DS set:
// taken as empty, the UPDATE would go out built on a set nobody read, and its
// prerequisite would then fail as if another writer had raced it.
TEST_F(UpdateTest, ARefusedOrFailedReadFailsNamingTheCodeAndTheServerAndSendsNoUpdate) {
  const std::pair<uint16_t, const char*> codes[] = {
      {5, "REFUSED"}, {2, "SERVFAIL"}, {9, "NOTAUTH"}};
  for (const auto& [rcode, name] : codes) {
    for (const bool soa : {false, true}) {
      ResetScript();
      Script(soa ? &UpdateTest::on_soa_ : &UpdateTest::on_ds_,
             [this, rcode](const ReceivedQuery& q) { return Answer(q, Response(q).Rcode(rcode)); });
      auto g = Make();
      ASSERT_TRUE(g) << g.error().message();
      ClearLines();
      const size_t before = Received(kOpUpdate).size();
      auto res = (*g)->Update(ctx_, Req("child.example.com", {Key(1, kD1)}));
      ASSERT_FALSE(res) << name;
      const std::string where = soa ? "resolving parent zone for child.example.com.: SOA query for "
                                      "example.com.: "
                                    : "querying current DS for child.example.com.: ";
      EXPECT_EQ(res.error().message(), "rfc2136: " + where + server_.address() + ": rcode " + name);
      EXPECT_EQ(Received(kOpUpdate).size(), before) << name;
      EXPECT_TRUE(LinesWith("rfc2136: updating DS records").empty()) << name;
    }
  }
  ResetScript();
}

TEST_F(UpdateTest, PrerequisiteStatesTheDSSetAsRead) {
  using keyferry::testing::WireRecord;
  const std::string zone = "child.example.com.";
  // Record data served byte by byte: an unknown algorithm and digest type
  // with a 3-byte digest, and a record with no digest at all.
  const std::vector<uint8_t> odd = {0xff, 0xfe, 253, 99, 0x0a, 0xbc, 0xde};
  const std::vector<uint8_t> bare = {0x00, 0x01, 5, 1};
  struct Case {
    const char* name;
    std::function<void(Response&)> answer;
    std::vector<WireRR> want;
  } cases[] = {
      {"two records, one digest in upper case in the zone",
       [&](Response& r) { r.Answer(DSText(zone, 102, kD2)).Answer(DSText(zone, 101, Upper(kD1))); },
       {Held(zone, DSRdata(102, 13, 2, kD2)), Held(zone, DSRdata(101, 13, 2, kD1))}},
      {"record data kept byte for byte, whatever the owner's case and TTL",
       [&](Response& r) {
         r.Answer(WireRecord{WireName(zone), kTypeDS, kClassIN, 86400, odd})
             .Answer(WireRecord{WireName("CHILD.Example.com."), kTypeDS, kClassIN, 1, bare});
       },
       {Held(zone, odd), Held(zone, bare)}},
      {"no record", [](Response&) {}, {Absent(zone)}},
      {"a CDS only",
       [&](Response& r) { r.Answer(zone + " 3600 IN CDS 103 13 2 " + std::string(kD3)); },
       {Absent(zone)}},
  };
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  for (const auto& c : cases) {
    Script(&UpdateTest::on_ds_, [this, &c](const ReceivedQuery& q) {
      Response r(q);
      r.AA();
      c.answer(r);
      return Answer(q, r);
    });
    const size_t before = Received(kOpUpdate).size();
    auto res = (*g)->Update(ctx_, Req("child.example.com", {Key(200, kD4)}));
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    const auto updates = Received(kOpUpdate);
    ASSERT_EQ(updates.size(), before + 1) << c.name;
    const WireUpdate u = ParseUpdate(updates.back().wire);
    EXPECT_EQ(u.prerequisites, c.want) << c.name;
    // The update section is what it was without the prerequisite.
    ASSERT_EQ(u.updates.size(), 1u) << c.name;
    EXPECT_EQ(u.updates[0],
              (WireRR{WireName(zone), kTypeDS, kClassIN, 3600, DSRdata(200, 13, 2, kD4)}))
        << c.name;
  }
}

TEST_F(UpdateTest, DSSetChangedBeforeTheUpdateArrived) {
  // Another writer changes the DS set between the plugin's read and its
  // UPDATE; the server finds the prerequisite false and changes nothing.
  // The next call reads the new set and states it.
  const std::string zone = "child.example.com.";
  struct Case {
    uint16_t rcode;
    std::vector<std::string> read, changed;
    std::vector<WireRR> first, second;  // the prerequisites sent
  } cases[] = {
      // The set was empty and now exists.
      {7, {}, {DSText(zone, 102, kD2)}, {Absent(zone)}, {Held(zone, DSRdata(102, 13, 2, kD2))}},
      // The set now holds another record.
      {8,
       {DSText(zone, 101, kD1)},
       {DSText(zone, 101, kD1), DSText(zone, 102, kD2)},
       {Held(zone, DSRdata(101, 13, 2, kD1))},
       {Held(zone, DSRdata(101, 13, 2, kD1)), Held(zone, DSRdata(102, 13, 2, kD2))}},
      // The set is gone.
      {8, {DSText(zone, 101, kD1)}, {}, {Held(zone, DSRdata(101, 13, 2, kD1))}, {Absent(zone)}},
  };
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rcode " << c.rcode << ", " << c.read.size() << " read");
    SetCurrent(c.read);
    auto refused = std::make_shared<std::atomic<bool>>(false);
    Script(&UpdateTest::on_update_, [this, &c, refused](const ReceivedQuery& q) {
      if (refused->exchange(true)) return DefaultUpdate(q);
      SetCurrent(c.changed);
      return Answer(q, Response(q).Rcode(c.rcode));
    });
    ClearLines();
    const size_t before = Received(kOpUpdate).size();
    const UpdateRequest req = Req("child.example.com", {Key(103, kD3)}, {Key(101, kD1)});
    auto res = (*g)->Update(ctx_, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "DS set changed at the parent during the update");
    EXPECT_EQ(res.error().kind(), ErrorKind::kFailedPrecondition);
    EXPECT_EQ(LinesWith("rfc2136: updating DS records").size(), 1u);
    EXPECT_TRUE(LinesWith("DS update successful").empty());

    res = (*g)->Update(ctx_, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(LinesWith("DS update successful").size(), 1u);
    const auto updates = Received(kOpUpdate);
    ASSERT_EQ(updates.size(), before + 2);
    EXPECT_EQ(ParseUpdate(updates[before].wire).prerequisites, c.first);
    EXPECT_EQ(ParseUpdate(updates[before + 1].wire).prerequisites, c.second);
  }
  ResetScript();
}

// A zone that asked for DNSSEC to be turned off: the DS set read goes as one
// RRset deletion, whatever the request lists, under the same prerequisite as
// any change; a server without DS records gets no UPDATE.
TEST_F(UpdateTest, RemoveAllDeletesTheDSRRsetReadWhateverTheRequestLists) {
  const std::string zone = "child.example.com.";
  const WireRR delete_rrset{WireName(zone), kTypeDS, kClassAny, 0, {}};
  struct Case {
    const char* name;
    uint16_t rcode;
    std::vector<std::string> answer;
    std::vector<KeyRecord> listed;      // ToRemove
    std::vector<WireRR> prerequisites;  // empty: no UPDATE is sent
    size_t to_remove;
  } cases[] = {
      {"records of other types and owners in the answer",
       0,
       {DSText(zone, 101, Upper(kD1)), DSText(zone, 102, kD2),
        zone + " 3600 IN CDS 103 13 2 " + std::string(kD3), DSText("elsewhere.example.", 104, kD4)},
       {Key(105, kD1)},
       {Held(zone, DSRdata(101, 13, 2, kD1)), Held(zone, DSRdata(102, 13, 2, kD2)),
        Held(zone, DSRdata(104, 13, 2, kD4))},
       3},
      {"one record, nothing listed",
       0,
       {DSText(zone, 101, kD1)},
       {},
       {Held(zone, DSRdata(101, 13, 2, kD1))},
       1},
      {"no DS record",
       0,
       {zone + " 3600 IN CDS 103 13 2 " + std::string(kD3)},
       {Key(101, kD1)},
       {},
       0},
      {"no such name", 3, {}, {Key(101, kD1)}, {}, 0},
  };
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(&UpdateTest::on_ds_, [this, &c](const ReceivedQuery& q) {
      Response r(q);
      r.AA().Rcode(c.rcode);
      for (const auto& t : c.answer) r.Answer(t);
      return Answer(q, r);
    });
    ClearLines();
    const size_t queries_before = server_.QueryCount();
    const size_t updates_before = Received(kOpUpdate).size();
    UpdateRequest req = Req("child.example.com", {}, c.listed);
    req.RemoveAll = true;
    auto res = (*g)->Update(ctx_, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_FALSE(res->InProgress);
    const auto updates = Received(kOpUpdate);
    if (c.prerequisites.empty()) {
      EXPECT_EQ(server_.QueryCount(), queries_before + 1);  // the DS query alone
      EXPECT_EQ(updates.size(), updates_before);
      EXPECT_EQ(Lines(), std::vector<std::string>{
                             "level=INFO msg=\"rfc2136: zone already up to date, skipping "
                             "update\" plugin=rfc2136 group=primary zone=child.example.com.\n"});
      continue;
    }
    ASSERT_EQ(updates.size(), updates_before + 1);
    const WireUpdate u = ParseUpdate(updates.back().wire);
    EXPECT_EQ(u.zone, WireName("example.com."));
    EXPECT_EQ(u.prerequisites, c.prerequisites);
    EXPECT_EQ(u.updates, std::vector<WireRR>{delete_rrset});
    EXPECT_EQ(LinesWith("rfc2136: updating DS records"),
              std::vector<std::string>{
                  "level=INFO msg=\"rfc2136: updating DS records\" plugin=rfc2136 group=primary "
                  "zone=child.example.com. parent_zone=example.com. to_add=0 to_remove=" +
                  std::to_string(c.to_remove) + "\n"});
    EXPECT_EQ(LinesWith("DS update successful").size(), 1u);
  }
  ResetScript();
}

TEST_F(UpdateTest, RemoveAllFailsWhenTheDSSetChangedAfterItWasRead) {
  // The server answers the first UPDATE as if another writer had changed
  // the set meanwhile, and serves the changed set from then on: the next
  // call deletes what it reads then, or sends nothing when no set is left.
  const std::string zone = "child.example.com.";
  const WireRR delete_rrset{WireName(zone), kTypeDS, kClassAny, 0, {}};
  struct Case {
    std::vector<std::string> changed;
    std::vector<WireRR> second;  // the next UPDATE's prerequisites; empty: none sent
  } cases[] = {
      {{DSText(zone, 101, kD1), DSText(zone, 102, kD2)},
       {Held(zone, DSRdata(101, 13, 2, kD1)), Held(zone, DSRdata(102, 13, 2, kD2))}},
      {{DSText(zone, 102, kD2)}, {Held(zone, DSRdata(102, 13, 2, kD2))}},
      {{}, {}},
  };
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.changed.size() << " left by the other writer");
    SetCurrent({DSText(zone, 101, kD1)});
    auto refused = std::make_shared<std::atomic<bool>>(false);
    Script(&UpdateTest::on_update_, [this, &c, refused](const ReceivedQuery& q) {
      if (refused->exchange(true)) return DefaultUpdate(q);
      SetCurrent(c.changed);
      return Answer(q, Response(q).Rcode(8));
    });
    ClearLines();
    const size_t before = Received(kOpUpdate).size();
    UpdateRequest req = Req("child.example.com", {}, {});
    req.RemoveAll = true;
    auto res = (*g)->Update(ctx_, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "DS set changed at the parent during the update");
    EXPECT_EQ(res.error().kind(), ErrorKind::kFailedPrecondition);
    EXPECT_TRUE(LinesWith("DS update successful").empty());
    auto updates = Received(kOpUpdate);
    ASSERT_EQ(updates.size(), before + 1);
    const WireUpdate first = ParseUpdate(updates.back().wire);
    EXPECT_EQ(first.prerequisites, std::vector<WireRR>{Held(zone, DSRdata(101, 13, 2, kD1))});
    EXPECT_EQ(first.updates, std::vector<WireRR>{delete_rrset});

    res = (*g)->Update(ctx_, req);
    ASSERT_TRUE(res) << res.error().message();
    updates = Received(kOpUpdate);
    if (c.second.empty()) {
      EXPECT_EQ(updates.size(), before + 1);
      EXPECT_EQ(LinesWith("zone already up to date").size(), 1u);
      continue;
    }
    ASSERT_EQ(updates.size(), before + 2);
    const WireUpdate second = ParseUpdate(updates.back().wire);
    EXPECT_EQ(second.prerequisites, c.second);
    EXPECT_EQ(second.updates, std::vector<WireRR>{delete_rrset});
    EXPECT_EQ(LinesWith("DS update successful").size(), 1u);
  }
  SetCurrent({});
  ResetScript();
}

TEST_F(UpdateTest, SOAAnswerWithoutSOA) {
  const Handler cases[] = {
      [this](const ReceivedQuery& q) {
        // A referral: NS records, no SOA anywhere.
        Response r(q);
        r.Authority("example.com. 60 IN NS ns.example.net.");
        return Answer(q, r);
      },
  };
  for (const auto& h : cases) {
    Script(&UpdateTest::on_soa_, h);
    auto g = Make();
    ASSERT_TRUE(g) << g.error().message();
    auto res = (*g)->Update(ctx_, Req("child.example.com", {Key(1, kD1)}));
    ASSERT_FALSE(res);
    EXPECT_EQ(
        res.error().message(),
        "rfc2136: resolving parent zone for child.example.com.: no SOA found for example.com.");
  }
  EXPECT_TRUE(Received(kOpUpdate).empty());
}

TEST_F(UpdateTest, UpdateRejectedByServer) {
  // Besides the failed prerequisites (YXRRSET, NXRRSET) of the test above.
  const std::pair<uint16_t, const char*> cases[] = {
      {9, "NOTAUTH"}, {10, "NOTZONE"}, {5, "REFUSED"}, {2, "SERVFAIL"}, {6, "YXDOMAIN"}, {11, ""},
  };
  for (const auto& [rcode, name] : cases) {
    Script(&UpdateTest::on_update_,
           [this, rcode](const ReceivedQuery& q) { return Answer(q, Response(q).Rcode(rcode)); });
    auto g = Make();
    ASSERT_TRUE(g) << g.error().message();
    ClearLines();
    auto res = (*g)->Update(ctx_, Req("child.example.com", {Key(1, kD1)}));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              std::string("rfc2136: UPDATE for child.example.com. rejected by server: ") + name);
    EXPECT_TRUE(LinesWith("DS update successful").empty());
  }
}

TEST_F(UpdateTest, ExchangeFailuresAtEachStep) {
  // What the faulty server does to the one message it spoils.
  struct Fault {
    const char* name;
    Handler reply;
    const char* cause;  // part of the exchange's error
  };
  const Fault faults[] = {
      {"wrong ID",
       [](const ReceivedQuery& q) {
         return Reply::Send(Response(q).Id(static_cast<uint16_t>(q.id + 1)));
       },
       "does not match query ID"},
      {"closed connection",
       [](const ReceivedQuery&) {
         return Reply{{}, true, false};
       },
       "connection closed before the whole response"},
      {"garbage in place of the question",
       [](const ReceivedQuery& q) {
         auto w = Response(q).Wire();
         w.resize(14);  // a header and two stray bytes
         return Reply::Bytes(w);
       },
       "response question does not match the query's"},
      {"record data that does not fit",
       [](const ReceivedQuery& q) {
         Response r(q);
         r.Answer(keyferry::testing::WireRecord{WireName("x."), kTypeDS, 1, 60, {1, 2}});
         return Reply::Send(r);
       },
       "decoding response: malformed message"},
      {"closed mid-response",
       [](const ReceivedQuery& q) {
         // The length prefix announces the whole answer; half of it comes.
         Response r(q);
         r.Answer("example.org. 60 IN DS 1 13 2 " + std::string(64, 'A'));
         auto w = r.Wire();
         std::vector<uint8_t> partial(2 + w.size() / 2);
         partial[0] = static_cast<uint8_t>(w.size() >> 8);
         partial[1] = static_cast<uint8_t>(w.size());
         std::copy_n(w.begin(), w.size() / 2, partial.begin() + 2);
         return Reply{{partial}, true, true};
       },
       "connection closed before the whole response"},
      {"length prefix shorter than a header",
       [](const ReceivedQuery&) {
         return Reply{{{0, 3, 1, 2, 3}}, false, true};
       },
       "short message of 3 bytes"},
  };
  struct Step {
    const char* name;
    Handler UpdateTest::*handler;
    std::string prefix;
  } steps[] = {
      {"DS query", &UpdateTest::on_ds_, "rfc2136: querying current DS for child.example.com.: "},
      {"SOA query", &UpdateTest::on_soa_,
       "rfc2136: resolving parent zone for child.example.com.: SOA query for example.com.: "},
      {"UPDATE", &UpdateTest::on_update_, "rfc2136: sending UPDATE for child.example.com.: "},
  };
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  for (const auto& step : steps) {
    for (const auto& fault : faults) {
      ResetScript();
      Script(step.handler, fault.reply);
      ClearLines();
      auto res = (*g)->Update(ctx_, Req("child.example.com", {Key(1, kD1)}));
      ASSERT_FALSE(res) << step.name << ", " << fault.name;
      const std::string msg = res.error().message();
      EXPECT_TRUE(msg.starts_with(step.prefix)) << msg;
      EXPECT_NE(msg.find(fault.cause), std::string::npos) << msg;
      EXPECT_TRUE(LinesWith("DS update successful").empty());
    }
  }
}

TEST_F(UpdateTest, SignedExchangesWithEachAlgorithm) {
  for (const char* alg : kAlgorithms) {
    // The algorithm's name in any letter case, with or without the dot.
    for (const std::string& configured : {std::string(alg), Upper(alg) + "."}) {
      const TSIGKey key{"ddns-key.example.", alg, SecretFor(alg)};
      SetServerKey(key);
      ValueMap tsig{{"key_name", Value("ddns-key.example")},
                    {"secret", Value(key.secret)},
                    {"algorithm", Value(configured)}};
      auto made = Make({{"tsig", Value(tsig)}});
      ASSERT_TRUE(made) << made.error().message();
      const size_t before = server_.QueryCount();
      auto res = (*made)->Update(ctx_, Req("child.example.com", {Key(1, kD1)}));
      ASSERT_TRUE(res) << alg << ": " << res.error().message();
      const auto queries = server_.Queries();
      ASSERT_EQ(queries.size(), before + 3);
      const auto now = static_cast<uint64_t>(std::time(nullptr));
      for (size_t i = before; i < queries.size(); ++i) {
        const auto tsig_rr = keyferry::testing::FindTSIG(queries[i].wire);
        ASSERT_TRUE(tsig_rr) << alg << ": message " << i << " is not signed";
        EXPECT_EQ(tsig_rr->key_name, "ddns-key.example.");
        EXPECT_EQ(dns::Qualify(Upper(tsig_rr->algorithm)), Upper(alg) + ".");
        EXPECT_EQ(tsig_rr->rclass, kClassAny);
        EXPECT_EQ(tsig_rr->ttl, 0u);
        EXPECT_EQ(tsig_rr->fudge, 300);
        EXPECT_EQ(tsig_rr->original_id, queries[i].id);
        EXPECT_EQ(tsig_rr->error, 0);
        EXPECT_EQ(tsig_rr->other_length, 0u);
        EXPECT_TRUE(tsig_rr->last_record);
        // Signed at the current time (the fudge allows for the seconds the
        // exchange may take).
        EXPECT_LE(tsig_rr->time_signed, now);
        EXPECT_GE(tsig_rr->time_signed + 300, now);
      }
      // In an UPDATE the TSIG is the one record of the additional section.
      const WireUpdate u = ParseUpdate(queries.back().wire);
      ASSERT_EQ(u.additional.size(), 1u);
      EXPECT_EQ(u.additional[0].type, kTypeTSIG);
      EXPECT_EQ(u.additional[0].owner, WireName("ddns-key.example."));
    }
  }
  EXPECT_EQ(TSIGFailures(), std::vector<std::string>{});
}

TEST_F(UpdateTest, ResponsesWhoseTSIGDoesNotVerifyAreErrors) {
  const TSIGKey key{"k.", "hmac-sha256", SecretFor("hmac-sha256")};
  const TSIGKey other_secret{"k.", "hmac-sha256", SecretFor("hmac-sha256", 'z')};
  const TSIGKey other_name{"other.", "hmac-sha256", key.secret};
  const TSIGKey other_alg{"k.", "hmac-sha512", key.secret};
  struct Fault {
    const char* name;
    std::function<Reply(const ReceivedQuery&, const Response&)> reply;
    const char* cause;
  };
  const Fault faults[] = {
      {"no TSIG", [](const ReceivedQuery&, const Response& r) { return Reply::Send(r); },
       "response is not TSIG-signed"},
      {"bad MAC",
       [&](const ReceivedQuery& q, const Response& r) {
         auto w = keyferry::testing::SignResponse(r.Wire(), q, key);
         // The MAC sits before the original ID, error and other length (6
         // bytes) at the end of the message.
         w[w.size() - 6 - 1] ^= 0x01;
         return Reply::Bytes(w);
       },
       "response TSIG does not verify"},
      {"another secret",
       [&](const ReceivedQuery& q, const Response& r) {
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, other_secret));
       },
       "response TSIG does not verify"},
      {"another key name",
       [&](const ReceivedQuery& q, const Response& r) {
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, other_name));
       },
       "response TSIG does not verify"},
      {"another algorithm",
       [&](const ReceivedQuery& q, const Response& r) {
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, other_alg));
       },
       "response TSIG does not verify"},
      {"time outside the fudge",
       [&](const ReceivedQuery& q, const Response& r) {
         const auto long_ago = static_cast<uint64_t>(std::time(nullptr)) - 301;
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, key, long_ago));
       },
       "response TSIG does not verify: "},
      {"time ahead beyond the fudge",
       [&](const ReceivedQuery& q, const Response& r) {
         const auto ahead = static_cast<uint64_t>(std::time(nullptr)) + 3600;
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, key, ahead));
       },
       "response TSIG does not verify: "},
      {"BADTIME in a signature that verifies",
       [&](const ReceivedQuery& q, const Response& r) {
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, key, {}, 18));
       },
       "server reported TSIG error BADTIME"},
      {"BADSIG",
       [&](const ReceivedQuery& q, const Response& r) {
         return Reply::Bytes(keyferry::testing::SignResponse(r.Wire(), q, key, {}, 16));
       },
       "server reported TSIG error BADSIG"},
      {"TSIG not the last record",
       [&](const ReceivedQuery& q, const Response& r) {
         auto w = keyferry::testing::SignResponse(r.Wire(), q, key);
         // One more additional record after the TSIG.
         const std::vector<uint8_t> extra = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
         w.insert(w.end(), extra.begin(), extra.end());
         w[11] = static_cast<uint8_t>(w[11] + 1);
         return Reply::Bytes(w);
       },
       "decoding response"},
  };
  struct Step {
    Handler UpdateTest::*handler;
    std::string prefix;
  } steps[] = {
      {&UpdateTest::on_ds_, "rfc2136: querying current DS for child.example.com.: "},
      {&UpdateTest::on_soa_,
       "rfc2136: resolving parent zone for child.example.com.: SOA query for example.com.: "},
      {&UpdateTest::on_update_, "rfc2136: sending UPDATE for child.example.com.: "},
  };
  auto g = MakeSigned(key);
  ASSERT_NE(g, nullptr);
  for (const auto& step : steps) {
    for (const auto& fault : faults) {
      ResetScript();
      // A NOERROR answer in every other respect: only its TSIG is wrong.
      Script(step.handler, [&fault, this](const ReceivedQuery& q) {
        Response r(q);
        r.AA();
        if (q.opcode == kOpQuery && q.qtype == kTypeSOA) r.Answer(SOAText());
        return fault.reply(q, r);
      });
      ClearLines();
      auto res = g->Update(ctx_, Req("child.example.com", {Key(1, kD1)}));
      ASSERT_FALSE(res) << step.prefix << fault.name;
      const std::string msg = res.error().message();
      EXPECT_TRUE(msg.starts_with(step.prefix)) << msg;
      EXPECT_NE(msg.find(fault.cause), std::string::npos) << fault.name << ": " << msg;
      EXPECT_TRUE(LinesWith("DS update successful").empty());
    }
  }
  EXPECT_EQ(TSIGFailures(), std::vector<std::string>{});
}

TEST_F(UpdateTest, UnusableKeyFailsBeforeAnythingIsSent) {
  struct Case {
    ValueMap tsig;
    const char* message;
  } cases[] = {
      {{{"key_name", Value("k")},
        {"secret", Value(SecretFor("hmac-sha256"))},
        {"algorithm", Value("hmac-md5")}},
       "rfc2136: querying current DS for example.org.: unsupported TSIG algorithm \"hmac-md5.\""},
      {{{"key_name", Value("k")},
        {"secret", Value(SecretFor("hmac-sha256"))},
        {"algorithm", Value("hmac-sha256-128")}},
       "rfc2136: querying current DS for example.org.: unsupported TSIG algorithm "
       "\"hmac-sha256-128.\""},
      {{{"key_name", Value("k")}, {"secret", Value("not base64!")}},
       "rfc2136: querying current DS for example.org.: TSIG secret of key \"k.\" is not valid "
       "base64"},
      {{{"key_name", Value("k")}, {"secret", Value("c2VjcmV0")}, {"algorithm", Value("hmac-sha1")}},
       nullptr},
  };
  for (auto& c : cases) {
    auto g = Make({{"tsig", Value(c.tsig)}});
    ASSERT_TRUE(g) << g.error().message();  // nothing is checked at set-up
    ClearLines();
    const size_t before = server_.QueryCount();
    auto res = (*g)->Update(ctx_, Req("example.org", {Key(1, kD1)}));
    if (c.message == nullptr) {
      // A usable key: the DS query goes out (and the unsigned answer fails it).
      EXPECT_EQ(server_.QueryCount(), before + 1);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(server_.QueryCount(), before);
    EXPECT_TRUE(Lines().empty());
    // The secret never shows in an error.
    EXPECT_EQ(res.error().message().find("c2VjcmV0"), std::string::npos);
  }
}

TEST_F(UpdateTest, CancelledTokenStopsEveryExchange) {
  auto g = Make();
  ASSERT_TRUE(g) << g.error().message();
  const Context cancelled = Context::WithCancel(ctx_);
  cancelled.Cancel();
  auto res = (*g)->Update(cancelled, Req("example.org", {Key(1, kD1)}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "rfc2136: querying current DS for example.org.: context canceled");
  EXPECT_TRUE(res.error().Is(Context::CanceledError().kind()));
  EXPECT_EQ(server_.QueryCount(), 0u);
}

TEST_F(UpdateTest, CancellationEndsAWaitForASilentServer) {
  // The group would wait an hour; the token ends the wait for the UPDATE's
  // answer as soon as it is cancelled.
  Script(&UpdateTest::on_update_, [](const ReceivedQuery&) { return Reply::Silence(); });
  auto g = Make({{"timeout", Value("1h")}});
  ASSERT_TRUE(g) << g.error().message();
  const Context ctx = Context::WithCancel(ctx_);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done && Received(kOpUpdate).empty()) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto res = (*g)->Update(ctx, Req("example.org", {Key(1, kD1)}));
  done = true;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "rfc2136: sending UPDATE for example.org.: context canceled");
}

TEST_F(UpdateTest, TimeLimits) {
  struct Case {
    const char* name;
    Value timeout;
    Duration token_timeout;  // zero: no deadline on the token
    const char* cause;
  } cases[] = {
      // The group's own limit.
      {"group timeout", Value("150ms"), 0s, "read tcp 127.0.0.1:"},
      // The token's deadline comes first.
      {"token deadline", Value("1h"), 150ms, "context deadline exceeded"},
  };
  Script(&UpdateTest::on_ds_, [](const ReceivedQuery&) { return Reply::Silence(); });
  for (const auto& c : cases) {
    auto g = Make({{"timeout", c.timeout}});
    ASSERT_TRUE(g) << g.error().message();
    const Context ctx = c.token_timeout > 0s ? Context::WithTimeout(ctx_, c.token_timeout) : ctx_;
    auto res = (*g)->Update(ctx, Req("example.org", {Key(1, kD1)}));
    ASSERT_FALSE(res) << c.name;
    const std::string msg = res.error().message();
    EXPECT_TRUE(msg.starts_with("rfc2136: querying current DS for example.org.: ")) << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
  }
  // A server that answers, but only after the group's limit: the exchange
  // ends at the limit and the late answer is not used.
  // The answer is held until the test has its result, so a client that
  // waited for it past the limit would never return.
  // Shared with the server's thread, which may send after this test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto answered_late = std::make_shared<std::atomic<bool>>(false);
  Script(&UpdateTest::on_ds_, [release, answered_late](const ReceivedQuery& q) {
    while (!*release) std::this_thread::sleep_for(1ms);
    *answered_late = true;
    return Reply::Send(Response(q));
  });
  {
    auto g = Make({{"timeout", Value("100ms")}});
    ASSERT_TRUE(g) << g.error().message();
    auto res = (*g)->Update(ctx_, Req("example.org", {Key(1, kD1)}));
    ASSERT_FALSE(res);
    const std::string msg = res.error().message();
    EXPECT_TRUE(
        msg.starts_with("rfc2136: querying current DS for example.org.: read tcp 127.0.0.1:"))
        << msg;
    EXPECT_FALSE(*answered_late) << msg;
    EXPECT_TRUE(Received(kOpUpdate).empty());
  }
  *release = true;
  // A negative timeout leaves no time at all: nothing is sent.
  auto g = Make({{"timeout", Value("-1s")}});
  ASSERT_TRUE(g);
  const size_t before = server_.QueryCount();
  auto res = (*g)->Update(ctx_, Req("example.org", {Key(1, kD1)}));
  ASSERT_FALSE(res);
  EXPECT_EQ(server_.QueryCount(), before);
}

TEST_F(UpdateTest, HostNameOfTheServerIsResolvedWhenConnecting) {
  auto g = Make({{"server", Value("localhost")}});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->addr(), "localhost:" + std::to_string(server_.port()));
  auto res = (*g)->Update(ctx_, Req("example.org", {Key(1, kD1)}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(Received(kOpUpdate).size(), 1u);
}

TEST_F(UpdateTest, ConcurrentUpdatesOfOneGroup) {
  const TSIGKey key{"k.", "hmac-sha384", SecretFor("hmac-sha384")};
  auto g = MakeSigned(key);
  ASSERT_NE(g, nullptr);
  constexpr int kZones = 8;
  std::vector<Result<UpdateResult>> results(kZones, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kZones; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] = g->Update(
          ctx_, Req(fmt::format("z{}.example.com", i), {Key(static_cast<uint16_t>(i), kD1)}));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  const auto updates = Received(kOpUpdate);
  ASSERT_EQ(updates.size(), static_cast<size_t>(kZones));
  std::set<std::vector<uint8_t>> owners;
  for (const auto& q : updates) owners.insert(ParseUpdate(q.wire).updates.at(0).owner);
  EXPECT_EQ(owners.size(), static_cast<size_t>(kZones));
  EXPECT_EQ(TSIGFailures(), std::vector<std::string>{});
}

TEST_F(UpdateTest, EveryCutOfAnAnswerIsAnErrorOrAnAnswer) {
  // Untrusted input: every prefix of a signed answer, and every single-byte
  // change of it, ends in an error, never a crash or a success.
  const TSIGKey key{"k.", "hmac-sha256", SecretFor("hmac-sha256")};
  auto g = MakeSigned(key);
  ASSERT_NE(g, nullptr);
  SetCurrent({DSText("example.org.", 1, kD1), DSText("example.org.", 2, kD2)});
  std::vector<uint8_t> full;
  std::mutex full_mu;
  std::optional<size_t> cut, flip;  // guarded by full_mu, like full
  auto set = [&](std::optional<size_t> c, std::optional<size_t> f) {
    std::lock_guard lock(full_mu);
    cut = c;
    flip = f;
  };
  Script(&UpdateTest::on_ds_, [&](const ReceivedQuery& q) {
    Response r(q);
    for (const auto& t : Current()) r.Answer(t);
    auto w = keyferry::testing::SignResponse(r.Wire(), q, key);
    std::lock_guard lock(full_mu);
    full = w;
    if (flip) {
      w[*flip] ^= 0x5a;
    } else if (cut) {
      w.resize(*cut);
    }
    return Reply::Bytes(w);
  });
  const UpdateRequest req = Req("example.org", {Key(1, kD1)});
  // Learn the length of the whole answer, then try each cut.
  ASSERT_TRUE(g->Update(ctx_, req));
  const size_t size = [&] {
    std::lock_guard lock(full_mu);
    return full.size();
  }();
  int failures = 0;
  for (size_t i = 0; i < size; ++i) {
    set(i, std::nullopt);
    if (!g->Update(ctx_, req)) ++failures;
  }
  EXPECT_EQ(failures, static_cast<int>(size));  // a cut answer never passes
  failures = 0;
  for (size_t i = 0; i < size; ++i) {
    set(std::nullopt, i);
    if (!g->Update(ctx_, req)) ++failures;
  }
  // The ID is matched, the TSIG record checked, everything else is under
  // the MAC: no byte of a signed answer can change unnoticed.
  EXPECT_EQ(failures, static_cast<int>(size));
}

}  // namespace
}  // namespace keyferry::plugin::rfc2136
