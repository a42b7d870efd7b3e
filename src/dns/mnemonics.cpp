#include "dns/mnemonics.h"

#include <fmt/format.h>

#include "dns/knot.h"

namespace keyferry::dns {

std::string RcodeName(int rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    case 6:
      return "YXDOMAIN";
    case 7:
      return "YXRRSET";
    case 8:
      return "NXRRSET";
    case 9:
      return "NOTAUTH";
    case 10:
      return "NOTZONE";
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    case 23:
      return "BADCOOKIE";
    default:
      return "";
  }
}

std::string TypeName(uint16_t type) {
  char buf[32];
  if (knot_rrtype_to_string(type, buf, sizeof(buf)) < 0) return fmt::format("TYPE{}", type);
  return buf;
}

std::string_view AlgorithmName(uint8_t algorithm) {
  switch (algorithm) {
    case 1:
      return "RSAMD5";
    case 2:
      return "DH";
    case 3:
      return "DSA";
    case 5:
      return "RSASHA1";
    case 6:
      return "DSA-NSEC3-SHA1";
    case 7:
      return "RSASHA1-NSEC3-SHA1";
    case 8:
      return "RSASHA256";
    case 10:
      return "RSASHA512";
    case 12:
      return "ECC-GOST";
    case 13:
      return "ECDSAP256SHA256";
    case 14:
      return "ECDSAP384SHA384";
    case 15:
      return "ED25519";
    case 16:
      return "ED448";
    case 252:
      return "INDIRECT";
    case 253:
      return "PRIVATEDNS";
    case 254:
      return "PRIVATEOID";
    default:
      return "UNKNOWN";
  }
}

std::string_view DigestTypeName(uint8_t digest_type) {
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
