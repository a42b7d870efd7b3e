// The rfc2136 plugin against a real parent primary: named serving a signed,
// dynamic parent zone whose update-policy lets TSIG keys of the five HMAC
// algorithms change DS records, and unbound validating it. What the server
// holds after an UPDATE is read back with a query of its own, never taken
// from the plugin's word.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "core/resolver/client.h"
#include "dns/compare.h"
#include "dns/name.h"
#include "dns/outbound.h"
#include "dns/tsig.h"
#include "dns/wire.h"
#include "plugin/rfc2136/rfc2136_plugin.h"
#include "support/dns_server.h"
#include "support/loop_resolver.h"
#include "support/peers.h"

using namespace std::chrono_literals;

namespace keyferry {
namespace {

// One message to named over TCP under its own ID, which a signature covers.
Result<std::vector<uint8_t>> TCPToNamed(const std::string& named, const std::vector<uint8_t>& msg) {
  auto answers =
      dns::BlockingExchangeTCP(Context::Background(), named, {msg}, 2s, {.keep_ids = true});
  if (!answers) return std::unexpected(answers.error());
  return std::move(answers->front());
}

using plugin::KeyRecord;
using plugin::UpdateRequest;
using plugin::rfc2136::RFC2136Group;
using plugin::rfc2136::RFC2136Plugin;
using testing::ChildZone;
using testing::GeneratedTSIGKey;
using testing::Peers;

const char* const kAlgorithms[] = {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384",
                                   "hmac-sha512"};
constexpr uint32_t kSOAMinimum = 3600;

KeyRecord Key(uint16_t tag, std::string digest, uint8_t dt = 2) {
  KeyRecord k;
  k.Tag = tag;
  k.Algorithm = 13;
  k.DigestType = dt;
  k.Digest = std::move(digest);
  return k;
}

UpdateRequest Req(std::string zone, std::vector<KeyRecord> add,
                  std::vector<KeyRecord> remove = {}) {
  UpdateRequest r;
  r.Zone = std::move(zone);
  r.ToAdd = std::move(add);
  r.ToRemove = std::move(remove);
  return r;
}

// The request of a zone that asked for DNSSEC to be turned off.
UpdateRequest RemoveAll(std::string zone, std::vector<KeyRecord> listed = {}) {
  UpdateRequest r = Req(std::move(zone), {}, std::move(listed));
  r.RemoveAll = true;
  return r;
}

// A DS record as compared here: the four values and the TTL.
struct Served {
  uint16_t tag;
  uint8_t alg, dt;
  std::string digest;  // lower case
  uint32_t ttl;
  auto operator<=>(const Served&) const = default;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Digest(char fill, size_t bytes = 32) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:c}{:x}", fill, i % 16);
  return out;
}

class RFC2136AgainstNamed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    if (!Peers::Available(&missing)) {
      skip_reason_ = new std::string(missing + " is not installed");
      return;
    }
    keys_ = new std::map<std::string, GeneratedTSIGKey>();
    testing::PeersOptions opts;
    opts.parent = "parent.example";
    opts.parent_soa_minimum = kSOAMinimum;
    std::string grants;
    for (const char* alg : kAlgorithms) {
      (*keys_)[alg] = testing::TSIGKeygen(alg, std::string("ddns-") + alg);
      grants += fmt::format("grant ddns-{} zonesub DS; ", alg);
      opts.named_extra += (*keys_)[alg].statement;
      // One delegation per algorithm, so that the cases do not meet.
      opts.children.push_back({.label = std::string("by-") + alg, .served = false});
    }
    // Named in mixed case at the server, in another case in the group.
    (*keys_)["mixed"] = testing::TSIGKeygen("hmac-sha256", "Mixed-Case-Key");
    opts.named_extra += (*keys_)["mixed"].statement;
    grants += "grant Mixed-Case-Key zonesub DS; ";
    opts.children.push_back({.label = "mixed", .served = false});
    // Known to the server, granted nothing.
    (*keys_)["stranger"] = testing::TSIGKeygen("hmac-sha256", "stranger");
    opts.named_extra += (*keys_)["stranger"].statement;
    opts.parent_zone_extra = "update-policy { " + grants + "};";
    // Delegations whose DS set another writer changes while the plugin's
    // UPDATE is on its way.
    opts.children.push_back({.label = "cas-added",
                             .served = false,
                             .parent_records = {"cas-added IN DS 7101 13 2 " + Digest('4')}});
    opts.children.push_back({.label = "cas-emptied",
                             .served = false,
                             .parent_records = {"cas-emptied IN DS 7201 13 2 " + Digest('5')}});
    opts.children.push_back({.label = "cas-fresh", .served = false});
    opts.children.push_back({.label = "cas-off",
                             .served = false,
                             .parent_records = {"cas-off IN DS 7401 13 2 " + Digest('7')}});
    // Delegations that ask for every DS to go.
    opts.children.push_back({.label = "off",
                             .served = false,
                             .parent_records = {"off IN DS 7501 13 2 " + Digest('1'),
                                                "off IN DS 7502 8 4 " + Digest('2', 48)}});
    opts.children.push_back({.label = "off-bare", .served = false});
    opts.children.push_back({.label = "held"});
    opts.children.push_back({.label = "ttl", .served = false});
    opts.children.push_back({.label = "same", .served = false});
    // The child publishes CDS and CDNSKEY for its key; the parent holds the
    // key's SHA-1 DS and a stale one: both must go and the SHA-256 DS come.
    opts.children.push_back({.label = "drift",
                             .ds_digest_type = 1,
                             .parent_records = {"drift IN DS 11111 13 1 " + Digest('a', 20)}});
    peers_ = new Peers(std::move(opts));
  }

  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    delete keys_;
    keys_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }

  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_NE(peers_, nullptr);
    logger_ = logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    ASSERT_TRUE(plugin_.Init(std::nullopt, logger_->With({{"plugin", "rfc2136"}})));
  }

  void TearDown() override {
    if (HasFailure() && peers_ != nullptr) std::cerr << "named log:\n" << peers_->NamedLog();
  }

  static ValueMap TSIG(const GeneratedTSIGKey& k) {
    return {{"key_name", Value(k.name)},
            {"secret", Value(k.secret)},
            {"algorithm", Value(k.algorithm)}};
  }

  std::shared_ptr<RFC2136Group> Group(ValueMap extra, const std::string& server = "") {
    uint16_t port = peers_->named_port();
    if (!server.empty()) port = dns::SplitHostPort(server)->port;
    ValueMap opts{{"server", Value("127.0.0.1")}, {"port", Value(int64_t{port})}};
    for (auto& [k, v] : extra) opts[k] = v;
    auto g = plugin_.NewGroup("parent", opts);
    EXPECT_TRUE(g) << g.error().message();
    return g ? std::dynamic_pointer_cast<RFC2136Group>(*g) : nullptr;
  }

  // Asks named itself, over TCP, without recursion.
  static Result<dns::Message> AskNamed(const std::string& name, uint16_t type) {
    auto q = dns::BuildQuery(dns::RandomID(), name, type, {false, false, false});
    if (!q) return std::unexpected(q.error());
    auto raw = TCPToNamed(peers_->named_address(), *q);
    if (!raw) return std::unexpected(raw.error());
    return dns::ParseMessage(*raw);
  }

  // The DS set named serves for the child, sorted.
  static std::vector<Served> ServedDS(const std::string& child) {
    auto m = AskNamed(child, dns::kTypeDS);
    EXPECT_TRUE(m) << m.error().message();
    std::vector<Served> out;
    if (!m) return out;
    EXPECT_EQ(m->Rcode, 0) << child;
    for (const auto& ds : dns::ExtractRR<dns::DSRecord>(m->Answer, dns::kTypeDS)) {
      out.push_back({ds.KeyTag, ds.Algorithm, ds.DigestType, Lower(ds.Digest), ds.Hdr.TTL});
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The DS set named serves for the child, as records.
  static std::vector<dns::DSRecord> CurrentDS(const std::string& child) {
    auto m = AskNamed(child, dns::kTypeDS);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    return dns::ExtractRR<dns::DSRecord>(m->Answer, dns::kTypeDS);
  }

  // Another writer's UPDATE of the parent zone with its own key, sent to
  // named directly. Empty text when named applied it, otherwise why not.
  static std::string OtherWriter(const std::vector<dns::RR>& updates) {
    const GeneratedTSIGKey& k = keys_->at("hmac-sha256");
    auto key = dns::TSIGKey::New(dns::Qualify(k.name), k.algorithm, k.secret);
    if (!key) return key.error().message();
    auto msg = dns::BuildUpdate(dns::RandomID(), peers_->parent(), {}, updates);
    if (!msg) return msg.error().message();
    auto mac = key->Sign(*msg);
    if (!mac) return mac.error().message();
    auto raw = TCPToNamed(peers_->named_address(), *msg);
    if (!raw) return raw.error().message();
    if (auto st = key->VerifyResponse(*raw, *mac); !st) return st.error().message();
    auto m = dns::ParseMessage(*raw);
    if (!m) return m.error().message();
    if (m->Rcode != 0) return "rcode " + std::to_string(m->Rcode);
    return "";
  }

  static uint32_t ParentSerial() {
    auto m = AskNamed(peers_->parent(), dns::kTypeSOA);
    EXPECT_TRUE(m && !m->Answer.empty());
    if (!m || m->Answer.empty()) return 0;
    return std::get<dns::SOARecord>(m->Answer[0]).Serial;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  static inline Peers* peers_ = nullptr;
  static inline std::map<std::string, GeneratedTSIGKey>* keys_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  RFC2136Plugin plugin_;
  std::optional<logging::Logger> logger_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  const Context ctx_ = Context::Background();
};

TEST_F(RFC2136AgainstNamed, EachAlgorithmAddsAndRemovesDS) {
  const KeyRecord a = Key(1001, Digest('1')), b = Key(1002, Digest('2')),
                  c = Key(1003, Digest('3'));
  auto served = [](const KeyRecord& k) {
    return Served{k.Tag, k.Algorithm, k.DigestType, Lower(k.Digest), kSOAMinimum};
  };
  for (const char* alg : kAlgorithms) {
    SCOPED_TRACE(alg);
    auto g = Group({{"tsig", Value(TSIG(keys_->at(alg)))}});
    ASSERT_NE(g, nullptr);
    const std::string child = std::string("by-") + alg + ".parent.example";
    ASSERT_EQ(ServedDS(child), std::vector<Served>{});

    // Two additions, digests in upper case as the runner may send them.
    KeyRecord b_upper = b;
    for (auto& ch : b_upper.Digest) ch = static_cast<char>(std::toupper(ch));
    ClearLines();
    auto res = g->Update(ctx_, Req(child, {a, b_upper}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_FALSE(res->InProgress);
    EXPECT_EQ(ServedDS(child), (std::vector<Served>{served(a), served(b)}));
    const std::string bound = "plugin=rfc2136 group=parent zone=" + child + ".";
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{
                  "level=DEBUG msg=\"rfc2136: resolved authoritative parent zone via SOA\" " +
                      bound + " parent=parent.example. ttl=3600\n",
                  "level=INFO msg=\"rfc2136: updating DS records\" " + bound +
                      " parent_zone=parent.example. to_add=2 to_remove=0\n",
                  "level=INFO msg=\"rfc2136: DS update successful\" " + bound + "\n"}));

    // One in, one out, in one UPDATE.
    res = g->Update(ctx_, Req(child, {c}, {a}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(ServedDS(child), (std::vector<Served>{served(b), served(c)}));

    // Everything out.
    res = g->Update(ctx_, Req(child + ".", {}, {b, c}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(ServedDS(child), std::vector<Served>{});
  }
}

TEST_F(RFC2136AgainstNamed, TTLOptionOverridesTheSOAMinimum) {
  auto g = Group({{"tsig", Value(TSIG(keys_->at("hmac-sha512")))}, {"ttl", Value(300)}});
  ASSERT_NE(g, nullptr);
  const KeyRecord k = Key(2001, Digest('7'));
  auto res = g->Update(ctx_, Req("ttl.parent.example", {k}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(ServedDS("ttl.parent.example"),
            (std::vector<Served>{{2001, 13, 2, Lower(k.Digest), 300}}));
  bool debug_seen = false;
  for (const auto& l : Lines()) {
    if (l.find("resolved authoritative parent zone via SOA") != std::string::npos) {
      EXPECT_NE(l.find(" ttl=300\n"), std::string::npos) << l;
      debug_seen = true;
    }
  }
  EXPECT_TRUE(debug_seen);
}

TEST_F(RFC2136AgainstNamed, KeyNameInAnotherLetterCase) {
  GeneratedTSIGKey key = keys_->at("mixed");
  key.name = "mIXED-cASE-kEY";
  auto g = Group({{"tsig", Value(TSIG(key))}});
  ASSERT_NE(g, nullptr);
  const KeyRecord k = Key(6001, Digest('9'));
  auto res = g->Update(ctx_, Req("mixed.parent.example", {k}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(ServedDS("mixed.parent.example"),
            (std::vector<Served>{{6001, 13, 2, Lower(k.Digest), kSOAMinimum}}));
}

TEST_F(RFC2136AgainstNamed, LetterCaseAloneChangesNothing) {
  auto g = Group({{"tsig", Value(TSIG(keys_->at("hmac-sha224")))}});
  ASSERT_NE(g, nullptr);
  const KeyRecord k = Key(3001, Digest('b'));
  ASSERT_TRUE(g->Update(ctx_, Req("same.parent.example", {k})));
  const auto before = ServedDS("same.parent.example");
  ASSERT_EQ(before.size(), 1u);
  const uint32_t serial = ParentSerial();

  KeyRecord upper = k;
  for (auto& ch : upper.Digest) ch = static_cast<char>(std::toupper(ch));
  ClearLines();
  // The record held already, and one to remove that named does not hold.
  auto res = g->Update(ctx_, Req("same.parent.example", {upper}, {Key(3002, Digest('c'))}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "level=INFO msg=\"rfc2136: zone already up to date, skipping update\" "
                         "plugin=rfc2136 group=parent zone=same.parent.example.\n"});
  // No UPDATE reached named: its zone is as it was.
  EXPECT_EQ(ParentSerial(), serial);
  EXPECT_EQ(ServedDS("same.parent.example"), before);
}

TEST_F(RFC2136AgainstNamed, KeysTheServerDoesNotAccept) {
  const auto& held = peers_->Key("held.parent.example.");
  const std::vector<Served> held_ds = {{held.tag, 13, 2, held.ds_digest, 2}};
  ASSERT_EQ(ServedDS("held.parent.example"), held_ds);
  const uint32_t serial = ParentSerial();

  GeneratedTSIGKey wrong_secret = keys_->at("hmac-sha256");
  wrong_secret.secret = keys_->at("stranger").secret;
  GeneratedTSIGKey unknown_name = keys_->at("hmac-sha256");
  unknown_name.name = "nobody";
  struct Case {
    const char* name;
    GeneratedTSIGKey key;
    std::string message;
  } cases[] = {
      // named answers NOTAUTH with an unsigned TSIG carrying its error: the
      // very first exchange fails.
      {"wrong secret", wrong_secret,
       "rfc2136: querying current DS for held.parent.example.: server reported TSIG error BADSIG"},
      {"unknown key", unknown_name,
       "rfc2136: querying current DS for held.parent.example.: server reported TSIG error BADKEY"},
      // A key named knows, whose grant does not cover the zone.
      {"key without grant", keys_->at("stranger"),
       "rfc2136: UPDATE for held.parent.example. rejected by server: REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Group({{"tsig", Value(TSIG(c.key))}});
    ASSERT_NE(g, nullptr);
    ClearLines();
    auto res = g->Update(ctx_, Req("held.parent.example", {Key(4001, Digest('d'))},
                                   {Key(held.tag, held.ds_digest)}));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
    for (const auto& l : Lines()) EXPECT_EQ(l.find("DS update successful"), std::string::npos);
    EXPECT_EQ(ServedDS("held.parent.example"), held_ds);
    EXPECT_EQ(ParentSerial(), serial);
  }
}

TEST_F(RFC2136AgainstNamed, ZoneOutsideTheServer) {
  auto g = Group({{"tsig", Value(TSIG(keys_->at("hmac-sha256")))}});
  ASSERT_NE(g, nullptr);
  // named is no authority for elsewhere.test: it refuses the DS query, which
  // tells nothing of the DS set, so nothing more is asked or sent.
  auto res = g->Update(ctx_, Req("kid.elsewhere.test", {Key(5001, Digest('e'))}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "rfc2136: querying current DS for kid.elsewhere.test.: " +
                                       peers_->named_address() + ": rcode REFUSED");
}

TEST_F(RFC2136AgainstNamed, UpdateOutsideTheServersZonesIsRejected) {
  // A front that answers the DS query (no DS set) and the SOA query itself,
  // claiming a zone, and hands the UPDATE to named unchanged: named judges an
  // UPDATE for a zone it does not have, or for a record outside the zone
  // named in it.
  const GeneratedTSIGKey& key = keys_->at("hmac-sha384");
  const testing::TSIGKey signer{key.name + ".", key.algorithm, key.secret};
  std::mutex claimed_mu;
  std::string claimed;  // guarded by claimed_mu
  testing::DNSServer front([&](const testing::ReceivedQuery& q) {
    if (q.opcode == 0 && q.qtype == dns::kTypeSOA) {
      testing::Response r(q);
      std::lock_guard lock(claimed_mu);
      r.AA().Answer(claimed + " 60 IN SOA ns.parent.example. h.parent.example. 1 2 3 4 5");
      return testing::Reply::Bytes(testing::SignResponse(r.Wire(), q, signer));
    }
    if (q.opcode == 0 && q.qtype == dns::kTypeDS) {
      testing::Response r(q);
      return testing::Reply::Bytes(testing::SignResponse(r.AA().Wire(), q, signer));
    }
    auto raw = TCPToNamed(peers_->named_address(), q.wire);
    if (!raw) return testing::Reply{{}, true, false};
    return testing::Reply::Bytes(*raw);
  });
  auto g = Group({{"tsig", Value(TSIG(key))}}, front.address());
  ASSERT_NE(g, nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"elsewhere.test.", "NOTAUTH"},  // no such zone at named
      {"parent.example.", "NOTZONE"},  // kid.elsewhere.test. is not in it
  };
  const uint32_t serial = ParentSerial();
  for (const auto& [zone, rcode] : cases) {
    {
      std::lock_guard lock(claimed_mu);
      claimed = zone;
    }
    auto res = g->Update(ctx_, Req("kid.elsewhere.test", {Key(5002, Digest('f'))}));
    ASSERT_FALSE(res) << zone;
    EXPECT_EQ(res.error().message(),
              "rfc2136: UPDATE for kid.elsewhere.test. rejected by server: " + rcode);
  }
  EXPECT_EQ(ParentSerial(), serial);
  EXPECT_TRUE(front.Problems().empty());
}

TEST_F(RFC2136AgainstNamed, DSSetChangedByAnotherWriterBetweenReadAndUpdate) {
  // A front that hands every message to named and passes its answer back
  // unchanged. When an UPDATE comes through while a change is armed, the
  // other writer's change goes to named first: the plugin's UPDATE then
  // meets a DS set other than the one it read.
  std::mutex front_mu;
  std::vector<dns::RR> armed;           // guarded by front_mu
  std::string other_writer = "unsent";  // guarded by front_mu
  std::vector<uint16_t> update_rcodes;  // guarded by front_mu: named's answers to UPDATEs
  testing::DNSServer front([&](const testing::ReceivedQuery& q) {
    const bool update = q.opcode == 5;
    if (update) {
      std::lock_guard lock(front_mu);
      if (!armed.empty()) other_writer = OtherWriter(std::exchange(armed, {}));
    }
    auto raw = TCPToNamed(peers_->named_address(), q.wire);
    if (!raw) return testing::Reply{{}, true, false};
    if (update) {
      auto m = dns::ParseMessage(*raw);
      std::lock_guard lock(front_mu);
      update_rcodes.push_back(m ? m->Rcode : uint16_t{65535});
    }
    return testing::Reply::Bytes(*raw);
  });
  auto g = Group({{"tsig", Value(TSIG(keys_->at("hmac-sha512")))}}, front.address());
  ASSERT_NE(g, nullptr);

  // What the child wants at its parent in every case.
  const KeyRecord wanted = Key(7001, Digest('8'));
  const Served wanted_served{7001, 13, 2, Lower(wanted.Digest), kSOAMinimum};
  // The request the core makes of what named serves now, as a check does.
  auto request = [&](const std::string& child) {
    const auto delta = dns::CompareDS(CurrentDS(child), {wanted});
    return Req(child, delta.ToAdd, delta.ToRemove);
  };
  auto ds = [](const std::string& owner, uint16_t cls, uint32_t ttl, uint16_t tag,
               const std::string& digest) {
    dns::DSRecord r;
    r.Hdr = {.Name = owner, .Type = dns::kTypeDS, .Class = cls, .TTL = ttl};
    r.KeyTag = tag;
    r.Algorithm = 13;
    r.DigestType = 2;
    r.Digest = digest;
    return dns::RR(r);
  };
  struct Case {
    std::string child;
    std::vector<Served> before;
    std::vector<dns::RR> change;  // the other writer's
    uint16_t rcode;               // named's answer to the plugin's UPDATE
    std::vector<Served> left;     // by the other writer
    bool remove_all = false;      // the child asks for every DS to go, not for wanted
  } cases[] = {
      // One more record: the set read no longer matches.
      {"cas-added.parent.example.",
       {{7101, 13, 2, Digest('4'), 2}},
       {ds("cas-added.parent.example.", dns::kClassIN, 60, 7102, Digest('6'))},
       dns::kRcodeNXRRSet,
       // named gives the whole set the added record's TTL.
       {{7101, 13, 2, Digest('4'), 60}, {7102, 13, 2, Digest('6'), 60}}},
      // The whole set deleted (class ANY, no data).
      {"cas-emptied.parent.example.",
       {{7201, 13, 2, Digest('5'), 2}},
       {dns::GenericRecord{{"cas-emptied.parent.example.", dns::kTypeDS, dns::kClassAny, 0}, {}}},
       dns::kRcodeNXRRSet,
       {}},
      // No set when read, one now.
      {"cas-fresh.parent.example.",
       {},
       {ds("cas-fresh.parent.example.", dns::kClassIN, 60, 7302, Digest('6'))},
       dns::kRcodeYXRRSet,
       {{7302, 13, 2, Digest('6'), 60}}},
      // Every DS to go, and one more record meanwhile: the deletion of the
      // set read does not take it, nor anything else.
      {"cas-off.parent.example.",
       {{7401, 13, 2, Digest('7'), 2}},
       {ds("cas-off.parent.example.", dns::kClassIN, 60, 7402, Digest('6'))},
       dns::kRcodeNXRRSet,
       {{7401, 13, 2, Digest('7'), 60}, {7402, 13, 2, Digest('6'), 60}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    ASSERT_EQ(ServedDS(c.child), c.before);
    {
      std::lock_guard lock(front_mu);
      armed = c.change;
      other_writer = "unsent";
      update_rcodes.clear();
    }
    ClearLines();
    auto res = g->Update(ctx_, c.remove_all ? RemoveAll(c.child) : request(c.child));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "DS set changed at the parent during the update");
    {
      std::lock_guard lock(front_mu);
      EXPECT_EQ(other_writer, "");
      EXPECT_EQ(update_rcodes, std::vector<uint16_t>{c.rcode});
    }
    for (const auto& l : Lines()) EXPECT_EQ(l.find("DS update successful"), std::string::npos);
    // Nothing of the plugin's UPDATE was applied.
    EXPECT_EQ(ServedDS(c.child), c.left);

    // The next check starts from what named serves now, and gets through.
    res = g->Update(ctx_, c.remove_all ? RemoveAll(c.child) : request(c.child));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(ServedDS(c.child),
              c.remove_all ? std::vector<Served>{} : std::vector<Served>{wanted_served});
    std::lock_guard lock(front_mu);
    EXPECT_EQ(update_rcodes, (std::vector<uint16_t>{c.rcode, 0}));
  }
  EXPECT_TRUE(front.Problems().empty());
}

TEST_F(RFC2136AgainstNamed, RemoveAllEmptiesTheDSSetAndThenSendsNothing) {
  auto g = Group({{"tsig", Value(TSIG(keys_->at("hmac-sha256")))}});
  ASSERT_NE(g, nullptr);
  struct Case {
    std::string child;
    size_t held;  // DS records named serves before
  } cases[] = {{"off.parent.example", 2}, {"off-bare.parent.example", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    ASSERT_EQ(ServedDS(c.child).size(), c.held);
    const std::string bound = "plugin=rfc2136 group=parent zone=" + c.child + ".";
    const std::string up_to_date =
        "level=INFO msg=\"rfc2136: zone already up to date, skipping update\" " + bound + "\n";
    if (c.held > 0) {
      // The request lists one of the records, and one named does not hold:
      // both go, as every other would.
      ClearLines();
      auto res = g->Update(ctx_, RemoveAll(c.child, {Key(7501, Digest('1')), Key(9, Digest('9'))}));
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_FALSE(res->InProgress);
      EXPECT_EQ(ServedDS(c.child), std::vector<Served>{});
      EXPECT_EQ(Lines(),
                (std::vector<std::string>{
                    "level=DEBUG msg=\"rfc2136: resolved authoritative parent zone via SOA\" " +
                        bound + " parent=parent.example. ttl=3600\n",
                    "level=INFO msg=\"rfc2136: updating DS records\" " + bound +
                        " parent_zone=parent.example. to_add=0 to_remove=" +
                        std::to_string(c.held) + "\n",
                    "level=INFO msg=\"rfc2136: DS update successful\" " + bound + "\n"}));
    }
    // Nothing left: no UPDATE reaches named, whose zone stays as it is.
    const uint32_t serial = ParentSerial();
    ClearLines();
    auto res = g->Update(ctx_, RemoveAll(c.child));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(Lines(), std::vector<std::string>{up_to_date});
    EXPECT_EQ(ParentSerial(), serial);
  }
}

TEST_F(RFC2136AgainstNamed, ParentBroughtInLineWithTheChildsCDS) {
  // The road of one change: the desired key set and the current DS set as
  // the validating resolver gives them, their difference, one Update, and
  // the resolver then validating the new DS set.
  auto servers = resolver::ReadResolvConf(peers_->resolv_conf(), peers_->unbound_port());
  ASSERT_TRUE(servers) << servers.error().message();
  testing::LoopResolver unbound(std::move(*servers), 5s);
  const std::string zone = "drift.parent.example";
  const auto& key = peers_->Key(zone);

  auto desired = unbound.Run(unbound.client().FetchZoneKeys(ctx_, zone));
  ASSERT_TRUE(desired) << desired.error().message();
  auto current = unbound.Run(unbound.client().QueryDS(ctx_, zone));
  ASSERT_TRUE(current) << current.error().message();
  ASSERT_EQ(current->size(), 2u);  // the key's SHA-1 DS and the stale one
  auto delta = dns::CompareDS(*current, desired->keys);
  ASSERT_EQ(delta.ToAdd.size(), 1u);
  ASSERT_EQ(delta.ToRemove.size(), 2u);

  auto g = Group({{"tsig", Value(TSIG(keys_->at("hmac-sha1")))}});
  ASSERT_NE(g, nullptr);
  auto res = g->Update(ctx_, Req(zone, delta.ToAdd, delta.ToRemove));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(ServedDS(zone), (std::vector<Served>{{key.tag, 13, 2, key.ds_digest, kSOAMinimum}}));

  // The resolver caches for a second at most; the new set validates.
  Result<std::vector<dns::DSRecord>> after = Fail("not asked");
  for (int i = 0; i < 50; ++i) {
    after = unbound.Run(unbound.client().QueryDS(ctx_, zone));
    if (after && after->size() == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 1u);
  auto keys = unbound.Run(unbound.client().FetchZoneKeys(ctx_, zone));
  ASSERT_TRUE(keys) << keys.error().message();
  const auto aligned = dns::CompareDS(*after, keys->keys);
  EXPECT_TRUE(aligned.ToAdd.empty());
  EXPECT_TRUE(aligned.ToRemove.empty());
}

}  // namespace
}  // namespace keyferry
