/*
 * Checks how the rfc2136 plugin turns an option map into a group, without any DNS traffic. The
 * fixture initialises the plugin with a logger that writes into lines_, and Make builds a group
 * named "primary" from the options of a test. The tests then read the settings back through the
 * group's accessors, or compare the exact error text and the captured log lines.
 */
#include <gtest/gtest.h>

#include "plugin/rfc2136/rfc2136_plugin.h"

using namespace std::chrono_literals;

namespace keyferry::plugin::rfc2136 {
namespace {

class RFC2136SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = logging::Logger(logging::Level::kDebug,
                              [this](std::string_view l) { lines_.emplace_back(l); });
    // An option the plugin does not know must not make Init fail. The plugin=rfc2136 field added
    // here is what the log line expected below starts its fields with.
    ASSERT_TRUE(
        plugin_.Init(ValueMap{{"ignored", Value(1)}}, logger_->With({{"plugin", "rfc2136"}})));
  }
  // Passes a set-up error on unchanged, so tests can compare its full text, which includes the
  // group name "primary". On success the pointer is cast down to reach addr(), ttl(), client() and
  // auth().
  Result<std::shared_ptr<RFC2136Group>> Make(ValueMap opts) {
    auto g = plugin_.NewGroup("primary", opts);
    if (!g) return std::unexpected(g.error());
    return std::dynamic_pointer_cast<RFC2136Group>(*g);
  }

  RFC2136Plugin plugin_;
  std::optional<logging::Logger> logger_;
  std::vector<std::string> lines_;
};

TEST_F(RFC2136SetupTest, ServerAloneGivesTheDefaults) {
  auto g = Make({{"server", Value("192.0.2.1")}});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->addr(), "192.0.2.1:53");
  EXPECT_FALSE((*g)->ttl());
  EXPECT_EQ((*g)->client().timeout, 0s);
  EXPECT_EQ((*g)->auth().mode, authMode::kNone);
  EXPECT_EQ((*g)->Name(), "rfc2136");
  EXPECT_FALSE((*g)->Capabilities().RequiresCDNSKEY);
  // One line in total: Init has logged nothing, and NewGroup logs once.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "level=INFO msg=\"rfc2136 group configured\" plugin=rfc2136 group=primary "
            "server=192.0.2.1 port=53 "
            "auth=none timeout=0s\n");
}

TEST_F(RFC2136SetupTest, AddressesPortsTTLAndTimeouts) {
  // An IPv6 address gets brackets before the port is appended, as in [2001:db8::1]:5353. A port
  // may be a number or text, and a fraction is cut off, so 5353.7 gives 5353. The ttl reaches up
  // to 4294967295, the largest uint32_t, while a null ttl counts as unset. A negative timeout is
  // accepted at set-up.
  struct Case {
    ValueMap opts;
    std::string addr;
    std::optional<uint32_t> ttl;
    Duration timeout;
  } cases[] = {
      {{{"server", Value("2001:db8::1")}, {"port", Value(5353)}}, "[2001:db8::1]:5353", {}, 0s},
      {{{"server", Value("ns1.example.net")}}, "ns1.example.net:53", {}, 0s},
      {{{"server", Value("h")}, {"port", Value("5353")}}, "h:5353", {}, 0s},
      {{{"server", Value("h")}, {"port", Value(5353.7)}}, "h:5353", {}, 0s},
      {{{"server", Value("h")}, {"ttl", Value(300)}, {"timeout", Value("5s")}}, "h:53", 300, 5s},
      {{{"server", Value("h")}, {"ttl", Value(int64_t{4294967295})}, {"timeout", Value("-1s")}},
       "h:53",
       4294967295u,
       -1s},
      {{{"server", Value("h")}, {"ttl", Value()}}, "h:53", {}, 0s},
  };
  for (auto& c : cases) {
    auto g = Make(c.opts);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ((*g)->addr(), c.addr);
    // Compares optionals, so {} in a case demands that no ttl is set, which differs from a ttl of
    // 0.
    EXPECT_EQ((*g)->ttl(), c.ttl);
    EXPECT_EQ((*g)->client().timeout, c.timeout);
  }
}

TEST_F(RFC2136SetupTest, TSIGTableDefaultsAndQualifiedNames) {
  auto g = Make(
      {{"server", Value("h")},
       {"tsig", Value(ValueMap{{"key_name", Value("ddns-Key")}, {"secret", Value("c2VjcmV0")}})}});
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ((*g)->auth().mode, authMode::kTSIG);
  // Only the closing dot is added; the capital K stays as configured.
  EXPECT_EQ((*g)->auth().tsig->keyName, "ddns-Key.");
  EXPECT_EQ((*g)->auth().tsig->algorithm, "hmac-sha256.");
  // The secret must not reach the log, which names just the kind of authentication.
  EXPECT_EQ(lines_.back().find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(lines_.back().find("auth=tsig"), std::string::npos);

  // A name that already ends in a dot gets no second one, and the algorithm keeps its upper case.
  // The secret "x" is not valid base64, yet set-up accepts it.
  auto h = Make({{"server", Value("h")},
                 {"tsig", Value(ValueMap{{"key_name", Value("k.")},
                                         {"secret", Value("x")},
                                         {"algorithm", Value("HMAC-SHA512")}})}});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->auth().tsig->keyName, "k.");
  EXPECT_EQ((*h)->auth().tsig->algorithm, "HMAC-SHA512.");
}

TEST_F(RFC2136SetupTest, ErrorsInTheirOrder) {
  // A complete table, so that the case using it gets past the tsig checks and reaches the sig0
  // error.
  const ValueMap tsig_ok{{"key_name", Value("k")}, {"secret", Value("c2VjcmV0")}};
  // Cases with two faults fix the order of the checks: an empty server is reported before port 0,
  // and a missing tsig secret before sig0. The key sig0 is refused even when false, so its
  // presence counts, not its value. Ports 0 and 65536 and ttls 0 and 4294967296 lie one step
  // outside the allowed ranges. A timeout needs text with a unit, so both 5 and "5" fail.
  struct Case {
    ValueMap opts;
    const char* message;
  } cases[] = {
      {{}, "rfc2136: group primary: missing required field 'server'"},
      {{{"server", Value(5)}}, "rfc2136: group primary: missing required field 'server'"},
      {{{"server", Value("")}, {"port", Value(0)}},
       "rfc2136: group primary: missing required field 'server'"},
      {{{"server", Value("h")}, {"port", Value(0)}},
       "rfc2136: group primary: port must be between 1 and 65535"},
      {{{"server", Value("h")}, {"port", Value(65536)}},
       "rfc2136: group primary: port must be between 1 and 65535"},
      {{{"server", Value("h")}, {"port", Value("x")}},
       "rfc2136: group primary: invalid port \"x\": strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{{"server", Value("h")}, {"ttl", Value(0)}},
       "rfc2136: group primary: ttl must be between 1 and 4294967295"},
      {{{"server", Value("h")}, {"ttl", Value(int64_t{4294967296})}},
       "rfc2136: group primary: ttl must be between 1 and 4294967295"},
      {{{"server", Value("h")}, {"ttl", Value(true)}},
       "rfc2136: group primary: unsupported ttl type bool"},
      {{{"server", Value("h")}, {"tsig", Value("k")}},
       "rfc2136: group primary: [plugin_config.tsig] must be a table"},
      {{{"server", Value("h")}, {"tsig", Value(ValueMap{{"secret", Value("x")}})}},
       "rfc2136: group primary: [plugin_config.tsig] missing required field 'key_name'"},
      {{{"server", Value("h")},
        {"tsig", Value(ValueMap{{"key_name", Value("k")}, {"secret", Value("")}})}},
       "rfc2136: group primary: [plugin_config.tsig] missing required field 'secret'"},
      {{{"server", Value("h")},
        {"tsig", Value(ValueMap{{"key_name", Value("k")}})},
        {"sig0", Value(true)}},
       "rfc2136: group primary: [plugin_config.tsig] missing required field 'secret'"},
      {{{"server", Value("h")}, {"tsig", Value(tsig_ok)}, {"sig0", Value(false)}},
       "rfc2136: group primary: SIG(0) authentication is not yet implemented"},
      {{{"server", Value("h")}, {"timeout", Value(5)}},
       "rfc2136: group primary: unsupported timeout type int64"},
      {{{"server", Value("h")}, {"timeout", Value("5")}},
       "rfc2136: group primary: invalid timeout \"5\": time: missing unit in duration \"5\""},
  };
  for (auto& c : cases) {
    // lines_ belongs to the fixture and lasts through the loop, so it is emptied to tie the check
    // below to this case alone.
    lines_.clear();
    auto g = Make(c.opts);
    ASSERT_FALSE(g) << c.message;
    EXPECT_EQ(g.error().message(), c.message);
    // A group that could not be built must not be logged as configured.
    EXPECT_TRUE(lines_.empty());
  }
}

}  // namespace
}  // namespace keyferry::plugin::rfc2136
