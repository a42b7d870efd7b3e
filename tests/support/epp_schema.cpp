/*
 * Checks an EPP message in two stages: libxml2 first parses it into a tree, then validates that
 * tree against one schema set. The set is loaded on the first call and shared by later ones, while
 * parser, document and validator belong to a single call. A bad message comes back as text, but
 * schemas that do not load throw.
 */
#include "support/epp_schema.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace keyferry::testing {
namespace {

// Collects libxml2's structured errors as text.
void collect(void* into, xmlError* error) {
  auto& text = *static_cast<std::string*>(into);
  // libxml2 ends its messages with a newline; without the trimming, the separator added below
  // would leave blank lines between errors.
  std::string message = error->message != nullptr ? error->message : "unknown error";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (!text.empty()) text += '\n';
  text += error->line > 0 ? fmt::format("line {}: {}", error->line, message) : message;
}

xmlSchema* loadSchemas() {
  const std::string path = std::string(KEYFERRY_EPP_SCHEMA_DIR) + "/all.xsd";
  std::string errors;
  std::unique_ptr<xmlSchemaParserCtxt, decltype(&xmlSchemaFreeParserCtxt)> parser(
      xmlSchemaNewParserCtxt(path.c_str()), &xmlSchemaFreeParserCtxt);
  if (!parser) throw std::runtime_error("cannot read the EPP schemas at " + path);
  xmlSchemaSetParserStructuredErrors(parser.get(), collect, &errors);
  xmlSchema* schema = xmlSchemaParse(parser.get());
  // A schema that loads with complaints is refused too, since it could check less than it seems
  // to.
  if (schema == nullptr || !errors.empty()) {
    throw std::runtime_error("the EPP schemas at " + path + " do not load: " + errors);
  }
  return schema;
}

const xmlSchema* schemas() {
  // Concurrent first callers wait for one load. If it throws, the static stays unset and the next
  // call tries again.
  static xmlSchema* const loaded = [] {
    xmlInitParser();
    return loadSchemas();
  }();
  return loaded;
}

}  // namespace

std::string EppSchemaErrors(std::string_view xml) {
  const xmlSchema* schema = schemas();
  std::string errors;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(),
                                                                      &xmlFreeParserCtxt);
  if (!parser) return "out of memory";
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(
          parser.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
          XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) {
    const xmlError* error = xmlCtxtGetLastError(parser.get());
    return fmt::format("not well-formed XML: {}",
                       error != nullptr && error->message != nullptr ? error->message : "?");
  }

  std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> validator(
      xmlSchemaNewValidCtxt(const_cast<xmlSchema*>(schema)), &xmlSchemaFreeValidCtxt);
  if (!validator) return "out of memory";
  xmlSchemaSetValidStructuredErrors(validator.get(), collect, &errors);
  const int rc = xmlSchemaValidateDoc(validator.get(), doc.get());
  // A non-zero code without a collected message still has to yield text, because callers read an
  // empty string as valid.
  if (rc != 0 && errors.empty()) errors = fmt::format("invalid (libxml2 code {})", rc);
  return errors;
}

}  // namespace keyferry::testing
