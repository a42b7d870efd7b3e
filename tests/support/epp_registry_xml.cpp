/*
 * Turns the XML of EPP messages into plain structures and back, using libxml2 trees that live only
 * for the duration of one call. ParseEppRequest parses a message, finds its hello or command and
 * lets a reader for that verb copy the values out. A message that cannot be read as EPP at all
 * fails the Result, while a readable one with bad or missing values comes back with the first
 * fault's code and text. BuildEppGreeting and BuildEppResponse grow a tree through Builder,
 * element by element in the order the EPP schemas demand, and dump it as UTF-8.
 */
#include "support/epp_registry_xml.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

namespace keyferry::testing {
namespace {

using plugin::epp::DSData;
using plugin::epp::kDomainNS;
using plugin::epp::kEppNS;
using plugin::epp::KeyData;
using plugin::epp::kSecDNSNS;

// Lets a unique_ptr free the whole tree on every return path. Nodes, namespaces and the views sv
// gives of them die with the document, so whatever outlives a call must be copied first.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
struct ParserFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// s ends with a null character: a literal or a std::string.
const xmlChar* xc(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }
// A null pointer becomes an empty view, so results of libxml2 can be passed in unchecked. The view
// borrows the characters and is valid only while they are.
std::string_view sv(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// xmlInitParser has to finish before several threads use libxml2. Connections are served on
// threads of their own, so the first call does the work and concurrent ones wait for it in
// call_once.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// ---- reading ---------------------------------------------------------------

bool isElement(const xmlNode* n) { return n != nullptr && n->type == XML_ELEMENT_NODE; }

// Compares the namespace URI and not the prefix, so domain:name and d:name are the same element
// when both prefixes are bound to one URI. An element in no namespace never matches.
bool is(const xmlNode* n, std::string_view ns, std::string_view name) {
  return isElement(n) && n->ns != nullptr && sv(n->ns->href) == ns && sv(n->name) == name;
}

// Steps over the whitespace text and comments that an indented message has between its elements.
const xmlNode* firstElement(const xmlNode* parent) {
  if (parent == nullptr) return nullptr;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (isElement(c)) return c;
  }
  return nullptr;
}

// Looks at direct children only. A null parent gives null, which lets lookups be chained:
// first(first(command, ...), ...) needs no check in between when the outer element is absent.
const xmlNode* first(const xmlNode* parent, std::string_view ns, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, ns, name)) return c;
  }
  return nullptr;
}

// Direct children in document order; a null parent gives an empty list, so loops over an optional
// element simply do not run.
std::vector<const xmlNode*> all(const xmlNode* parent, std::string_view ns, std::string_view name) {
  std::vector<const xmlNode*> out;
  if (parent == nullptr) return out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, ns, name)) out.push_back(c);
  }
  return out;
}

// Strips the four characters XML counts as white space, so "\n  13 \n" becomes "13". A string of
// nothing else gives an empty one, and past that check the second search is sure to find a
// character.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A missing element and an empty one both give an empty string; a caller that must tell them apart
// has to look at the node itself, as readLogin does for the password. xmlNodeGetContent hands over
// an allocated copy, which is freed here once trimmed has made its own.
std::string text(const xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = trimmed(sv(c));
  xmlFree(c);
  return out;
}

// Unlike text, this does not trim. An absent attribute and an empty one look the same to the
// caller.
std::string attr(const xmlNode* n, const char* name) {
  if (n == nullptr) return "";
  xmlChar* v = xmlGetNoNsProp(n, xc(name));
  if (v == nullptr) return "";
  std::string out(sv(v));
  xmlFree(v);
  return out;
}

// Marks the request malformed (the first fault found is the one answered).
void fault(EppRequest& r, int code, std::string why) {
  if (r.fault_code != 0) return;
  r.fault_code = code;
  r.fault = std::move(why);
}

// Reads a secDNS number that must fit T. After a fault it returns 0 and reading goes on, so a 0 in
// a record means nothing until fault_code has been checked.
template <class T>
T number(EppRequest& r, const xmlNode* parent, const char* name) {
  const xmlNode* n = first(parent, kSecDNSNS, name);
  if (n == nullptr) {
    fault(r, 2003, fmt::format("secDNS:{} is missing", name));
    return 0;
  }
  const std::string t = text(n);
  int64_t v = 0;
  // Parsing into 64 bits first lets values too large for T be seen rather than wrapped: for
  // uint8_t, "256" parses and is then refused with 2005, as is "-1". The test of p refuses
  // trailing characters, since "13x" would otherwise pass as 13.
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0 ||
      v > std::numeric_limits<T>::max()) {
    fault(r, 2005,
          fmt::format("secDNS:{} {} is not a number from 0 to {}", name, t,
                      int64_t{std::numeric_limits<T>::max()}));
    return 0;
  }
  return static_cast<T>(v);
}

// An element that is present but blank is treated as missing (2003). The prefix serves the fault's
// text only; the lookup goes by namespace.
std::string required(EppRequest& r, const xmlNode* parent, std::string_view ns, const char* prefix,
                     const char* name) {
  const xmlNode* n = first(parent, ns, name);
  std::string t = text(n);
  if (t.empty()) fault(r, 2003, fmt::format("{}:{} is missing", prefix, name));
  return t;
}

DSData readDS(EppRequest& r, const xmlNode* n) {
  DSData d;
  d.key_tag = number<uint16_t>(r, n, "keyTag");
  d.alg = number<uint8_t>(r, n, "alg");
  d.digest_type = number<uint8_t>(r, n, "digestType");
  d.digest = required(r, n, kSecDNSNS, "secDNS", "digest");
  return d;
}

KeyData readKey(EppRequest& r, const xmlNode* n) {
  KeyData k;
  k.flags = number<uint16_t>(r, n, "flags");
  k.protocol = number<uint8_t>(r, n, "protocol");
  k.alg = number<uint8_t>(r, n, "alg");
  k.pub_key = required(r, n, kSecDNSNS, "secDNS", "pubKey");
  return k;
}

// The order of the reads decides which fault is answered when there are several: a login lacking
// both clID and svcs reports clID. If options is absent, the null passes through first and text,
// and the fault names epp:version.
void readLogin(EppRequest& r, const xmlNode* login) {
  r.client_id = required(r, login, kEppNS, "epp", "clID");
  r.password = text(first(login, kEppNS, "pw"));
  // Tests for the element and not its text, so an empty password is no fault here and is left to
  // be compared like another.
  if (first(login, kEppNS, "pw") == nullptr) fault(r, 2003, "epp:pw is missing");
  const xmlNode* options = first(login, kEppNS, "options");
  r.version = required(r, options, kEppNS, "epp", "version");
  r.lang = required(r, options, kEppNS, "epp", "lang");
  const xmlNode* svcs = first(login, kEppNS, "svcs");
  if (svcs == nullptr) fault(r, 2003, "epp:svcs is missing");
  for (const xmlNode* o : all(svcs, kEppNS, "objURI")) r.objects.push_back(text(o));
  for (const xmlNode* e : all(first(svcs, kEppNS, "svcExtension"), kEppNS, "extURI")) {
    r.extensions.push_back(text(e));
  }
}

// The object element under <info> or <update>, and its domain:name.
const xmlNode* readObject(EppRequest& r, const xmlNode* verb) {
  const xmlNode* object = firstElement(verb);
  if (object == nullptr) {
    fault(r, 2001, fmt::format("epp:{} holds no object", sv(verb->name)));
    return nullptr;
  }
  // The namespace is kept even when it is not the domain one. Then no name is read and no fault is
  // set, so the domain stays empty and object_ns tells why.
  r.object_ns = object->ns != nullptr ? std::string(sv(object->ns->href)) : "";
  if (r.object_ns == kDomainNS) r.domain = required(r, object, kDomainNS, "domain", "name");
  return object;
}

// Takes the command and not the verb, because extension is a sibling of update. Without a
// secDNS:update the present flag is left alone and the command is a plain update.
void readSecDNSUpdate(EppRequest& r, const xmlNode* command) {
  const xmlNode* su = first(first(command, kEppNS, "extension"), kSecDNSNS, "update");
  if (su == nullptr) return;
  r.secdns.present = true;
  if (const xmlNode* rem = first(su, kSecDNSNS, "rem")) {
    if (const xmlNode* a = first(rem, kSecDNSNS, "all")) {
      const std::string v = text(a);
      // These are the four spellings an XML Schema boolean has; they are case-sensitive, so "TRUE"
      // gets 2005 and leaves remove_all false.
      if (v != "true" && v != "1" && v != "false" && v != "0") {
        fault(r, 2005, fmt::format("secDNS:all {} is not a boolean", v));
      }
      r.secdns.remove_all = v == "true" || v == "1";
    }
    for (const xmlNode* d : all(rem, kSecDNSNS, "dsData")) {
      r.secdns.remove_ds.push_back(readDS(r, d));
    }
    for (const xmlNode* k : all(rem, kSecDNSNS, "keyData")) {
      r.secdns.remove_keys.push_back(readKey(r, k));
    }
  }
  if (const xmlNode* add = first(su, kSecDNSNS, "add")) {
    for (const xmlNode* d : all(add, kSecDNSNS, "dsData")) r.secdns.add_ds.push_back(readDS(r, d));
    for (const xmlNode* k : all(add, kSecDNSNS, "keyData")) {
      r.secdns.add_keys.push_back(readKey(r, k));
    }
  }
}

// clTRID is read before the verb is looked at, so it is there to be echoed even for a command that
// is not recognised. A verb outside the EPP namespace leaves r.verb empty.
void readCommand(EppRequest& r, const xmlNode* command) {
  r.cl_trid = text(first(command, kEppNS, "clTRID"));
  const xmlNode* verb = firstElement(command);
  if (verb == nullptr || verb->ns == nullptr || sv(verb->ns->href) != kEppNS) return;
  const std::string_view name = sv(verb->name);
  if (name == "login") {
    r.verb = "login";
    readLogin(r, verb);
  } else if (name == "logout") {
    r.verb = "logout";
  } else if (name == "info") {
    r.verb = "info";
    readObject(r, verb);
  } else if (name == "update") {
    r.verb = "update";
    readObject(r, verb);
    readSecDNSUpdate(r, command);
  } else if (name == "poll") {
    r.verb = "poll";
    r.op = attr(verb, "op");
    r.message_id = attr(verb, "msgID");
  } else {
    // The remaining EPP verbs leave r.verb empty too, but set known_command, which separates
    // "renew" from a name EPP does not have.
    for (const char* other : {"check", "create", "delete", "renew", "transfer"}) {
      if (name == other) r.known_command = true;
    }
  }
}

// ---- building --------------------------------------------------------------

class Builder {
 public:
  // Declares the EPP namespace with no prefix, making it the default: elements in it are written
  // bare, as <epp> and <result>. The root belongs to the document, and is freed with it, only from
  // xmlDocSetRootElement on.
  Builder() : doc_(xmlNewDoc(xc("1.0"))) {
    root_ = xmlNewDocNode(doc_.get(), nullptr, xc("epp"), nullptr);
    epp_ = xmlNewNs(root_, xc(kEppNS), nullptr);
    xmlSetNs(root_, epp_);
    xmlDocSetRootElement(doc_.get(), root_);
  }
  xmlNode* root() const { return root_; }
  xmlNs* epp() const { return epp_; }

  // The copies give libxml2 the null-terminated strings it needs, which a string_view does not
  // promise. xmlNewTextChild escapes the text, so "a & b" is written as "a &amp; b"; xmlNewChild
  // would take the ampersand for the start of an entity reference.
  static xmlNode* Add(xmlNode* parent, xmlNs* ns, std::string_view name,
                      std::optional<std::string_view> text = std::nullopt) {
    const std::string n(name);
    if (!text) return xmlNewChild(parent, ns, xc(n), nullptr);
    const std::string t(*text);
    return xmlNewTextChild(parent, ns, xc(n), xc(t));
  }
  static void Attr(xmlNode* node, std::string_view name, std::string_view value) {
    const std::string n(name);
    const std::string v(value);
    xmlNewProp(node, xc(n), xc(v));
  }
  // An element with a namespace declared on it, as <prefix:name xmlns:prefix="ns">.
  static std::pair<xmlNode*, xmlNs*> AddWithNS(xmlNode* parent, std::string_view ns,
                                               std::string_view prefix, std::string_view name) {
    // With a null namespace libxml2 gives the child its parent's. The declaration can only be made
    // once the node exists, so the right namespace is set afterwards. Both returned pointers are
    // owned by the tree; children are to be added with the returned one to share the prefix.
    xmlNode* n = Add(parent, nullptr, name);
    const std::string href(ns);
    const std::string p(prefix);
    xmlNs* decl = xmlNewNs(n, xc(href), xc(p));
    xmlSetNs(n, decl);
    return {n, decl};
  }

  std::string Dump() const {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc_.get(), &mem, &size, "UTF-8");
    // The clamp keeps a negative size from turning into a huge size_t.
    std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(std::max(size, 0)));
    xmlFree(mem);
    return out;
  }

 private:
  DocPtr doc_;
  xmlNode* root_ = nullptr;
  xmlNs* epp_ = nullptr;
};

// std::to_string promotes the one-byte fields to int, so algorithm 13 is written as "13" and not
// as a character.
void addDS(xmlNode* parent, xmlNs* sec, const DSData& d) {
  xmlNode* n = Builder::Add(parent, sec, "dsData");
  Builder::Add(n, sec, "keyTag", std::to_string(d.key_tag));
  Builder::Add(n, sec, "alg", std::to_string(d.alg));
  Builder::Add(n, sec, "digestType", std::to_string(d.digest_type));
  Builder::Add(n, sec, "digest", d.digest);
}

void addKey(xmlNode* parent, xmlNs* sec, const KeyData& k) {
  xmlNode* n = Builder::Add(parent, sec, "keyData");
  Builder::Add(n, sec, "flags", std::to_string(k.flags));
  Builder::Add(n, sec, "protocol", std::to_string(k.protocol));
  Builder::Add(n, sec, "alg", std::to_string(k.alg));
  Builder::Add(n, sec, "pubKey", k.pub_key);
}

}  // namespace

// A failed Result means there is no command to speak of; a fault inside the EppRequest means there
// is one, with its clTRID, that can be answered with a code. Callers have to check both.
Result<EppRequest> ParseEppRequest(std::string_view xml) {
  initLibrary();
  // xmlCtxtReadMemory takes the length as an int, so a longer message must be refused before the
  // cast.
  if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail("EPP message too large", ErrorKind::kDataLoss);
  }
  std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Fail("cannot make an XML parser", ErrorKind::kInternal);
  // Keeps the parser off the network and its messages off standard error; the error text is
  // fetched from the context below instead.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "epp.xml",
                               nullptr, options));
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    return Failf(ErrorKind::kDataLoss, "EPP message is not well-formed XML: {}",
                 e != nullptr && e->message != nullptr ? trimmed(e->message) : "unknown");
  }
  // A document type can declare entities, so a message with one is refused before anything is read
  // from its tree.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return Fail("EPP message with a document type declaration", ErrorKind::kDataLoss);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is(root, kEppNS, "epp")) {
    return Fail("EPP message whose root is not <epp> of urn:ietf:params:xml:ns:epp-1.0",
                ErrorKind::kDataLoss);
  }
  EppRequest r;
  const xmlNode* child = firstElement(root);
  // is() accepts null, so an empty <epp/> falls through to the failure below.
  if (is(child, kEppNS, "hello")) {
    r.verb = "hello";
  } else if (is(child, kEppNS, "command")) {
    readCommand(r, child);
  } else {
    return Fail("EPP message is neither hello nor a command", ErrorKind::kDataLoss);
  }
  return r;
}

std::string BuildEppGreeting(const EppGreetingContent& greeting) {
  initLibrary();
  Builder b;
  xmlNs* epp = b.epp();
  xmlNode* g = Builder::Add(b.root(), epp, "greeting");
  Builder::Add(g, epp, "svID", greeting.server_id);
  Builder::Add(g, epp, "svDate", greeting.date);
  xmlNode* menu = Builder::Add(g, epp, "svcMenu");
  Builder::Add(menu, epp, "version", "1.0");
  Builder::Add(menu, epp, "lang", "en");
  for (const auto& o : greeting.objects) Builder::Add(menu, epp, "objURI", o);
  // The schema wants at least one extURI inside svcExtension, so with no extensions the element is
  // left out.
  if (!greeting.extensions.empty()) {
    xmlNode* ext = Builder::Add(menu, epp, "svcExtension");
    for (const auto& e : greeting.extensions) Builder::Add(ext, epp, "extURI", e);
  }
  xmlNode* dcp = Builder::Add(g, epp, "dcp");
  Builder::Add(Builder::Add(dcp, epp, "access"), epp, "all");
  xmlNode* statement = Builder::Add(dcp, epp, "statement");
  xmlNode* purpose = Builder::Add(statement, epp, "purpose");
  Builder::Add(purpose, epp, "admin");
  Builder::Add(purpose, epp, "prov");
  xmlNode* recipient = Builder::Add(statement, epp, "recipient");
  Builder::Add(recipient, epp, "ours");
  Builder::Add(Builder::Add(statement, epp, "retention"), epp, "stated");
  return b.Dump();
}

std::string BuildEppResponse(const EppReply& reply) {
  initLibrary();
  Builder b;
  xmlNs* epp = b.epp();
  xmlNode* response = Builder::Add(b.root(), epp, "response");
  xmlNode* result = Builder::Add(response, epp, "result");
  Builder::Attr(result, "code", std::to_string(reply.code));
  Builder::Add(result, epp, "msg",
               reply.message.empty() ? EppResultText(reply.code) : std::string_view(reply.message));
  // Each reason becomes an extValue pairing the offending element with an explanation. With name
  // "status", attr "s" and attr_value "clientUpdateProhibited", the value holds a status element
  // in the reason's own namespace with s="clientUpdateProhibited".
  for (const auto& r : reply.reasons) {
    xmlNode* ext = Builder::Add(result, epp, "extValue");
    xmlNode* value = Builder::Add(ext, epp, "value");
    auto [element, ns] = Builder::AddWithNS(value, r.ns, r.prefix, r.name);
    if (!r.text.empty()) xmlNodeAddContent(element, xc(r.text));
    if (!r.attr.empty()) Builder::Attr(element, r.attr, r.attr_value);
    (void)ns;
    Builder::Add(ext, epp, "reason", r.reason);
  }
  if (reply.queue) {
    xmlNode* q = Builder::Add(response, epp, "msgQ");
    Builder::Attr(q, "count", std::to_string(reply.queue->count));
    Builder::Attr(q, "id", reply.queue->id);
    if (!reply.queue->date.empty()) Builder::Add(q, epp, "qDate", reply.queue->date);
    if (!reply.queue->message.empty()) Builder::Add(q, epp, "msg", reply.queue->message);
  }
  // resData is made once and only when something goes in it.
  if (reply.info || reply.pan) {
    xmlNode* res_data = Builder::Add(response, epp, "resData");
    if (reply.info) {
      const auto& i = *reply.info;
      auto [inf, dom] = Builder::AddWithNS(res_data, kDomainNS, "domain", "infData");
      Builder::Add(inf, dom, "name", i.name);
      Builder::Add(inf, dom, "roid", i.roid);
      for (const auto& s : i.statuses) Builder::Attr(Builder::Add(inf, dom, "status"), "s", s);
      Builder::Add(inf, dom, "clID", i.client_id);
    }
    if (reply.pan) {
      const auto& p = *reply.pan;
      auto [pan, dom] = Builder::AddWithNS(res_data, kDomainNS, "domain", "panData");
      Builder::Attr(Builder::Add(pan, dom, "name", p.name), "paResult", p.succeeded ? "1" : "0");
      xmlNode* pa = Builder::Add(pan, dom, "paTRID");
      // The schema types paTRID as EPP's own transaction identifier, so its children are in the
      // EPP namespace although paTRID itself is in the domain one. These identifiers are those of
      // the update that was pending; the ones of this answer go in trID at the end.
      if (!p.cl_trid.empty()) Builder::Add(pa, epp, "clTRID", p.cl_trid);
      Builder::Add(pa, epp, "svTRID", p.sv_trid);
      Builder::Add(pan, dom, "paDate", p.date);
    }
  }
  // Needs reply.info as well as data: a domain without DS or key records is shown with no secDNS
  // extension at all, not with an empty infData.
  if (reply.info && (!reply.info->ds.empty() || !reply.info->keys.empty())) {
    xmlNode* extension = Builder::Add(response, epp, "extension");
    auto [inf, sec] = Builder::AddWithNS(extension, kSecDNSNS, "secDNS", "infData");
    for (const auto& d : reply.info->ds) addDS(inf, sec, d);
    for (const auto& k : reply.info->keys) addKey(inf, sec, k);
  }
  xmlNode* tr = Builder::Add(response, epp, "trID");
  if (!reply.cl_trid.empty()) Builder::Add(tr, epp, "clTRID", reply.cl_trid);
  Builder::Add(tr, epp, "svTRID", reply.sv_trid);
  return b.Dump();
}

// The views refer to string literals and stay valid for good. A code not listed gets the text of
// 2400, so a scripted code still yields a non-empty msg.
std::string_view EppResultText(int code) {
  switch (code) {
    case 1000:
      return "Command completed successfully";
    case 1001:
      return "Command completed successfully; action pending";
    case 1300:
      return "Command completed successfully; no messages";
    case 1301:
      return "Command completed successfully; ack to dequeue";
    case 1500:
      return "Command completed successfully; ending session";
    case 2000:
      return "Unknown command";
    case 2001:
      return "Command syntax error";
    case 2002:
      return "Command use error";
    case 2003:
      return "Required parameter missing";
    case 2004:
      return "Parameter value range error";
    case 2005:
      return "Parameter value syntax error";
    case 2100:
      return "Unimplemented protocol version";
    case 2101:
      return "Unimplemented command";
    case 2102:
      return "Unimplemented option";
    case 2103:
      return "Unimplemented extension";
    case 2104:
      return "Billing failure";
    case 2200:
      return "Authentication error";
    case 2201:
      return "Authorization error";
    case 2202:
      return "Invalid authorization information";
    case 2302:
      return "Object exists";
    case 2303:
      return "Object does not exist";
    case 2304:
      return "Object status prohibits operation";
    case 2305:
      return "Object association prohibits operation";
    case 2306:
      return "Parameter value policy error";
    case 2307:
      return "Unimplemented object service";
    case 2308:
      return "Data management policy violation";
    case 2400:
      return "Command failed";
    case 2500:
      return "Command failed; server closing connection";
    case 2501:
      return "Authentication error; server closing connection";
    case 2502:
      return "Session limit exceeded; server closing connection";
    default:
      return "Command failed";
  }
}

}  // namespace keyferry::testing
