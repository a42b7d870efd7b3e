// Validation of EPP messages against the schemas of RFC 5730 (envelope and
// shared types), RFC 5731 (domain), RFC 5732 (host) and RFC 5910 (secDNS-1.1),
// kept in tests/support/epp-schemas. The registry stand-in checks every
// command it receives with it, as a registry that validates its input does,
// and every message it sends; the plugin's tests check what its builders
// produce.
#pragma once

#include <string>
#include <string_view>

namespace keyferry::testing {

// Empty when the message is a valid EPP document; otherwise the schema
// errors, one line each ("line N: ..."). Loads the schemas on first use
// (from the source tree, no network) and is safe to call from several
// threads at once.
std::string EppSchemaErrors(std::string_view xml);

}  // namespace keyferry::testing
