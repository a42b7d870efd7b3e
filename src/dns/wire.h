// DNS messages on the wire, over libknot: building queries and updates,
// decoding responses, key tags and the text encodings of record data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dns/records.h"

namespace keyferry::dns {

inline constexpr uint16_t kMaxUDPSize = 4096;  // advertised in EDNS0 and read back
inline constexpr size_t kHeaderSize = 12;

// A uniformly drawn message ID from the kernel's random source.
uint16_t RandomID();

// The DNSKEY key tag of RFC 4034 Appendix B, over the RDATA made of flags,
// protocol, algorithm and the public key. Algorithm 1 (RSA/MD5) takes the
// third-last and second-last bytes of the key instead (0 for a key shorter
// than 3 bytes).
uint16_t KeyTag(uint16_t flags, uint8_t protocol, uint8_t algorithm,
                std::span<const uint8_t> public_key);

std::string Base64Encode(std::span<const uint8_t> data);
// Standard alphabet with padding; nothing when the text is not valid base64.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);
std::string HexEncode(std::span<const uint8_t> data);  // lowercase
// Either letter case; nothing for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

struct QueryOptions {
  bool recursion_desired = true;
  bool edns = true;       // one OPT record: payload 4096, version 0, no options
  bool dnssec_ok = true;  // the DO bit (only with edns)
};

// One query message: the ID, opcode QUERY, RD as asked and every other flag
// clear, one question (name, type, class IN). Fails for a name that is not a
// valid domain name.
Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view fqdn, uint16_t type,
                                        const QueryOptions& opts = {});

struct Question {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = kClassIN;
};

// A decoded message. The OPT record is described by the EDNS fields and the
// TSIG record by HasTSIG; neither stands in Additional.
struct Message {
  uint16_t Id = 0;
  bool QR = false;
  uint8_t Opcode = 0;
  bool AA = false;
  bool TC = false;
  bool RD = false;
  bool RA = false;
  bool AD = false;
  bool CD = false;
  // The 12-bit response code: the header's 4 bits extended with the OPT
  // record's 8 bits when there is one.
  uint16_t Rcode = 0;
  std::vector<dns::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Authority;
  std::vector<RR> Additional;
  bool HasEDNS = false;
  uint16_t UDPSize = 0;
  uint8_t EDNSVersion = 0;
  bool DO = false;
  bool HasTSIG = false;
};

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeServFail = 2;
inline constexpr uint16_t kRcodeNXDomain = 3;
// The response codes of an UPDATE whose prerequisite does not hold: an
// RRset that should not exist does, or one that should exist (with the
// given records) does not.
inline constexpr uint16_t kRcodeYXRRSet = 7;
inline constexpr uint16_t kRcodeNXRRSet = 8;

// The error kind of a failed response code: SERVFAIL unavailable, NXDOMAIN
// not found, REFUSED and NOTAUTH permission denied, NOTIMP unimplemented,
// FORMERR invalid argument, TSIG errors unauthenticated, others failed
// precondition (the server's data does not allow the request).
ErrorKind RcodeKind(int rcode);

// Room kept free behind a message for the TSIG record that may sign it:
// owner and algorithm names, the fixed fields and the longest MAC.
inline constexpr size_t kTSIGRoom = 2 * 255 + 64 + 64;

// Appends the wire form of one record, its owner name uncompressed. Fails
// for an owner that is not a valid domain name ("invalid domain name %q")
// and for record data that does not encode (a DS digest that is not
// hexadecimal, a public key that is not base64).
Status AppendRecord(std::vector<uint8_t>& wire, const RR& rr);

// An UPDATE message (RFC 2136): the ID, opcode UPDATE, the zone section
// naming the zone (type SOA, class IN), the prerequisite section and the
// update section holding their records in their order, and nothing else;
// names uncompressed. A record's class, TTL and data go out as given, so a
// GenericRecord with no data and class NONE states that an RRset does not
// exist. Fails with the record's error, or "UPDATE message too large" when
// the message leaves no room for a TSIG record.
Result<std::vector<uint8_t>> BuildUpdate(uint16_t id, std::string_view zone,
                                         const std::vector<RR>& prerequisites,
                                         const std::vector<RR>& updates);

// The presentation form ("ns1.example.") of an uncompressed name in wire
// form that fills the span exactly, such as the RDATA of an NS record.
Result<std::string> DecodeName(std::span<const uint8_t> wire);

// The record of the header's type with the RDATA (names in it uncompressed):
// DSRecord for DS and CDS, CDNSKEYRecord, SOARecord, or a GenericRecord for
// any other type. Fails with "malformed TYPE record" when the data does not
// fit the type.
Result<RR> DecodeRecordData(const RRHeader& hdr, std::span<const uint8_t> rdata);

// Decodes a whole message. Any byte sequence that is not a well-formed
// message, including records whose data does not fit their type, gives an
// error; nothing outside the span is read.
Result<Message> ParseMessage(std::span<const uint8_t> wire);

// Whether the message's question section is the query's: the same count,
// the same names in any letter case, types and classes. Names are compared
// label by label as queries carry them, uncompressed; a compressed name never
// matches. A query compared with itself tells whether its section is whole.
bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> msg);

// Whether an answer's question is the query's (SameQuestion), or, for an
// UPDATE, absent from an answer with the opcode UPDATE: a server may answer
// an UPDATE with its counts all zero.
bool AnswersQuestion(std::span<const uint8_t> query, std::span<const uint8_t> answer);

}  // namespace keyferry::dns
