// What a domain:update must change at the registry so that it serves what
// the zone asks for: the request trimmed against the registry's own view.
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugin/epp/epp_xml.h"
#include "plugin/plugin.h"

namespace keyferry::plugin::epp {

// The registry's secDNS interface: DS data or key data, never both.
enum class Interface { kDS, kKey };

// The change that takes the registry from what domain:info showed to what
// the request asks: records to remove that the registry holds, records to
// add that it lacks; every record when the zone asks for its DS set to go
// (and the registry holds any). An empty change means the registry already
// serves the request. Fails when the registry holds data of the other
// interface, or when a record to add lacks what the interface needs.
Result<SecDNSChange> PlanChange(Interface iface, std::string_view zone, const DomainInfo& current,
                                const UpdateRequest& req);

// The set the registry holds once the change is made, as domain:info would
// show it: what a continuation compares the registry's data with.
DomainInfo Applied(const DomainInfo& current, const SecDNSChange& change);

// Whether the registry's data is the same set as the other, order aside
// (digests and keys compared as the RFCs define them: hexadecimal in any
// case, Base64 as decoded).
bool SameData(const DomainInfo& a, const DomainInfo& b);

}  // namespace keyferry::plugin::epp
