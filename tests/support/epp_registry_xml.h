// The server's side of EPP messages for the registry stand-in: the commands
// a client sends, parsed, and the greetings and responses it answers with,
// built. Both with libxml2: namespace-aware, no DTD, no entity expansion, no
// network; text escaped by the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/epp/epp_xml.h"

namespace keyferry::testing {

// secDNS:update (RFC 5910): rem (all, or the records listed) and add.
struct EppSecDNSUpdate {
  bool present = false;
  bool remove_all = false;
  std::vector<plugin::epp::DSData> remove_ds;
  std::vector<plugin::epp::KeyData> remove_keys;
  std::vector<plugin::epp::DSData> add_ds;
  std::vector<plugin::epp::KeyData> add_keys;
};

// One message from a client.
struct EppRequest {
  // "hello", "login", "logout", "info", "update", "poll", or "" for a
  // command the stand-in does not serve.
  std::string verb;
  // Set with an empty verb when the command is one of RFC 5730's others
  // (check, create, ...): unimplemented rather than unknown.
  bool known_command = false;
  std::string cl_trid;

  // login
  std::string client_id;
  std::string password;
  std::string version;
  std::string lang;
  std::vector<std::string> objects;
  std::vector<std::string> extensions;

  // info and update: the namespace of the object's element, and its name
  // as sent.
  std::string object_ns;
  std::string domain;
  EppSecDNSUpdate secdns;

  // poll
  std::string op;
  std::string message_id;

  // When not 0, the command is malformed: answered with this code (2001,
  // 2003, 2005) and the text.
  int fault_code = 0;
  std::string fault;
};

// A message a client sent, or an error when it is not EPP: not well-formed
// XML, a document type declaration, another root, or neither hello nor
// command under it.
Result<EppRequest> ParseEppRequest(std::string_view xml);

struct EppGreetingContent {
  std::string server_id;
  std::string date;  // svDate
  std::vector<std::string> objects;
  std::vector<std::string> extensions;
};
std::string BuildEppGreeting(const EppGreetingContent& greeting);

// An element copied into a result's extValue/value, with the reason why it
// was refused: <PREFIX:NAME ATTR="ATTR_VALUE">TEXT</PREFIX:NAME>.
struct EppExtValue {
  std::string ns;
  std::string prefix;
  std::string name;
  std::string attr;  // no attribute when empty
  std::string attr_value;
  std::string text;
  std::string reason;
};

struct EppQueueContent {
  int64_t count = 0;
  std::string id;
  std::string date;     // qDate, left out when empty
  std::string message;  // msg, left out when empty
};

struct EppInfDataContent {
  std::string name;
  std::string roid;
  std::vector<std::string> statuses;
  std::string client_id;
  // secDNS:infData in the extension, left out when both are empty.
  std::vector<plugin::epp::DSData> ds;
  std::vector<plugin::epp::KeyData> keys;
};

struct EppPanDataContent {
  std::string name;
  bool succeeded = true;
  std::string cl_trid;
  std::string sv_trid;
  std::string date;
};

struct EppReply {
  int code = 1000;
  std::string message;  // RFC 5730's text for the code when empty
  std::vector<EppExtValue> reasons;
  std::optional<EppQueueContent> queue;
  std::optional<EppInfDataContent> info;
  std::optional<EppPanDataContent> pan;
  std::string cl_trid;  // left out of trID when empty
  std::string sv_trid;
};
std::string BuildEppResponse(const EppReply& reply);

// RFC 5730's text for a result code ("Command completed successfully").
std::string_view EppResultText(int code);

}  // namespace keyferry::testing
