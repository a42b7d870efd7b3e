// Mnemonics of DNS code points as the log records and error texts show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyferry::dns {

// The mnemonic of a response code (NOERROR, SERVFAIL, ... BADCOOKIE); empty
// text for a code without one.
std::string RcodeName(int rcode);

// The mnemonic of a record type (DS, CDS, CDNSKEY, ...; TYPE%d otherwise).
std::string TypeName(uint16_t type);

// DNSSEC algorithm mnemonic ("ECDSAP256SHA256", ...; "UNKNOWN" otherwise).
std::string_view algoString(uint8_t algorithm);
// DS digest type mnemonic ("SHA256", ...; "UNKNOWN" otherwise).
std::string_view digestTypeString(uint8_t digest_type);

}  // namespace keyferry::dns
