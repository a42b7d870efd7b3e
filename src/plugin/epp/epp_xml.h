// EPP messages (RFC 5730, the domain mapping of RFC 5731 and the DNSSEC
// extension secDNS-1.1 of RFC 5910) as the plugin sends and reads them,
// built and parsed with libxml2: namespace-aware, no DTD, no entity
// expansion, no network access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace keyferry::plugin::epp {

inline constexpr std::string_view kEppNS = "urn:ietf:params:xml:ns:epp-1.0";
inline constexpr std::string_view kDomainNS = "urn:ietf:params:xml:ns:domain-1.0";
inline constexpr std::string_view kSecDNSNS = "urn:ietf:params:xml:ns:secDNS-1.1";

// secDNS:dsData: a DS record as the registry holds it.
struct DSData {
  uint16_t key_tag = 0;
  uint8_t alg = 0;
  uint8_t digest_type = 0;
  std::string digest;  // hexadecimal, as sent or received

  bool operator==(const DSData&) const = default;
};

// secDNS:keyData: a DNSKEY as the registry holds it.
struct KeyData {
  uint16_t flags = 0;
  uint8_t protocol = 3;
  uint8_t alg = 0;
  std::string pub_key;  // Base64

  bool operator==(const KeyData&) const = default;
};

struct Greeting {
  std::string server_id;                // svID
  std::vector<std::string> objects;     // svcMenu/objURI
  std::vector<std::string> extensions;  // svcMenu/svcExtension/extURI
};

// resData/domain:infData with the extension's secDNS:infData.
struct DomainInfo {
  std::string name;
  std::vector<std::string> statuses;  // the s attribute of each domain:status
  std::vector<DSData> ds;
  std::vector<KeyData> keys;
};

// resData/domain:panData: the outcome of an action that was pending.
struct PendingOutcome {
  std::string name;
  bool succeeded = false;  // paResult
  std::string cl_trid;     // the pending action's own transaction ids
  std::string sv_trid;
};

// msgQ: the poll queue's state, and the message at its head when the
// response carries one.
struct MessageQueue {
  int64_t count = 0;
  std::string id;
  std::string text;  // msg
};

struct Response {
  int code = 0;         // the first result's code
  std::string message;  // its msg
  std::string reason;   // extValue/reason texts of the results, joined by "; "
  std::string cl_trid;
  std::string sv_trid;
  std::optional<MessageQueue> queue;
  std::optional<DomainInfo> info;
  std::optional<PendingOutcome> pending;
};

using Message = std::variant<Greeting, Response>;

// Parses one message a server sent. Anything that is not well-formed EPP
// (not XML, a DTD, another root, no result in a response) is an error of
// kind data loss that names the fault.
Result<Message> ParseMessage(std::string_view xml);

// <login>: the client id and password, EPP 1.0 in English, and the services
// to use. The text holds the password: it is sent, never logged.
std::string LoginCommand(std::string_view client_id, std::string_view password,
                         const std::vector<std::string>& objects,
                         const std::vector<std::string>& extensions, std::string_view cl_trid);
std::string LogoutCommand(std::string_view cl_trid);
std::string HelloCommand();
// <info><domain:info> with hosts="none": the domain's statuses and its
// secDNS data, no host objects.
std::string InfoCommand(std::string_view domain, std::string_view cl_trid);

// What a <domain:update> changes in the secDNS data: rem (every record, or
// the records listed) before add, of one interface only.
struct SecDNSChange {
  bool remove_all = false;
  std::vector<DSData> remove_ds;
  std::vector<KeyData> remove_keys;
  std::vector<DSData> add_ds;
  std::vector<KeyData> add_keys;

  bool empty() const {
    return !remove_all && remove_ds.empty() && remove_keys.empty() && add_ds.empty() &&
           add_keys.empty();
  }
};
std::string UpdateCommand(std::string_view domain, const SecDNSChange& change,
                          std::string_view cl_trid);
// <poll op="req"> and <poll op="ack" msgID="...">.
std::string PollRequestCommand(std::string_view cl_trid);
std::string PollAckCommand(std::string_view message_id, std::string_view cl_trid);

}  // namespace keyferry::plugin::epp
