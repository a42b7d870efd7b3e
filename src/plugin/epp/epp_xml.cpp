/*
 * Builds the EPP commands as XML text and turns a server's XML into a Greeting or a Response. Each
 * command function makes a Builder, which owns one libxml2 document, hangs elements under its root
 * and serializes the tree to a string. ParseMessage goes the other way: it parses the text, checks
 * the root element and hands the greeting or response node to a reader that copies what it needs
 * into plain structs. No libxml2 pointer therefore outlives a call. The public functions all begin
 * with initLibrary, and the only state they share is the library's own global setup.
 */
#include "plugin/epp/epp_xml.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace keyferry::plugin::epp {
namespace {

// Lets a unique_ptr free a whole document; xmlFreeDoc also frees the nodes linked into it, so node
// pointers taken from the document die with it.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Frees the parser context only. A document it produced is separate and has its own DocPtr.
struct ParserFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// s ends with a null character: a literal or a std::string.
const xmlChar* xc(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }
// Maps libxml2's null strings to an empty view, so callers can compare or trim without a null
// check. The view borrows the memory and must not be used after the xmlChar buffer is freed.
std::string_view sv(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Sets up libxml2's global state once per process. call_once makes concurrent first callers wait
// until the setup has finished, so no thread starts using the library halfway through it.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// ---- building --------------------------------------------------------------

// A message under construction: <epp xmlns="urn:ietf:params:xml:ns:epp-1.0">.
class Builder {
 public:
  // The root is created without a namespace because xmlNewNs needs a node to carry the
  // declaration; xmlSetNs then puts the root itself into it. The null prefix makes it the default
  // namespace, so EPP elements are written unprefixed. Once xmlDocSetRootElement has linked the
  // root, doc_ owns it, and root_ and epp_ are plain pointers into that tree, valid as long as the
  // Builder.
  Builder() : doc_(xmlNewDoc(xc("1.0"))) {
    root_ = xmlNewDocNode(doc_.get(), nullptr, xc("epp"), nullptr);
    epp_ = xmlNewNs(root_, xc(kEppNS), nullptr);
    xmlSetNs(root_, epp_);
    xmlDocSetRootElement(doc_.get(), root_);
  }

  xmlNode* root() const { return root_; }
  xmlNs* epp() const { return epp_; }

  // A child element; its text, when given, is escaped by the library.
  static xmlNode* Add(xmlNode* parent, xmlNs* ns, const char* name,
                      std::optional<std::string_view> text = std::nullopt) {
    // With a null ns, libxml2 gives the child its parent's namespace. Callers that need another
    // one declare it on the new node and then switch to it with xmlSetNs.
    if (!text) return xmlNewChild(parent, ns, xc(name), nullptr);
    // The copy supplies the ending null character that xc needs and a string_view need not have.
    // xmlNewTextChild takes raw text, so "a&b" arrives as those three characters; xmlNewChild
    // would read the & as the start of an entity reference.
    const std::string t(*text);
    return xmlNewTextChild(parent, ns, xc(name), xc(t));
  }
  // Copies the value for the same reason as Add: the view may not end in a null character.
  static void Attr(xmlNode* node, const char* name, std::string_view value) {
    const std::string v(value);
    xmlNewProp(node, xc(name), xc(v));
  }

  // <command> with the given verb, ending with its clTRID.
  xmlNode* Command(const char* verb, xmlNode** command_out = nullptr) {
    // Returns the verb's element, to be filled by the caller. command_out gives access to the
    // enclosing <command>, which Transaction and the extension of an update need as their parent.
    xmlNode* command = Add(root_, epp_, "command");
    if (command_out != nullptr) *command_out = command;
    return Add(command, epp_, verb);
  }
  // Call this last: the EPP schema wants clTRID after the verb and after any extension, and Add
  // appends at the end.
  void Transaction(xmlNode* command, std::string_view cl_trid) {
    Add(command, epp_, "clTRID", cl_trid);
  }

  // The library allocates the buffer, so it is copied into the string and released with xmlFree.
  // The size is clamped at 0 before the cast, as a negative int would become a huge size_t.
  std::string Dump() const {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc_.get(), &mem, &size, "UTF-8");
    std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(std::max(size, 0)));
    xmlFree(mem);
    return out;
  }

 private:
  DocPtr doc_;
  xmlNode* root_ = nullptr;
  xmlNs* epp_ = nullptr;
};

// The children follow the order the secDNS schema prescribes: keyTag, alg, digestType, digest. The
// numbers go through std::to_string, which prints the uint8_t fields as digits and not as
// characters.
void addDS(xmlNode* parent, xmlNs* sec, const DSData& d) {
  xmlNode* n = Builder::Add(parent, sec, "dsData");
  Builder::Add(n, sec, "keyTag", std::to_string(d.key_tag));
  Builder::Add(n, sec, "alg", std::to_string(d.alg));
  Builder::Add(n, sec, "digestType", std::to_string(d.digest_type));
  Builder::Add(n, sec, "digest", d.digest);
}

// Appends one keyData in schema order: flags, protocol, alg, pubKey.
void addKey(xmlNode* parent, xmlNs* sec, const KeyData& k) {
  xmlNode* n = Builder::Add(parent, sec, "keyData");
  Builder::Add(n, sec, "flags", std::to_string(k.flags));
  Builder::Add(n, sec, "protocol", std::to_string(k.protocol));
  Builder::Add(n, sec, "alg", std::to_string(k.alg));
  Builder::Add(n, sec, "pubKey", k.pub_key);
}

// ---- reading ---------------------------------------------------------------

bool is(const xmlNode* n, std::string_view ns, std::string_view name) {
  // Matches on the namespace URI and local name, so the prefix a server picks does not matter. An
  // element in no namespace never matches, and the type check skips the text and comment nodes
  // that sit between elements.
  return n != nullptr && n->type == XML_ELEMENT_NODE && n->ns != nullptr && sv(n->ns->href) == ns &&
         sv(n->name) == name;
}

// Looks at direct children only. A null parent gives null, so lookups can be nested along a path
// and a missing step anywhere simply yields null at the end.
const xmlNode* first(const xmlNode* parent, std::string_view ns, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, ns, name)) return c;
  }
  return nullptr;
}

// Like first, but collects the matching children in document order; a null parent gives an empty
// list.
std::vector<const xmlNode*> all(const xmlNode* parent, std::string_view ns, std::string_view name) {
  std::vector<const xmlNode*> out;
  if (parent == nullptr) return out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, ns, name)) out.push_back(c);
  }
  return out;
}

// Strips XML's four white space characters from both ends and keeps those inside. For "\n ab " b
// is 2 and e is 3, so the length is 3 - 2 + 1 = 2 and the result is "ab".
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The text of an element and of everything in it, trimmed.
std::string text(const xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = trimmed(sv(c));
  xmlFree(c);
  return out;
}

// Tells a missing attribute (nullopt) from an empty one (""). The value is not trimmed, unlike
// element text. The library returns a copy, which is freed here.
std::optional<std::string> attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, xc(name));
  if (v == nullptr) return std::nullopt;
  std::string out(sv(v));
  xmlFree(v);
  return out;
}

// Accepts a decimal number that fills the whole string and lies in 0 to max. Parsing into int64_t
// first lets the range be checked before the narrowing cast: "65536" for a uint16_t is refused
// instead of becoming 0. "12x" fails because p stops before the end, "-1" by its sign, and an
// empty string because there are no digits. A missing element, whose text is "", is thus an error
// too.
template <class T>
Result<T> number(std::string_view what, const std::string& t,
                 int64_t max = std::numeric_limits<T>::max()) {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty() || v < 0 || v > max) {
    return Failf(ErrorKind::kDataLoss, "EPP {} {} is not a number from 0 to {}", what, Quote(t),
                 max);
  }
  return static_cast<T>(v);
}

// Fails at the first missing or out-of-range field, so a DSData is never returned half filled with
// defaults. The digest is only checked for being non-empty.
Result<DSData> readDS(const xmlNode* n) {
  auto tag = number<uint16_t>("keyTag", text(first(n, kSecDNSNS, "keyTag")));
  if (!tag) return std::unexpected(tag.error());
  auto alg = number<uint8_t>("alg", text(first(n, kSecDNSNS, "alg")));
  if (!alg) return std::unexpected(alg.error());
  auto type = number<uint8_t>("digestType", text(first(n, kSecDNSNS, "digestType")));
  if (!type) return std::unexpected(type.error());
  DSData d{.key_tag = *tag,
           .alg = *alg,
           .digest_type = *type,
           .digest = text(first(n, kSecDNSNS, "digest"))};
  if (d.digest.empty()) return Fail("EPP dsData without a digest", ErrorKind::kDataLoss);
  return d;
}

// Same scheme as readDS. The protocol must be present as well: the default of 3 in KeyData does
// not stand in for a missing element.
Result<KeyData> readKey(const xmlNode* n) {
  auto flags = number<uint16_t>("flags", text(first(n, kSecDNSNS, "flags")));
  if (!flags) return std::unexpected(flags.error());
  auto protocol = number<uint8_t>("protocol", text(first(n, kSecDNSNS, "protocol")));
  if (!protocol) return std::unexpected(protocol.error());
  auto alg = number<uint8_t>("alg", text(first(n, kSecDNSNS, "alg")));
  if (!alg) return std::unexpected(alg.error());
  KeyData k{.flags = *flags,
            .protocol = *protocol,
            .alg = *alg,
            .pub_key = text(first(n, kSecDNSNS, "pubKey"))};
  if (k.pub_key.empty()) return Fail("EPP keyData without a public key", ErrorKind::kDataLoss);
  return k;
}

// Only svcMenu is required. Without svID the server id is empty, and without svcExtension the
// inner first gives null, all gives nothing and the extensions stay empty.
Result<Greeting> readGreeting(const xmlNode* g) {
  Greeting out;
  out.server_id = text(first(g, kEppNS, "svID"));
  const xmlNode* menu = first(g, kEppNS, "svcMenu");
  if (menu == nullptr) return Fail("EPP greeting without svcMenu", ErrorKind::kDataLoss);
  for (const xmlNode* o : all(menu, kEppNS, "objURI")) out.objects.push_back(text(o));
  for (const xmlNode* e : all(first(menu, kEppNS, "svcExtension"), kEppNS, "extURI")) {
    out.extensions.push_back(text(e));
  }
  return out;
}

Result<Response> readResponse(const xmlNode* r) {
  Response out;
  const auto results = all(r, kEppNS, "result");
  if (results.empty()) return Fail("EPP response without a result", ErrorKind::kDataLoss);
  // number bounds the code from above and the test below it from 1000 up: "999" passes number but
  // is still refused. A missing attribute becomes "" and fails in number. Both cases end in the
  // one message that names the full range.
  auto code = number<int>("result code", attr(results.front(), "code").value_or(""), 2502);
  if (!code || *code < 1000) {
    return Failf(ErrorKind::kDataLoss, "EPP result code {} is not a code from 1000 to 2502",
                 Quote(attr(results.front(), "code").value_or("")));
  }
  out.code = *code;
  out.message = text(first(results.front(), kEppNS, "msg"));
  // Reasons are gathered from all results, while code and message come from the first. Empty ones
  // are skipped before the separator is added, so "a", "" and "b" give "a; b".
  for (const xmlNode* res : results) {
    for (const xmlNode* ext : all(res, kEppNS, "extValue")) {
      const std::string reason = text(first(ext, kEppNS, "reason"));
      if (reason.empty()) continue;
      if (!out.reason.empty()) out.reason += "; ";
      out.reason += reason;
    }
  }
  if (const xmlNode* q = first(r, kEppNS, "msgQ")) {
    MessageQueue mq;
    // A msgQ without a valid count fails the whole response, while a missing id or msg just leaves
    // its string empty.
    auto count = number<int64_t>("msgQ count", attr(q, "count").value_or(""));
    if (!count) return std::unexpected(count.error());
    mq.count = *count;
    mq.id = attr(q, "id").value_or("");
    mq.text = text(first(q, kEppNS, "msg"));
    out.queue = std::move(mq);
  }
  const xmlNode* tr = first(r, kEppNS, "trID");
  out.cl_trid = text(first(tr, kEppNS, "clTRID"));
  out.sv_trid = text(first(tr, kEppNS, "svTRID"));

  const xmlNode* res_data = first(r, kEppNS, "resData");
  // res_data may be null here; first passes that on, so a response without resData has neither
  // info nor pending set.
  if (const xmlNode* inf = first(res_data, kDomainNS, "infData")) {
    DomainInfo info;
    info.name = text(first(inf, kDomainNS, "name"));
    for (const xmlNode* s : all(inf, kDomainNS, "status")) {
      if (auto v = attr(s, "s")) info.statuses.push_back(*v);
    }
    // The secDNS data sits under the response's extension element, not inside resData. With no
    // extension sec is null and both loops below run zero times, leaving ds and keys empty. One
    // bad record fails the whole response instead of being dropped, so a caller never takes a
    // partial list for the full set.
    const xmlNode* sec = first(first(r, kEppNS, "extension"), kSecDNSNS, "infData");
    for (const xmlNode* d : all(sec, kSecDNSNS, "dsData")) {
      auto ds = readDS(d);
      if (!ds) return std::unexpected(ds.error());
      info.ds.push_back(std::move(*ds));
    }
    for (const xmlNode* k : all(sec, kSecDNSNS, "keyData")) {
      auto key = readKey(k);
      if (!key) return std::unexpected(key.error());
      info.keys.push_back(std::move(*key));
    }
    out.info = std::move(info);
  }
  if (const xmlNode* pan = first(res_data, kDomainNS, "panData")) {
    PendingOutcome p;
    const xmlNode* name = first(pan, kDomainNS, "name");
    p.name = text(name);
    const std::string result = name != nullptr ? attr(name, "paResult").value_or("") : "";
    // paResult is an XML Schema boolean, which may be written "1" or "true". Any other value, or
    // none, counts as not succeeded.
    p.succeeded = result == "1" || result == "true";
    const xmlNode* pa = first(pan, kDomainNS, "paTRID");
    p.cl_trid = text(first(pa, kDomainNS, "clTRID"));
    p.sv_trid = text(first(pa, kDomainNS, "svTRID"));
    // RFC 5731 puts the transaction ids in the EPP namespace inside paTRID.
    if (p.cl_trid.empty()) p.cl_trid = text(first(pa, kEppNS, "clTRID"));
    // Each id falls back on its own, so the two may come from different namespaces.
    if (p.sv_trid.empty()) p.sv_trid = text(first(pa, kEppNS, "svTRID"));
    out.pending = std::move(p);
  }
  return out;
}

}  // namespace

Result<Message> ParseMessage(std::string_view xml) {
  initLibrary();
  // xmlCtxtReadMemory takes the length as an int; without this check the cast below could turn a
  // larger size negative or cut it short.
  if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail("EPP message too large", ErrorKind::kDataLoss);
  }
  std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Fail("cannot make an XML parser", ErrorKind::kInternal);
  // No network, no DTD loaded, no entity substituted, nothing reported on
  // standard error: the errors come back here.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  // The recover option is not set, so input that is not well-formed gives a null document and not
  // a partial tree.
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "epp.xml",
                               nullptr, options));
  if (!doc) {
    // The error belongs to ctxt, which must still be alive here. Its text is trimmed because
    // libxml2 ends its messages with a newline.
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    const std::string why = e != nullptr && e->message != nullptr ? trimmed(e->message) : "unknown";
    return Failf(ErrorKind::kDataLoss, "EPP message is not well-formed XML: {} (line {})", why,
                 e != nullptr ? e->line : 0);
  }
  // A DOCTYPE alone is enough to be refused, even one that declares nothing. This comes before any
  // content is read from the tree.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return Fail("EPP message with a document type declaration", ErrorKind::kDataLoss);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is(root, kEppNS, "epp")) {
    return Fail("EPP message whose root is not <epp> of urn:ietf:params:xml:ns:epp-1.0",
                ErrorKind::kDataLoss);
  }
  // The greeting is tried first, so it wins if a message holds both elements.
  if (const xmlNode* g = first(root, kEppNS, "greeting")) {
    auto greeting = readGreeting(g);
    if (!greeting) return std::unexpected(greeting.error());
    return Message(std::move(*greeting));
  }
  if (const xmlNode* r = first(root, kEppNS, "response")) {
    auto response = readResponse(r);
    if (!response) return std::unexpected(response.error());
    return Message(std::move(*response));
  }
  return Fail("EPP message is neither a greeting nor a response", ErrorKind::kDataLoss);
}

// The elements are added in the order the login schema requires: clID, pw, options, svcs.
std::string LoginCommand(std::string_view client_id, std::string_view password,
                         const std::vector<std::string>& objects,
                         const std::vector<std::string>& extensions, std::string_view cl_trid) {
  initLibrary();
  Builder b;
  xmlNode* command = nullptr;
  xmlNode* login = b.Command("login", &command);
  Builder::Add(login, b.epp(), "clID", client_id);
  Builder::Add(login, b.epp(), "pw", password);
  xmlNode* options = Builder::Add(login, b.epp(), "options");
  Builder::Add(options, b.epp(), "version", "1.0");
  Builder::Add(options, b.epp(), "lang", "en");
  xmlNode* svcs = Builder::Add(login, b.epp(), "svcs");
  for (const auto& o : objects) Builder::Add(svcs, b.epp(), "objURI", o);
  // The schema wants at least one extURI inside svcExtension, so the element is left out
  // altogether when there are none.
  if (!extensions.empty()) {
    xmlNode* ext = Builder::Add(svcs, b.epp(), "svcExtension");
    for (const auto& e : extensions) Builder::Add(ext, b.epp(), "extURI", e);
  }
  b.Transaction(command, cl_trid);
  return b.Dump();
}

std::string LogoutCommand(std::string_view cl_trid) {
  initLibrary();
  Builder b;
  xmlNode* command = nullptr;
  b.Command("logout", &command);
  b.Transaction(command, cl_trid);
  return b.Dump();
}

// <hello> stands directly under the root, outside any <command>, and so has no clTRID.
std::string HelloCommand() {
  initLibrary();
  Builder b;
  Builder::Add(b.root(), b.epp(), "hello");
  return b.Dump();
}

std::string InfoCommand(std::string_view domain, std::string_view cl_trid) {
  initLibrary();
  Builder b;
  xmlNode* command = nullptr;
  xmlNode* info = b.Command("info", &command);
  // The node has to exist before xmlNewNs can declare the domain prefix on it, so it starts in the
  // EPP namespace and xmlSetNs moves it to the domain one. Its children are then added with dom
  // and written as domain:name and so on.
  xmlNode* di = Builder::Add(info, nullptr, "info");
  xmlNs* dom = xmlNewNs(di, xc(kDomainNS), xc("domain"));
  xmlSetNs(di, dom);
  xmlNode* name = Builder::Add(di, dom, "name", domain);
  Builder::Attr(name, "hosts", "none");
  b.Transaction(command, cl_trid);
  return b.Dump();
}

std::string UpdateCommand(std::string_view domain, const SecDNSChange& change,
                          std::string_view cl_trid) {
  initLibrary();
  Builder b;
  xmlNode* command = nullptr;
  xmlNode* update = b.Command("update", &command);
  xmlNode* du = Builder::Add(update, nullptr, "update");
  xmlNs* dom = xmlNewNs(du, xc(kDomainNS), xc("domain"));
  xmlSetNs(du, dom);
  // The domain part carries only the name; what changes is stated in the extension.
  Builder::Add(du, dom, "name", domain);

  // The extension is a child of <command>, beside the EPP <update> and after it, not inside it.
  xmlNode* extension = Builder::Add(command, b.epp(), "extension");
  xmlNode* su = Builder::Add(extension, nullptr, "update");
  xmlNs* sec = xmlNewNs(su, xc(kSecDNSNS), xc("secDNS"));
  xmlSetNs(su, sec);
  // The schema's order: rem, then add.
  if (change.remove_all || !change.remove_ds.empty() || !change.remove_keys.empty()) {
    xmlNode* rem = Builder::Add(su, sec, "rem");
    // remove_all takes precedence: the schema allows either <all> or listed records in <rem>, so
    // the remove lists are ignored when it is set. With remove_all and one entry in add_ds, the
    // message holds rem with all, then add with one dsData, which replaces the whole set in a
    // single command.
    if (change.remove_all) {
      Builder::Add(rem, sec, "all", "true");
    } else {
      for (const auto& d : change.remove_ds) addDS(rem, sec, d);
      for (const auto& k : change.remove_keys) addKey(rem, sec, k);
    }
  }
  // The element is written only when it will have children, as is <rem> above.
  if (!change.add_ds.empty() || !change.add_keys.empty()) {
    xmlNode* add = Builder::Add(su, sec, "add");
    for (const auto& d : change.add_ds) addDS(add, sec, d);
    for (const auto& k : change.add_keys) addKey(add, sec, k);
  }
  b.Transaction(command, cl_trid);
  return b.Dump();
}

// Asks for the message at the head of the queue. Fetching does not remove it; that takes
// PollAckCommand with the message's id.
std::string PollRequestCommand(std::string_view cl_trid) {
  initLibrary();
  Builder b;
  xmlNode* command = nullptr;
  xmlNode* poll = b.Command("poll", &command);
  Builder::Attr(poll, "op", "req");
  b.Transaction(command, cl_trid);
  return b.Dump();
}

// message_id is the id a poll response gave in its msgQ, which readResponse stores in
// MessageQueue::id.
std::string PollAckCommand(std::string_view message_id, std::string_view cl_trid) {
  initLibrary();
  Builder b;
  xmlNode* command = nullptr;
  xmlNode* poll = b.Command("poll", &command);
  Builder::Attr(poll, "op", "ack");
  Builder::Attr(poll, "msgID", message_id);
  b.Transaction(command, cl_trid);
  return b.Dump();
}

}  // namespace keyferry::plugin::epp
