#include "dns/mnemonics.h"

#include <fmt/format.h>

#include "dns/knot.h"

namespace keyferry::dns {

std::string RcodeName(int rcode) {
  // libknot spells 4 NOTIMPL; the mnemonic is NOTIMP.
  if (rcode == KNOT_RCODE_NOTIMPL) return "NOTIMP";
  // Code 16 is BADVERS in a message's extended code and BADSIG in a TSIG
  // record; the name shown is BADSIG, from libknot's table of TSIG errors.
  const knot_lookup_t* name = knot_lookup_by_id(knot_tsig_rcode_names, rcode);
  if (name == nullptr) name = knot_lookup_by_id(knot_rcode_names, rcode);
  return name == nullptr ? "" : name->name;
}

std::string TypeName(uint16_t type) {
  char buf[32];
  if (knot_rrtype_to_string(type, buf, sizeof(buf)) < 0) return fmt::format("TYPE{}", type);
  return buf;
}

std::string_view algoString(uint8_t algorithm) {
  switch (algorithm) {
    // libknot calls 0 DELETE (what a CDS or CDNSKEY asking that the DS
    // records go carries) and writes these three with underscores; the logs
    // and the status file show UNKNOWN and the hyphenated mnemonics.
    case 0:
      return "UNKNOWN";
    case 6:
      return "DSA-NSEC3-SHA1";
    case 7:
      return "RSASHA1-NSEC3-SHA1";
    case 12:
      return "ECC-GOST";
    default:
      break;
  }
  const knot_lookup_t* name = knot_lookup_by_id(knot_dnssec_alg_names, algorithm);
  return name == nullptr ? "UNKNOWN" : name->name;
}

// Neither libknot nor libdnssec names the digest types.
std::string_view digestTypeString(uint8_t digest_type) {
  switch (digest_type) {
    case 1:
      return "SHA1";
    case 2:
      return "SHA256";
    case 3:
      return "GOST94";
    case 4:
      return "SHA384";
    case 5:
      return "SHA512";
    default:
      return "UNKNOWN";
  }
}

}  // namespace keyferry::dns
