// Resource records as the DNS layer hands them to the rest of the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace keyferry::dns {

inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeDS = 43;
inline constexpr uint16_t kTypeRRSIG = 46;
inline constexpr uint16_t kTypeDNSKEY = 48;
inline constexpr uint16_t kTypeCDS = 59;
inline constexpr uint16_t kTypeCDNSKEY = 60;
inline constexpr uint16_t kClassIN = 1;
// In an UPDATE: delete the one record with this data (RFC 2136 section 2.5.4).
inline constexpr uint16_t kClassNone = 254;
// In an UPDATE: delete the whole RRset of the owner and type, a record with
// TTL 0 and no data (RFC 2136 section 2.5.2).
inline constexpr uint16_t kClassAny = 255;

struct RRHeader {
  std::string Name;  // owner, fully qualified, as received (letter case kept)
  uint16_t Type = 0;
  uint16_t Class = kClassIN;
  uint32_t TTL = 0;

  bool operator==(const RRHeader&) const = default;
};

// DS (RFC 4034 section 5), and CDS (RFC 7344), which carries the same data
// under its own type: the header's type tells the two apart.
struct DSRecord {
  RRHeader Hdr{.Name = {}, .Type = kTypeDS};
  uint16_t KeyTag = 0;
  uint8_t Algorithm = 0;
  uint8_t DigestType = 0;
  std::string Digest;  // lowercase hexadecimal

  bool operator==(const DSRecord&) const = default;
};

// CDNSKEY (RFC 7344): the DNSKEY layout under its own type.
struct CDNSKEYRecord {
  RRHeader Hdr{.Name = {}, .Type = kTypeCDNSKEY};
  uint16_t Flags = 0;
  uint8_t Protocol = 0;
  uint8_t Algorithm = 0;
  std::string PublicKey;  // base64, standard alphabet with padding

  bool operator==(const CDNSKEYRecord&) const = default;
};

// SOA (RFC 1035 section 3.3.13).
struct SOARecord {
  RRHeader Hdr{.Name = {}, .Type = kTypeSOA};
  std::string Ns;    // MNAME
  std::string Mbox;  // RNAME
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t Minimum = 0;

  bool operator==(const SOARecord&) const = default;
};

// Any other record: its RDATA as received (names inside decompressed).
struct GenericRecord {
  RRHeader Hdr;
  std::vector<uint8_t> Rdata;

  bool operator==(const GenericRecord&) const = default;
};

using RR = std::variant<DSRecord, CDNSKEYRecord, SOARecord, GenericRecord>;

// The header of any record.
const RRHeader& Header(const RR& rr);

// The records of the type among rrs, in their order, as T (the structure
// that carries that type: DSRecord for DS and CDS, CDNSKEYRecord, ...).
template <class T>
std::vector<T> ExtractRR(const std::vector<RR>& rrs, uint16_t type) {
  std::vector<T> out;
  for (const auto& rr : rrs) {
    if (const T* r = std::get_if<T>(&rr); r != nullptr && r->Hdr.Type == type) out.push_back(*r);
  }
  return out;
}

}  // namespace keyferry::dns
