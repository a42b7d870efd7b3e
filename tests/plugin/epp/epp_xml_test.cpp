/*
 * Checks both directions of the EPP XML layer: ParseMessage turning server replies into values,
 * and the command builders turning values into XML. The parsing tests feed literal messages and
 * read the returned result in two stages, first that it succeeded, then which kind of message it
 * holds. The building tests never compare whole strings; they reparse each command and query it
 * with Select, so attribute quoting or layout may change freely. A last test runs the builders'
 * output through a schema check, with deliberately broken commands as the control. The tests share
 * no mutable state and can run in any order.
 */
#include "plugin/epp/epp_xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <vector>

#include "support/epp_schema.h"

namespace keyferry::plugin::epp {
namespace {

// The texts (or attribute values) the XPath expression selects in a message
// the plugin built; prefixes epp, domain and secDNS name the three
// namespaces.
std::vector<std::string> Select(const std::string& xml, const char* expr) {
  // Matches come back in the order of the node set. The list is also empty when the expression is
  // invalid or yields something other than nodes, so an emptiness check is only as good as its
  // path.
  std::vector<std::string> out;
  // NONET keeps the parser off the network; the other two flags stop libxml2 from printing its own
  // diagnostics into the test output.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // A marker rather than an empty list: a check that some element is absent would otherwise pass
  // on a command that is not XML at all.
  if (doc == nullptr) return {"<not XML>"};
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  // XPath 1.0 matches an unprefixed name only against elements in no namespace, so even the EPP
  // default namespace needs a prefix here. libxml2 copies the URI, so the temporary string may die
  // at the end of the statement.
  xmlXPathRegisterNs(ctx, BAD_CAST "epp", BAD_CAST std::string(kEppNS).c_str());
  xmlXPathRegisterNs(ctx, BAD_CAST "domain", BAD_CAST std::string(kDomainNS).c_str());
  xmlXPathRegisterNs(ctx, BAD_CAST "secDNS", BAD_CAST std::string(kSecDNSNS).c_str());
  xmlXPathObject* res = xmlXPathEvalExpression(BAD_CAST expr, ctx);
  if (res != nullptr && res->nodesetval != nullptr) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      // The content comes back with entities resolved, so an escaped &lt; in the message reads as
      // < here. It is a fresh allocation that this loop must release with xmlFree after copying
      // it.
      xmlChar* t = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
      out.emplace_back(reinterpret_cast<const char*>(t));
      xmlFree(t);
    }
  }
  // The result's node set points into the document, so it goes first and the document last. A null
  // result is accepted by this call.
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return out;
}

using Texts = std::vector<std::string>;

const char* kGreeting = R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<epp xmlns="urn:ietf:params:xml:ns:epp-1.0">
  <greeting>
    <svID>Example EPP server epp.example.com</svID>
    <svDate>2027-01-04T22:00:00.0Z</svDate>
    <svcMenu>
      <version>1.0</version>
      <lang>en</lang>
      <objURI>urn:ietf:params:xml:ns:domain-1.0</objURI>
      <objURI>urn:ietf:params:xml:ns:host-1.0</objURI>
      <svcExtension><extURI>urn:ietf:params:xml:ns:secDNS-1.1</extURI></svcExtension>
    </svcMenu>
    <dcp><access><all/></access><statement><purpose><admin/></purpose><recipient><ours/></recipient><retention><stated/></retention></statement></dcp>
  </greeting>
</epp>)";

// The extension URI sits one level deeper than the object URIs, inside svcExtension, and must land
// in its own list rather than among the objects.
TEST(EppXmlTest, GreetingNamesTheServicesOnOffer) {
  auto m = ParseMessage(kGreeting);
  ASSERT_TRUE(m) << m.error().message();
  // get_if gives null when the message was read as another kind, which fails the next check
  // instead of throwing.
  const auto* g = std::get_if<Greeting>(&*m);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->server_id, "Example EPP server epp.example.com");
  EXPECT_EQ(g->objects,
            (Texts{"urn:ietf:params:xml:ns:domain-1.0", "urn:ietf:params:xml:ns:host-1.0"}));
  EXPECT_EQ(g->extensions, (Texts{"urn:ietf:params:xml:ns:secDNS-1.1"}));
}

// Two replies cover the two forms of secDNS data, DS records and keys; each must fill its own list
// and leave the other empty or untouched.
TEST(EppXmlTest, InfoResponseCarriesStatusesAndSecDNSData) {
  const char* ds = R"(<epp xmlns="urn:ietf:params:xml:ns:epp-1.0"><response>
    <result code="1000"><msg lang="en">Command completed successfully</msg></result>
    <resData><domain:infData xmlns:domain="urn:ietf:params:xml:ns:domain-1.0">
      <domain:name>example.com</domain:name><domain:roid>EXAMPLE1-REP</domain:roid>
      <domain:status s="ok"/><domain:status s="clientTransferProhibited">locked</domain:status>
    </domain:infData></resData>
    <extension><secDNS:infData xmlns:secDNS="urn:ietf:params:xml:ns:secDNS-1.1">
      <secDNS:maxSigLife>604800</secDNS:maxSigLife>
      <secDNS:dsData><secDNS:keyTag>12345</secDNS:keyTag><secDNS:alg>13</secDNS:alg>
        <secDNS:digestType>2</secDNS:digestType><secDNS:digest>49FD46E6C4B45C55D4AC</secDNS:digest></secDNS:dsData>
      <secDNS:dsData><secDNS:keyTag>2</secDNS:keyTag><secDNS:alg>8</secDNS:alg>
        <secDNS:digestType>1</secDNS:digestType><secDNS:digest> aa11 </secDNS:digest></secDNS:dsData>
    </secDNS:infData></extension>
    <trID><clTRID>kf-1</clTRID><svTRID>SV-9</svTRID></trID></response></epp>)";
  auto m = ParseMessage(ds);
  ASSERT_TRUE(m) << m.error().message();
  const auto& r = std::get<Response>(*m);
  EXPECT_EQ(r.code, 1000);
  EXPECT_EQ(r.message, "Command completed successfully");
  EXPECT_EQ(r.cl_trid, "kf-1");
  EXPECT_EQ(r.sv_trid, "SV-9");
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.info->name, "example.com");
  // A status is its s attribute: the text "locked" inside the second element is not reported.
  EXPECT_EQ(r.info->statuses, (Texts{"ok", "clientTransferProhibited"}));
  // The fields run key tag, algorithm, digest type, digest. The second digest is sent as " aa11 "
  // and expected as "aa11": surrounding blanks go, but the letter case stays as received.
  EXPECT_EQ(r.info->ds,
            (std::vector<DSData>{{12345, 13, 2, "49FD46E6C4B45C55D4AC"}, {2, 8, 1, "aa11"}}));
  EXPECT_TRUE(r.info->keys.empty());

  // This reply has neither a clTRID nor any status element, so it also shows that both may be
  // missing without the message being refused.
  const char* keys = R"(<epp xmlns="urn:ietf:params:xml:ns:epp-1.0"><response>
    <result code="1000"><msg>ok</msg></result>
    <resData><domain:infData xmlns:domain="urn:ietf:params:xml:ns:domain-1.0"><domain:name>example.com</domain:name></domain:infData></resData>
    <extension><secDNS:infData xmlns:secDNS="urn:ietf:params:xml:ns:secDNS-1.1">
      <secDNS:keyData><secDNS:flags>257</secDNS:flags><secDNS:protocol>3</secDNS:protocol>
        <secDNS:alg>13</secDNS:alg><secDNS:pubKey>AQPJ////4Q==</secDNS:pubKey></secDNS:keyData>
    </secDNS:infData></extension>
    <trID><svTRID>SV-10</svTRID></trID></response></epp>)";
  // Assigning to m replaces the response that r refers to, so r must not be used from here on; k
  // is taken anew.
  m = ParseMessage(keys);
  ASSERT_TRUE(m) << m.error().message();
  const auto& k = std::get<Response>(*m);
  ASSERT_TRUE(k.info);
  EXPECT_EQ(k.info->keys, (std::vector<KeyData>{{257, 3, 13, "AQPJ////4Q=="}}));
  EXPECT_TRUE(k.info->statuses.empty());
}

// The reply holds two msg elements and two transaction id pairs, which makes it easy to pick up
// the wrong one.
TEST(EppXmlTest, PollMessageTellsThePendingActionsOutcome) {
  const char* poll = R"(<epp xmlns="urn:ietf:params:xml:ns:epp-1.0"><response>
    <result code="1301"><msg>Command completed successfully; ack to dequeue</msg></result>
    <msgQ count="5" id="12345"><qDate>2027-01-04T22:01:00.0Z</qDate><msg>Pending action completed successfully.</msg></msgQ>
    <resData><domain:panData xmlns:domain="urn:ietf:params:xml:ns:domain-1.0">
      <domain:name paResult="1">example.com</domain:name>
      <domain:paTRID><clTRID>kf-7</clTRID><svTRID>SV-7</svTRID></domain:paTRID>
      <domain:paDate>2027-01-04T22:00:00.0Z</domain:paDate></domain:panData></resData>
    <trID><clTRID>kf-8</clTRID><svTRID>SV-8</svTRID></trID></response></epp>)";
  auto m = ParseMessage(poll);
  ASSERT_TRUE(m) << m.error().message();
  const auto& r = std::get<Response>(*m);
  EXPECT_EQ(r.code, 1301);
  ASSERT_TRUE(r.queue);
  EXPECT_EQ(r.queue->count, 5);
  EXPECT_EQ(r.queue->id, "12345");
  // This is the msg inside msgQ, not the one inside result that ends in "ack to dequeue".
  EXPECT_EQ(r.queue->text, "Pending action completed successfully.");
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->name, "example.com");
  // Derived from the attribute paResult="1" on the name.
  EXPECT_TRUE(r.pending->succeeded);
  // The ids come from paTRID and name the earlier command that has now finished; kf-8 and SV-8
  // belong to this poll exchange.
  EXPECT_EQ(r.pending->cl_trid, "kf-7");
  EXPECT_EQ(r.pending->sv_trid, "SV-7");
}

// A refusal by the server is still a well-formed message: ParseMessage succeeds, and the caller
// learns of the refusal from the code, here 2304.
TEST(EppXmlTest, ErrorResultsKeepTheirCodeMessageAndReasons) {
  const char* refused = R"(<epp xmlns="urn:ietf:params:xml:ns:epp-1.0"><response>
    <result code="2304"><msg>Object status prohibits operation</msg>
      <extValue><value><domain:name xmlns:domain="urn:ietf:params:xml:ns:domain-1.0">example.com</domain:name></value>
        <reason>clientUpdateProhibited</reason></extValue></result>
    <trID><clTRID>kf-2</clTRID><svTRID>SV-2</svTRID></trID></response></epp>)";
  auto m = ParseMessage(refused);
  ASSERT_TRUE(m) << m.error().message();
  const auto& r = std::get<Response>(*m);
  EXPECT_EQ(r.code, 2304);
  EXPECT_EQ(r.message, "Object status prohibits operation");
  // The reason is taken from extValue, where it follows a value element that holds the object's
  // name.
  EXPECT_EQ(r.reason, "clientUpdateProhibited");
}

TEST(EppXmlTest, AnythingButWellFormedEppIsRefused) {
  // The field error is a fragment that the message must contain, not the whole text.
  struct Case {
    const char* name;
    std::string xml;
    const char* error;
  };
  // The leading space lets the rows append this directly to a tag name, as in "<epp" + ns.
  const std::string ns = R"( xmlns="urn:ietf:params:xml:ns:epp-1.0")";
  // The two root rows each get one half right, the name or the namespace, so both halves must be
  // checked. A DTD is refused for being there, whether its entity is internal or external. The
  // numeric rows sit just past a limit: 999 is one below the accepted 1000, and 65536 is one above
  // what a 16-bit key tag can hold.
  const Case cases[] = {
      {"not XML", "hello", "not well-formed XML"},
      {"cut short", "<epp" + ns + "><response><result code=\"1000\">", "not well-formed XML"},
      {"another namespace", R"(<epp xmlns="urn:example"><greeting/></epp>)", "root is not <epp>"},
      {"another root", "<html" + ns + "/>", "root is not <epp>"},
      {"entity defined in a DTD",
       "<!DOCTYPE epp [<!ENTITY boom \"lol\">]><epp" + ns +
           "><response><result code=\"1000\"><msg>&boom;</msg></result></response></epp>",
       "document type declaration"},
      {"external entity",
       "<!DOCTYPE epp [<!ENTITY f SYSTEM \"file:///etc/passwd\">]><epp" + ns +
           "><response><result code=\"1000\"><msg>&f;</msg></result></response></epp>",
       "document type declaration"},
      {"undefined entity",
       "<epp" + ns + "><response><result code=\"1000\"><msg>&f;</msg></result></response></epp>",
       "not well-formed XML"},
      {"no result", "<epp" + ns + "><response><trID><svTRID>x</svTRID></trID></response></epp>",
       "without a result"},
      {"result code not a number",
       "<epp" + ns + "><response><result code=\"abc\"/></response></epp>", "result code \"abc\""},
      {"result code too small", "<epp" + ns + "><response><result code=\"999\"/></response></epp>",
       "result code \"999\""},
      {"neither greeting nor response", "<epp" + ns + "><hello/></epp>",
       "neither a greeting nor a response"},
      {"greeting without its menu", "<epp" + ns + "><greeting><svID>x</svID></greeting></epp>",
       "without svcMenu"},
      {"key tag out of range",
       "<epp" + ns +
           R"(><response><result code="1000"/><resData><domain:infData xmlns:domain="urn:ietf:params:xml:ns:domain-1.0"/></resData><extension><secDNS:infData xmlns:secDNS="urn:ietf:params:xml:ns:secDNS-1.1"><secDNS:dsData><secDNS:keyTag>65536</secDNS:keyTag><secDNS:alg>8</secDNS:alg><secDNS:digestType>2</secDNS:digestType><secDNS:digest>AA</secDNS:digest></secDNS:dsData></secDNS:infData></extension></response></epp>)",
       "keyTag \"65536\""},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.xml);
    // Stops the whole test, since the checks below read m.error(), which exists only on failure.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), ErrorKind::kDataLoss) << c.name;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos)
        << c.name << ": " << m.error().message();
    // Guards the external entity row: a password file usually starts with "root:", so finding that
    // would mean the file was read and quoted. The colon keeps it distinct from the expected "root
    // is not <epp>".
    EXPECT_EQ(m.error().message().find("root:"), std::string::npos)
        << c.name << ": a file's text shows";
  }
}

TEST(EppXmlTest, CommandsCarryTheirDataEscapedAndInTheSchemasOrder) {
  // The password holds all five characters that XML can require to be escaped. Select undoes the
  // escaping, so getting the same string back proves that it was done correctly, and only once.
  const std::string login = LoginCommand("client-1", R"(p<&>"'w)", {std::string(kDomainNS)},
                                         {std::string(kSecDNSNS)}, "kf-a-1");
  EXPECT_EQ(Select(login, "/epp:epp/epp:command/epp:login/epp:clID"), Texts{"client-1"});
  EXPECT_EQ(Select(login, "/epp:epp/epp:command/epp:login/epp:pw"), Texts{R"(p<&>"'w)"});
  // The wildcard returns the children in document order, so this fixes version before lang as well
  // as their values.
  EXPECT_EQ(Select(login, "/epp:epp/epp:command/epp:login/epp:options/*"), (Texts{"1.0", "en"}));
  EXPECT_EQ(Select(login, "/epp:epp/epp:command/epp:login/epp:svcs/epp:objURI"),
            Texts{std::string(kDomainNS)});
  EXPECT_EQ(Select(login, "/epp:epp/epp:command/epp:login/epp:svcs/epp:svcExtension/epp:extURI"),
            Texts{std::string(kSecDNSNS)});
  EXPECT_EQ(Select(login, "/epp:epp/epp:command/epp:clTRID"), Texts{"kf-a-1"});

  const std::string info = InfoCommand("example.com", "kf-a-2");
  EXPECT_EQ(Select(info, "/epp:epp/epp:command/epp:info/domain:info/domain:name"),
            Texts{"example.com"});
  EXPECT_EQ(Select(info, "/epp:epp/epp:command/epp:info/domain:info/domain:name/@hosts"),
            Texts{"none"});

  SecDNSChange change;
  change.remove_ds = {{1, 8, 2, "AA"}};
  change.add_ds = {{2, 13, 2, "BB"}, {3, 13, 4, "CC"}};
  const std::string update = UpdateCommand("example.com", change, "kf-a-3");
  // The name is the only child of domain:update; the DS change travels entirely in the command's
  // extension.
  EXPECT_EQ(Select(update, "/epp:epp/epp:command/epp:update/domain:update/*"),
            Texts{"example.com"});
  const std::string sec = "/epp:epp/epp:command/epp:extension/secDNS:update";
  EXPECT_EQ(Select(update, (sec + "/secDNS:rem/secDNS:dsData/secDNS:keyTag").c_str()), Texts{"1"});
  EXPECT_EQ(Select(update, (sec + "/secDNS:add/secDNS:dsData/secDNS:digest").c_str()),
            (Texts{"BB", "CC"}));
  // Takes the first child whatever it is, then keeps it only if it is a rem. The lookups by name
  // above would succeed in either order.
  EXPECT_EQ(Select(update, (sec + "/*[1]/self::secDNS:rem").c_str()).size(), 1u)
      << "rem comes first";
  EXPECT_EQ(Select(update, (sec + "/*[2]/self::secDNS:add").c_str()).size(), 1u);
  EXPECT_EQ(Select(update, "/epp:epp/epp:command/epp:clTRID"), Texts{"kf-a-3"});

  SecDNSChange all;
  all.remove_all = true;
  const std::string removal = UpdateCommand("example.com", all, "kf-a-4");
  // remove_all becomes a single flag element in place of a list of records.
  EXPECT_EQ(Select(removal, (sec + "/secDNS:rem/secDNS:all").c_str()), Texts{"true"});
  EXPECT_TRUE(Select(removal, (sec + "/secDNS:add").c_str()).empty());

  SecDNSChange keys;
  keys.add_keys = {{257, 3, 13, "AQPJ////4Q=="}};
  const std::string key_update = UpdateCommand("example.com", keys, "kf-a-5");
  // The child order is flags, protocol, algorithm, public key, matching the order of the KeyData
  // fields.
  EXPECT_EQ(Select(key_update, (sec + "/secDNS:add/secDNS:keyData/*").c_str()),
            (Texts{"257", "3", "13", "AQPJ////4Q=="}));
  // A side without changes must be left out, not written as an empty element.
  EXPECT_TRUE(Select(key_update, (sec + "/secDNS:rem").c_str()).empty());

  EXPECT_EQ(Select(PollRequestCommand("kf-a-6"), "/epp:epp/epp:command/epp:poll/@op"),
            Texts{"req"});
  const std::string ack = PollAckCommand("12345", "kf-a-7");
  EXPECT_EQ(Select(ack, "/epp:epp/epp:command/epp:poll/@op"), Texts{"ack"});
  // The message id given to the ack has the form of the queue id that a poll reply carries.
  EXPECT_EQ(Select(ack, "/epp:epp/epp:command/epp:poll/@msgID"), Texts{"12345"});
  // A hello stands directly under epp, without a command wrapper, and its builder takes no
  // transaction id.
  EXPECT_EQ(Select(HelloCommand(), "/epp:epp/epp:hello").size(), 1u);
  EXPECT_EQ(Select(LogoutCommand("kf-a-8"), "/epp:epp/epp:command/epp:logout").size(), 1u);
}

// What the builders make is valid by the RFCs' schemas (strictly: the
// domain mapping and the secDNS extension inside are checked too), and the
// check does refuse what a registry would.
TEST(EppXmlTest, CommandsAreValidByTheSchemas) {
  // The object URIs shared by the logins below; the list holds the domain namespace alone.
  const std::vector<std::string> both = {std::string(kDomainNS)};
  SecDNSChange replace;
  replace.remove_ds = {{1, 8, 2, "AA11"}};
  replace.add_ds = {{2, 13, 2, "BB22"}, {3, 13, 4, "CC33"}};
  SecDNSChange remove_all;
  remove_all.remove_all = true;
  SecDNSChange keys;
  keys.remove_keys = {{256, 3, 13, "AQPJ////4Q=="}};
  keys.add_keys = {{257, 3, 13, "AQPJ////4Q=="}};
  SecDNSChange add_only;
  add_only.add_ds = {{4, 8, 1, "DD44"}};
  const std::string trid = "kf-7f3a9c-1735948800-12";
  // One row for each shape of command. The second login puts id and password at 16 characters, the
  // longest the schema accepts, and passes no extensions, which must not leave an invalid empty
  // list behind.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"login", LoginCommand("kf-registrar", "secret-pw-1", both, {std::string(kSecDNSNS)}, trid)},
      {"login, 16 characters each",
       LoginCommand("abcdefghijklmnop", "0123456789abcdef", both, {}, trid)},
      {"logout", LogoutCommand(trid)},
      {"hello", HelloCommand()},
      {"info", InfoCommand("example.com", trid)},
      {"update, ds", UpdateCommand("example.com", replace, trid)},
      {"update, all removed", UpdateCommand("example.com", remove_all, trid)},
      {"update, keys", UpdateCommand("example.com", keys, trid)},
      {"update, add only", UpdateCommand("example.com", add_only, trid)},
      {"poll", PollRequestCommand(trid)},
      {"ack", PollAckCommand("12345", trid)},
  };
  for (const auto& [name, xml] : valid) {
    // An empty string means no schema errors; comparing with it prints the errors themselves on
    // failure.
    EXPECT_EQ(testing::EppSchemaErrors(xml), "") << name << "\n" << xml;
  }

  // UpdateCommand writes rem before add, so the wrong order has to be made by cutting the rem
  // element out of a valid command and putting it back last.
  std::string rem_after_add = UpdateCommand("example.com", replace, trid);
  const size_t rem = rem_after_add.find("<secDNS:rem>");
  // One past the closing tag, so the cut takes the element whole.
  const size_t rem_end = rem_after_add.find("</secDNS:rem>") + std::string("</secDNS:rem>").size();
  ASSERT_NE(rem, std::string::npos);
  const std::string rem_part = rem_after_add.substr(rem, rem_end - rem);
  rem_after_add.erase(rem, rem_end - rem);
  // The insertion point is searched for after the erase, because removing the element shifts
  // everything behind it.
  rem_after_add.insert(rem_after_add.find("</secDNS:update>"), rem_part);
  // Each row breaks a single rule in an otherwise valid command: 17 characters against the limit
  // of 16, ids of 2 characters, a digest that is not hexadecimal, a wrong order. The builders do
  // not refuse such values themselves; they write them out as given.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"a password of 17 characters",
       LoginCommand("kf-registrar", "0123456789abcdefg", both, {}, trid)},
      {"a client id of 2", LoginCommand("kf", "secret-pw-1", both, {}, trid)},
      {"a clTRID of 2", InfoCommand("example.com", "kf")},
      {"a digest that is not hexadecimal", UpdateCommand(
                                               "example.com",
                                               [] {
                                                 SecDNSChange c;
                                                 c.add_ds = {{1, 8, 2, "not-hex"}};
                                                 return c;
                                               }(),
                                               trid)},
      {"rem after add", rem_after_add},
  };
  for (const auto& [name, xml] : invalid) {
    // Any error will do, as its wording is the validator's. Without these rows, a checker that
    // accepted everything would pass the loop over the valid commands.
    EXPECT_NE(testing::EppSchemaErrors(xml), "") << name << "\n" << xml;
  }
}

}  // namespace
}  // namespace keyferry::plugin::epp
