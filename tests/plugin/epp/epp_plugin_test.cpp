/*
 * Tests how the EPP plugin is configured. ParseGroupSettings turns a group's options into
 * settings, filling in defaults and naming the group and option in its errors. EPPPlugin takes the
 * options shared by all groups in Init, which comes before NewGroup; NewGroup then builds a group
 * from its own options. The tests start from one small valid option map and change a few keys at a
 * time, and they check that passwords stay out of errors and logs.
 */
#include "plugin/epp/epp_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace keyferry::plugin::epp {
namespace {

// Holds just the three required options, so that removing any one of them must fail and everything
// else takes its default.
ValueMap base() {
  return ValueMap{{"server", Value("epp.example.net")},
                  {"client_id", Value("kf")},
                  {"password", Value("secret-pw-1")}};
}

TEST(EppOptionsTest, DefaultsAndTheServersForms) {
  auto s = ParseGroupSettings("g", base());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->session.host, "epp.example.net");
  EXPECT_EQ(s->session.port, 700);
  EXPECT_EQ(s->iface, Interface::kDS);
  EXPECT_EQ(s->sessions, 1);
  EXPECT_EQ(s->session.timeout, std::chrono::seconds(30));
  EXPECT_TRUE(s->tls.ca_file.empty() && s->tls.cert_file.empty());

  struct Case {
    const char* server;
    const char* host;
    uint16_t port;
  };
  // A single colon separates host and port, but an IPv6 address has colons of its own. It needs
  // brackets to carry a port, and the brackets are dropped from the host; without them 2001:db8::1
  // is all host, and the port stays 700.
  const Case cases[] = {{"epp.example.net:7000", "epp.example.net", 7000},
                        {"192.0.2.1", "192.0.2.1", 700},
                        {"[2001:db8::1]:7001", "2001:db8::1", 7001},
                        {"[2001:db8::1]", "2001:db8::1", 700},
                        {"2001:db8::1", "2001:db8::1", 700}};
  for (const auto& c : cases) {
    ValueMap o = base();
    o["server"] = Value(c.server);
    auto got = ParseGroupSettings("g", o);
    ASSERT_TRUE(got) << c.server << ": " << got.error().message();
    EXPECT_EQ(got->session.host, c.host) << c.server;
    EXPECT_EQ(got->session.port, c.port) << c.server;
  }

  // The bounds and pairs are met here: 16 is the most sessions allowed, and the certificate and
  // private key files must be given together.
  ValueMap o = base();
  o["interface"] = Value("key");
  o["sessions"] = Value(int64_t{16});
  o["timeout"] = Value("5s");
  o["certificate_file"] = Value("/etc/keyferry/epp.pem");
  o["private_key_file"] = Value("/etc/keyferry/epp.key");
  auto full = ParseGroupSettings("g", o);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->iface, Interface::kKey);
  EXPECT_EQ(full->sessions, 16);
  EXPECT_EQ(full->session.timeout, std::chrono::seconds(5));
  EXPECT_EQ(full->tls.cert_file, "/etc/keyferry/epp.pem");
}

TEST(EppOptionsTest, ErrorsNameTheGroupAndTheOption) {
  struct Case {
    const char* key;
    std::optional<Value> value;  // nothing: the key is removed
    const char* error;
  };
  const Case cases[] = {
      {"server", std::nullopt, "epp: group g: missing required field 'server'"},
      {"client_id", std::nullopt, "epp: group g: missing required field 'client_id'"},
      {"password", std::nullopt, "epp: group g: missing required field 'password'"},
      {"password", Value(""), "epp: group g: missing required field 'password'"},
      {"server", Value("epp.example.net:0"),
       "epp: group g: server: port must be between 1 and 65535"},
      {"server", Value("epp.example.net:70000"), "server: port must be between 1 and 65535"},
      {"server", Value("epp.example.net:x"), "server: port must be between 1 and 65535"},
      {"server", Value("[2001:db8::1"), "server: missing ']'"},
      {"server", Value(":700"), "server: missing host"},
      {"certificate_file", Value("/c.pem"), "certificate_file requires private_key_file"},
      {"private_key_file", Value("/k.pem"), "private_key_file requires certificate_file"},
      {"ca_file", Value(""), "ca_file must be a file name"},
      {"interface", Value("both"), "epp: group g: interface must be one of: ds, key"},
      {"sessions", Value(int64_t{0}), "sessions must be between 1 and 16"},
      {"sessions", Value(int64_t{17}), "sessions must be between 1 and 16"},
      {"timeout", Value("0s"), "timeout must be greater than zero"},
      {"max_concurrency", Value(int64_t{2}),
       "max_concurrency belongs in [plugins.epp], not in a group"},
  };
  for (const auto& c : cases) {
    ValueMap o = base();
    if (c.value) {
      o[c.key] = *c.value;
    } else {
      o.erase(c.key);
    }
    auto got = ParseGroupSettings("g", o);
    ASSERT_FALSE(got) << c.key;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.key << ": " << got.error().message();
    // The text searched for is the password in base(), so the two must change together or this
    // check no longer looks for anything real.
    EXPECT_EQ(got.error().message().find("secret-pw-1"), std::string::npos) << "the password shows";
  }
}

TEST(EppPluginTest, GlobalOptionsFilesAndCapabilities) {
  const auto log = logging::Default();
  EPPPlugin p;
  // A zero is refused for both options rather than read as no limit or no wait. The same plugin
  // object must still accept a later Init, which here gets no options and falls back to a limit of
  // 1 and kDefaultWaitPending.
  EXPECT_FALSE(p.Init(ValueMap{{"max_concurrency", Value(int64_t{0})}}, log));
  EXPECT_FALSE(p.Init(ValueMap{{"wait_pending", Value("0s")}}, log));
  ASSERT_TRUE(p.Init(std::nullopt, log));
  EXPECT_EQ(Limit(p.throttle.get()), 1);
  EXPECT_EQ(p.wait_pending, kDefaultWaitPending);

  ValueMap o = base();
  o["ca_file"] = Value("/nonexistent/ca.pem");
  // A CA file that cannot be read makes NewGroup fail, and the message must give both the option
  // and the path.
  auto bad = p.NewGroup("g", o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("ca_file \"/nonexistent/ca.pem\""), std::string::npos)
      << bad.error().message();

  // Starting again from base() drops the bad ca_file, which would otherwise make this group fail
  // too.
  o = base();
  o["interface"] = Value("key");
  auto g = p.NewGroup("g", o);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE((*g)->Capabilities().RequiresCDNSKEY) << "key data comes from the child's CDNSKEY";
  EXPECT_EQ((*g)->Name(), "epp");
  EXPECT_TRUE((*g)->Close());
  auto ds = p.NewGroup("g", base());
  ASSERT_TRUE(ds);
  EXPECT_FALSE((*ds)->Capabilities().RequiresCDNSKEY);
}

TEST(EppPluginTest, CredentialsOutsideTheSchemasLengthsAreWarnedOf) {
  struct Case {
    std::string client_id, password, warning;
  };
  // The rows sit on both sides of each bound: client ids of 3 and 16 characters pass while 2 and
  // 17 warn, and passwords of 6 and 16 pass while 5 and 17 warn. An unusual length only warns, so
  // NewGroup must succeed in every row.
  const std::vector<Case> cases = {
      {"kf-registrar", "secret-pw-1", ""},
      {"abc", "sixsix", ""},
      {"abcdefghijklmnop", "0123456789abcdef", ""},
      {"ab", "secret-pw-1", "epp client_id is not 3 to 16 characters long"},
      {"abcdefghijklmnopq", "secret-pw-1", "epp client_id is not 3 to 16 characters long"},
      {"kf-registrar", "five5", "epp password is not 6 to 16 characters long"},
      {"kf-registrar", "0123456789abcdefg", "epp password is not 6 to 16 characters long"},
  };
  for (const auto& c : cases) {
    // A new capture for each row starts the counts afresh; two rows expect the same client_id
    // warning, each exactly once. It is set up before Init is given logging::Default().
    testing::LogCapture logs;
    EPPPlugin p;
    ASSERT_TRUE(p.Init(std::nullopt, logging::Default()));
    ValueMap o = base();
    o["client_id"] = Value(c.client_id);
    o["password"] = Value(c.password);
    auto g = p.NewGroup("g", o);
    ASSERT_TRUE(g) << g.error().message();
    // Adding both counts also catches a second warning about the credential that is in order; the
    // check below then makes sure that the one warning names the right option.
    EXPECT_EQ(logs.Count("is not 3 to 16") + logs.Count("is not 6 to 16"),
              c.warning.empty() ? 0u : 1u)
        << c.client_id << " " << c.password;
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.Count(c.warning), 1u) << c.client_id;
    }
    EXPECT_EQ(logs.Count(c.password), 0u) << "the password shows";
    (*g)->Close();
  }
}

}  // namespace
}  // namespace keyferry::plugin::epp
