/*
 * Turns DNS queries, updates and records into wire bytes and turns received bytes back into
 * structs, with libknot and libdnssec doing the low-level work. Outgoing data is gathered in a
 * byte vector: BuildUpdate writes the header with its counts, then the zone, then each record
 * through AppendRecord, which encodes the record data first and lets libknot frame it. Incoming
 * data goes through ParseMessage, which has libknot check and split a private copy, then hands
 * each record to DecodeRecordData. SameQuestion and AnswersQuestion work on raw bytes without
 * parsing, to match an answer to its query. The functions share no state, and failures come back
 * as values, except that Base64Encode throws when libdnssec fails.
 */
#include "dns/wire.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "base/text.h"
#include "dns/knot.h"
#include "dns/mnemonics.h"

namespace keyferry::dns {

// Works for every alternative of RR because each has a member Hdr. The lambda spells out its
// reference return type, since a deduced one would copy the header and leave a dangling reference.
// The result points into rr and must not outlive it.
const RRHeader& Header(const RR& rr) {
  return std::visit([](const auto& r) -> const RRHeader& { return r.Hdr; }, rr);
}

ErrorKind RcodeKind(int rcode) {
  switch (rcode) {
    case KNOT_RCODE_SERVFAIL:
      return ErrorKind::kUnavailable;
    case KNOT_RCODE_NXDOMAIN:
      return ErrorKind::kNotFound;
    case KNOT_RCODE_REFUSED:
    case KNOT_RCODE_NOTAUTH:
      return ErrorKind::kPermissionDenied;
    case KNOT_RCODE_NOTIMPL:
      return ErrorKind::kUnimplemented;
    case KNOT_RCODE_FORMERR:
      return ErrorKind::kInvalidArgument;
    // These three codes lie above 15, so the 4 bits of a message header alone can't produce them.
    // They come from a TSIG error field or from a code extended by the OPT record.
    case KNOT_RCODE_BADSIG:
    case KNOT_RCODE_BADKEY:
    case KNOT_RCODE_BADTIME:
      return ErrorKind::kUnauthenticated;
    default:
      return ErrorKind::kFailedPrecondition;
  }
}

uint16_t RandomID() {
  uint16_t id = 0;
  auto* p = reinterpret_cast<uint8_t*>(&id);
  size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
  // continues behind the bytes it already has. The host's byte order doesn't matter for a random
  // number.
  while (got < sizeof(id)) {
    const ssize_t n = ::getrandom(p + got, sizeof(id) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // getrandom cannot fail otherwise once the pool is ready
    }
    got += static_cast<size_t>(n);
  }
  return id;
}

uint16_t KeyTag(uint16_t flags, uint8_t protocol, uint8_t algorithm,
                std::span<const uint8_t> public_key) {
  if (algorithm == 1) {
    // libdnssec answers 0 for an RSA/MD5 key of 3 or 4 bytes too; the rule
    // here takes their bytes as for any longer key.
    const size_t n = public_key.size();
    if (n < 3) return 0;
    // For a key ending in the bytes 12 34 56 (hex) the tag is 0x1234: the last byte is left out.
    return static_cast<uint16_t>((public_key[n - 3] << 8) | public_key[n - 2]);
  }
  // The tag is computed over the RDATA as it stands on the wire, so the flags go in with the high
  // byte first and the key follows the four fixed bytes directly.
  std::vector<uint8_t> rdata = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                                protocol, algorithm};
  rdata.insert(rdata.end(), public_key.begin(), public_key.end());
  const dnssec_binary_t bin{rdata.size(), rdata.data()};
  uint16_t tag = 0;
  dnssec_keytag(&bin, &tag);  // fails only for RDATA without its four fixed bytes
  return tag;
}

namespace {

// Gives 0 to 15, or -1 for any other character. Callers must test for the negative value before
// shifting or combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Data libdnssec allocated, freed with the holder.
struct OwnedBinary {
  dnssec_binary_t bin{};
  OwnedBinary() = default;
  // Copying is forbidden because two holders of one buffer would free it twice.
  OwnedBinary(const OwnedBinary&) = delete;
  OwnedBinary& operator=(const OwnedBinary&) = delete;
  ~OwnedBinary() { dnssec_binary_free(&bin); }
};

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  // libdnssec refuses the null pointer an empty span may hold.
  if (data.empty()) return {};
  // dnssec_binary_t has no const form, hence the cast; the input is only read. The struct borrows
  // the caller's bytes and so must not be given to an OwnedBinary, which would free them.
  const dnssec_binary_t in{data.size(), const_cast<uint8_t*>(data.data())};
  OwnedBinary out;
  // It fails only when out of memory (or for gigabytes of input).
  if (dnssec_binary_to_base64(&in, &out.bin) != DNSSEC_EOK) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out.bin.data), out.bin.size);
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.empty()) return std::vector<uint8_t>{};  // may hold a null pointer too
  // libdnssec goes on decoding after a padded group ("AA==AAAA" gives two
  // bytes), which is the encoding of nothing: padding only ends the text.
  if (const size_t pad = text.find('='); pad != std::string_view::npos && pad + 2 < text.size()) {
    // The first '=' may be at most one place before the end. "AA==" has it at 2 and 2 + 2 < 4 is
    // false, so it passes; in "AA==AAAA" 4 < 8 holds and the text is refused.
    return std::nullopt;
  }
  const dnssec_binary_t in{text.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()))};
  OwnedBinary out;
  if (dnssec_binary_from_base64(&in, &out.bin) != DNSSEC_EOK) return std::nullopt;
  return std::vector<uint8_t>(out.bin.data, out.bin.data + out.bin.size);
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps text[i + 1] inside the view. Empty text skips the loop and
  // gives an empty vector, which differs from the nullopt of bad input.
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view fqdn, uint16_t type,
                                        const QueryOptions& opts) {
  // knot_dname_from_str reads up to a terminating NUL, which a string_view need not have, so the
  // name is copied first.
  const std::string name(fqdn);
  knot_dname_storage_t qname;
  if (knot_dname_from_str(qname, name.c_str(), sizeof(qname)) == nullptr) {
    return Failf(ErrorKind::kInvalidArgument, "invalid domain name {}", Quote(name));
  }
  const size_t qname_size = knot_dname_size(qname);

  // The size is exact, since the writes below go through a bare pointer: for "example." with EDNS
  // it is 12 + 9 + 4 + 11 = 36 bytes. The zero fill matters too, as it clears the flags and counts
  // that no setter touches.
  std::vector<uint8_t> wire(kHeaderSize + qname_size + 4 + (opts.edns ? 11 : 0), 0);
  uint8_t* p = wire.data();
  knot_wire_set_id(p, id);
  knot_wire_set_opcode(p, KNOT_OPCODE_QUERY);
  if (opts.recursion_desired) knot_wire_set_rd(p);
  knot_wire_set_qdcount(p, 1);
  knot_wire_set_arcount(p, opts.edns ? 1 : 0);
  p += kHeaderSize;
  std::copy_n(qname, qname_size, p);
  p += qname_size;
  knot_wire_write_u16(p, type);
  knot_wire_write_u16(p + 2, KNOT_CLASS_IN);
  p += 4;
  if (opts.edns) {
    // OPT: root owner, type 41, class = UDP payload, TTL = extended rcode 0,
    // version 0 and the flags (DO is the top bit), no options.
    p[0] = 0;
    knot_wire_write_u16(p + 1, KNOT_RRTYPE_OPT);
    knot_wire_write_u16(p + 3, kMaxUDPSize);
    knot_wire_write_u32(p + 5, opts.dnssec_ok ? 0x8000u : 0u);
    knot_wire_write_u16(p + 9, 0);
  }
  return wire;
}

namespace {

// Appends the wire form of a name written in text.
Status appendName(std::vector<uint8_t>& wire, std::string_view fqdn) {
  // Both the copy and the conversion come before the insert, so a bad name leaves wire as it was.
  const std::string name(fqdn);
  knot_dname_storage_t buf;
  if (knot_dname_from_str(buf, name.c_str(), sizeof(buf)) == nullptr) {
    return Failf(ErrorKind::kInvalidArgument, "invalid domain name {}", Quote(name));
  }
  wire.insert(wire.end(), buf, buf + knot_dname_size(buf));
  return Ok();
}

// Network byte order, high byte first.
void appendU16(std::vector<uint8_t>& wire, uint16_t v) {
  wire.push_back(static_cast<uint8_t>(v >> 8));
  wire.push_back(static_cast<uint8_t>(v));
}

// The RDATA of a record in wire form.
Result<std::vector<uint8_t>> encodeRdata(const RR& rr) {
  std::vector<uint8_t> out;
  // The branch follows the struct held in the variant, not Hdr.Type. A GenericRecord can therefore
  // carry any type, with its bytes passed through unchecked.
  if (const auto* ds = std::get_if<DSRecord>(&rr)) {
    auto digest = HexDecode(ds->Digest);
    if (!digest) {
      return Fail("DS digest " + Quote(ds->Digest) + " is not hexadecimal",
                  ErrorKind::kInvalidArgument);
    }
    appendU16(out, ds->KeyTag);
    out.push_back(ds->Algorithm);
    out.push_back(ds->DigestType);
    out.insert(out.end(), digest->begin(), digest->end());
  } else if (const auto* key = std::get_if<CDNSKEYRecord>(&rr)) {
    auto public_key = Base64Decode(key->PublicKey);
    if (!public_key) {
      return Fail("public key " + Quote(key->PublicKey) + " is not base64",
                  ErrorKind::kInvalidArgument);
    }
    appendU16(out, key->Flags);
    out.push_back(key->Protocol);
    out.push_back(key->Algorithm);
    out.insert(out.end(), public_key->begin(), public_key->end());
  } else if (const auto* soa = std::get_if<SOARecord>(&rr)) {
    if (auto st = appendName(out, soa->Ns); !st) return std::unexpected(st.error());
    if (auto st = appendName(out, soa->Mbox); !st) return std::unexpected(st.error());
    // This is the order of the fields on the wire, and DecodeRecordData reads them back in the
    // same order. Each 32-bit value goes out as its high half, then its low half.
    for (uint32_t v : {soa->Serial, soa->Refresh, soa->Retry, soa->Expire, soa->Minimum}) {
      appendU16(out, static_cast<uint16_t>(v >> 16));
      appendU16(out, static_cast<uint16_t>(v));
    }
  } else {
    // std::get throws if the variant holds something else, so a new alternative of RR needs its
    // own branch above.
    out = std::get<GenericRecord>(rr).Rdata;
  }
  // The length field of a record has 16 bits, and AppendRecord narrows the size to uint16_t
  // relying on this check.
  if (out.size() > 65535) return Fail("record data too long", ErrorKind::kResourceExhausted);
  return out;
}

}  // namespace

// The record is built in a separate buffer and added to wire only at the end, so a failure leaves
// wire unchanged.
Status AppendRecord(std::vector<uint8_t>& wire, const RR& rr) {
  const RRHeader& hdr = Header(rr);
  const std::string owner = hdr.Name;
  knot_dname_storage_t owner_wire;
  if (knot_dname_from_str(owner_wire, owner.c_str(), sizeof(owner_wire)) == nullptr) {
    return Failf(ErrorKind::kInvalidArgument, "invalid domain name {}", Quote(owner));
  }
  auto rdata = encodeRdata(rr);
  if (!rdata) return std::unexpected(rdata.error());
  knot_rrset_t set;
  knot_rrset_init(&set, owner_wire, hdr.Type, hdr.Class, hdr.TTL);
  if (knot_rrset_add_rdata(&set, rdata->data(), static_cast<uint16_t>(rdata->size()), nullptr) !=
      KNOT_EOK) {
    return Fail("out of memory", ErrorKind::kResourceExhausted);
  }
  // Only the record data is freed here. The set merely points to owner_wire on the stack, so
  // clearing the whole set, owner included, would free memory that was never allocated.
  std::unique_ptr<knot_rdataset_t, void (*)(knot_rdataset_t*)> guard(
      &set.rrs, [](knot_rdataset_t* rrs) { knot_rdataset_clear(rrs, nullptr); });
  // Owner, type, class, TTL, RDATA length, RDATA; no compression context, so
  // every name goes out whole.
  std::vector<uint8_t> buf(knot_dname_size(owner_wire) + 10 + rdata->size());
  const int n = knot_rrset_to_wire(&set, buf.data(), static_cast<uint16_t>(buf.size()), nullptr);
  if (n < 0) {
    return Failf(ErrorKind::kInternal, "encoding {} record: {}", TypeName(hdr.Type),
                 knot_strerror(n));
  }
  wire.insert(wire.end(), buf.begin(), buf.begin() + n);
  return Ok();
}

Result<std::vector<uint8_t>> BuildUpdate(uint16_t id, std::string_view zone,
                                         const std::vector<RR>& prerequisites,
                                         const std::vector<RR>& updates) {
  // The header fields are written while the vector holds only the header. The appends below may
  // move its storage, so wire.data() is fetched anew each time instead of being kept in a pointer.
  std::vector<uint8_t> wire(kHeaderSize, 0);
  knot_wire_set_id(wire.data(), id);
  knot_wire_set_opcode(wire.data(), KNOT_OPCODE_UPDATE);
  knot_wire_set_qdcount(wire.data(), 1);  // the zone section
  // Both counts must fit the header's 16-bit fields before they are narrowed.
  if (prerequisites.size() > 65535 || updates.size() > 65535) {
    return Fail("UPDATE message too large", ErrorKind::kResourceExhausted);
  }
  // The prerequisite and update sections sit where a query's answer and
  // authority sections do.
  knot_wire_set_ancount(wire.data(), static_cast<uint16_t>(prerequisites.size()));
  knot_wire_set_nscount(wire.data(), static_cast<uint16_t>(updates.size()));
  if (auto st = appendName(wire, zone); !st) return std::unexpected(st.error());
  appendU16(wire, kTypeSOA);
  appendU16(wire, kClassIN);
  // The order must match the counts set above, prerequisites first: a reader divides the records
  // into sections by count alone.
  for (const auto* section : {&prerequisites, &updates}) {
    for (const auto& rr : *section) {
      if (auto st = AppendRecord(wire, rr); !st) return std::unexpected(st.error());
    }
  }
  // kTSIGRoom is 638, so the largest message accepted is 64897 bytes. Signing can then still
  // append its record within the 65535 bytes a DNS message may have.
  if (wire.size() > 65535 - kTSIGRoom) {
    return Fail("UPDATE message too large", ErrorKind::kResourceExhausted);
  }
  return wire;
}

namespace {

struct PktDeleter {
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};

// Takes no input length, so the name must already be known to end within its buffer: callers check
// it with knot_dname_wire_check or take it from a packet libknot has parsed.
Result<std::string> nameText(const knot_dname_t* name) {
  char buf[KNOT_DNAME_TXT_MAXLEN + 1];
  if (knot_dname_to_str(buf, name, sizeof(buf)) == nullptr) {
    return Fail("undecodable name", ErrorKind::kDataLoss);
  }
  return std::string(buf);
}

}  // namespace

Result<std::string> DecodeName(std::span<const uint8_t> wire) {
  const int n = knot_dname_wire_check(wire.data(), wire.data() + wire.size(), nullptr);
  // The check returns the length of the name, or an error code that isn't positive. Comparing it
  // with the span refuses bytes after the root label: 01 61 00 is "a.", while a fourth byte makes
  // it fail.
  if (n <= 0 || static_cast<size_t>(n) != wire.size()) {
    return Fail("malformed domain name", ErrorKind::kDataLoss);
  }
  return nameText(wire.data());
}

Result<RR> DecodeRecordData(const RRHeader& hdr, std::span<const uint8_t> data) {
  auto malformed = [&] {
    return Failf(ErrorKind::kDataLoss, "malformed {} record", TypeName(hdr.Type));
  };

  switch (hdr.Type) {
    case kTypeDS:
    case kTypeCDS: {
      // The fixed fields take 4 bytes. Data of just that length is accepted and gives an empty
      // digest.
      if (data.size() < 4) return malformed();
      DSRecord rec;
      rec.Hdr = hdr;
      rec.KeyTag = knot_wire_read_u16(data.data());
      rec.Algorithm = data[2];
      rec.DigestType = data[3];
      rec.Digest = HexEncode(data.subspan(4));
      return rec;
    }
    case kTypeCDNSKEY: {
      if (data.size() < 4) return malformed();
      CDNSKEYRecord rec;
      rec.Hdr = hdr;
      rec.Flags = knot_wire_read_u16(data.data());
      rec.Protocol = data[2];
      rec.Algorithm = data[3];
      rec.PublicKey = Base64Encode(data.subspan(4));
      return rec;
    }
    case kTypeSOA: {
      const uint8_t* pos = data.data();
      const uint8_t* end = pos + data.size();
      SOARecord rec;
      rec.Hdr = hdr;
      // pos moves past each name in turn, and the null packet argument means a compression pointer
      // has no message to refer to and is refused.
      for (std::string* field : {&rec.Ns, &rec.Mbox}) {
        const int n = knot_dname_wire_check(pos, end, nullptr);
        if (n <= 0) return malformed();
        auto text = nameText(pos);
        if (!text) return malformed();
        *field = std::move(*text);
        pos += n;
      }
      // Exactly five 32-bit numbers must remain, which rules out both truncated and overlong data
      // and keeps the reads below in bounds.
      if (end - pos != 20) return malformed();
      rec.Serial = knot_wire_read_u32(pos);
      rec.Refresh = knot_wire_read_u32(pos + 4);
      rec.Retry = knot_wire_read_u32(pos + 8);
      rec.Expire = knot_wire_read_u32(pos + 12);
      rec.Minimum = knot_wire_read_u32(pos + 16);
      return rec;
    }
    default:
      return GenericRecord{hdr, std::vector<uint8_t>(data.begin(), data.end())};
  }
}

namespace {

// Copies everything out of libknot's structures, so the result stays valid after the packet is
// freed. Names inside the data were expanded by libknot during parsing, as DecodeRecordData needs.
Result<RR> decodeRecord(const knot_rrset_t& set, const knot_rdata_t& rd) {
  RRHeader hdr;
  auto owner = nameText(set.owner);
  if (!owner) return std::unexpected(owner.error());
  hdr.Name = std::move(*owner);
  hdr.Type = set.type;
  hdr.Class = set.rclass;
  hdr.TTL = set.ttl;
  return DecodeRecordData(hdr, {rd.data, rd.len});
}

}  // namespace

Result<Message> ParseMessage(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) {
    return Failf(ErrorKind::kDataLoss, "message of {} bytes is too short", wire.size());
  }
  // Also keeps the narrowing of the size to uint16_t below from losing bits.
  if (wire.size() > KNOT_WIRE_MAX_PKTSIZE) {
    return Failf(ErrorKind::kDataLoss, "message of {} bytes is too long", wire.size());
  }
  // libknot rewrites the buffer while parsing (it strips TSIG), so it gets a copy.
  std::vector<uint8_t> buf(wire.begin(), wire.end());
  // The packet works directly in buf instead of owning the bytes. Being declared after buf, it is
  // destroyed first.
  std::unique_ptr<knot_pkt_t, PktDeleter> pkt(
      knot_pkt_new(buf.data(), static_cast<uint16_t>(buf.size()), nullptr));
  if (!pkt) return Fail("out of memory", ErrorKind::kResourceExhausted);
  const int ret = knot_pkt_parse(pkt.get(), KNOT_PF_NOCANON);
  // KNOT_ETRAIL means the counted records were parsed but bytes remain after them; such a message
  // is accepted and the rest ignored. KNOT_PF_NOCANON keeps the letter case of names as received.
  if (ret != KNOT_EOK && ret != KNOT_ETRAIL) {
    return Failf(ErrorKind::kDataLoss, "malformed message: {}", knot_strerror(ret));
  }

  Message m;
  const uint8_t* w = pkt->wire;
  m.Id = knot_wire_get_id(w);
  m.QR = knot_wire_get_qr(w) != 0;
  m.Opcode = knot_wire_get_opcode(w);
  m.AA = knot_wire_get_aa(w) != 0;
  m.TC = knot_wire_get_tc(w) != 0;
  m.RD = knot_wire_get_rd(w) != 0;
  m.RA = knot_wire_get_ra(w) != 0;
  m.AD = knot_wire_get_ad(w) != 0;
  m.CD = knot_wire_get_cd(w) != 0;
  m.Rcode = knot_wire_get_rcode(w);
  if (pkt->opt_rr != nullptr) {
    m.HasEDNS = true;
    // The OPT record's 8 bits go above the header's 4: an extended part of 1 with a header code of
    // 0 gives 16.
    m.Rcode = knot_edns_whole_rcode(knot_edns_get_ext_rcode(pkt->opt_rr), knot_wire_get_rcode(w));
    m.UDPSize = knot_edns_get_payload(pkt->opt_rr);
    m.EDNSVersion = knot_edns_get_version(pkt->opt_rr);
    m.DO = knot_edns_do(pkt->opt_rr);
  }
  m.HasTSIG = pkt->tsig_rr != nullptr;

  // Only the first question is decoded, so m.Question holds at most one entry whatever the
  // header's count says.
  if (knot_wire_get_qdcount(w) > 0 && pkt->qname_size > 0) {
    auto qname = nameText(knot_pkt_wire_qname(pkt.get()));
    if (!qname) {
      return Fail("malformed message: undecodable question name", ErrorKind::kDataLoss);
    }
    m.Question.push_back(
        {std::move(*qname), knot_pkt_qtype(pkt.get()), knot_pkt_qclass(pkt.get())});
  }

  const std::pair<knot_section_t, std::vector<RR>*> sections[] = {
      {KNOT_ANSWER, &m.Answer}, {KNOT_AUTHORITY, &m.Authority}, {KNOT_ADDITIONAL, &m.Additional}};
  for (const auto& [id, out] : sections) {
    const knot_pktsection_t* sec = knot_pkt_section(pkt.get(), id);
    for (uint16_t i = 0; i < sec->count; ++i) {
      const knot_rrset_t* set = knot_pkt_rr(sec, i);
      if (set->type == KNOT_RRTYPE_OPT || set->type == KNOT_RRTYPE_TSIG) continue;
      // A libknot set may hold several data items under one owner, type and TTL; each becomes an
      // RR of its own. One that doesn't decode fails the whole message.
      for (uint16_t j = 0; j < set->rrs.count; ++j) {
        auto rr = decodeRecord(*set, *knot_rdataset_at(&set->rrs, j));
        if (!rr) return WrapFail("malformed message", rr.error());
        out->push_back(std::move(*rr));
      }
    }
  }
  return m;
}

namespace {

// Folds ASCII letters only, as DNS name comparison does; other bytes stay as they are.
uint8_t foldCase(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> msg) {
  if (query.size() < kHeaderSize || msg.size() < kHeaderSize) return false;
  const uint16_t count = knot_wire_get_qdcount(query.data());
  if (knot_wire_get_qdcount(msg.data()) != count) return false;
  size_t q = kHeaderSize;
  size_t m = kHeaderSize;
  // q and m advance separately but in step, and with a count of zero on both sides the sections
  // match at once.
  for (uint16_t n = 0; n < count; ++n) {
    for (;;) {
      if (q >= query.size() || m >= msg.size()) return false;
      const uint8_t len = query[q];
      // A compression pointer starts with a byte of 192 or more, so the limit of 63 rejects it
      // along with other invalid label lengths.
      if (len > 63 || msg[m] != len) return false;
      if (q + 1 + len > query.size() || m + 1 + len > msg.size()) return false;
      for (size_t i = 1; i <= len; ++i) {
        if (foldCase(query[q + i]) != foldCase(msg[m + i])) return false;
      }
      q += 1 + len;
      m += 1 + len;
      // The zero-length root label ends the name. For "a." in the first question, q goes from 12
      // to 14 to 15, and the type and class then take it to 19.
      if (len == 0) break;
    }
    if (q + 4 > query.size() || m + 4 > msg.size()) return false;
    if (!std::equal(query.begin() + q, query.begin() + q + 4, msg.begin() + m)) return false;
    q += 4;
    m += 4;
  }
  return true;
}

bool AnswersQuestion(std::span<const uint8_t> query, std::span<const uint8_t> answer) {
  if (SameQuestion(query, answer)) return true;
  // SameQuestion may have failed because a span was too short, so both sizes are checked again
  // before the headers are read.
  return query.size() >= kHeaderSize && answer.size() >= kHeaderSize &&
         knot_wire_get_opcode(query.data()) == KNOT_OPCODE_UPDATE &&
         knot_wire_get_opcode(answer.data()) == KNOT_OPCODE_UPDATE &&
         knot_wire_get_qdcount(answer.data()) == 0;
}

}  // namespace keyferry::dns
