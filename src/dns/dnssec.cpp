#include "dns/dnssec.h"

extern "C" {
#include <libdnssec/crypto.h>
#include <libdnssec/error.h>
#include <libdnssec/key.h>
#include <libdnssec/sign.h>
}

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "dns/knot.h"
#include "dns/mnemonics.h"
#include "dns/name.h"
#include "dns/wire.h"

namespace keyferry::dns {

namespace {

struct KeyFree {
  void operator()(dnssec_key_t* k) const { dnssec_key_free(k); }
};
using KeyPtr = std::unique_ptr<dnssec_key_t, KeyFree>;
struct PktFree {
  void operator()(knot_pkt_t* p) const { knot_pkt_free(p); }
};
struct SignFree {
  void operator()(dnssec_sign_ctx_t* c) const { dnssec_sign_free(c); }
};
using SignPtr = std::unique_ptr<dnssec_sign_ctx_t, SignFree>;

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] { dnssec_crypto_init(); });
}

// a <= b in 32-bit serial number arithmetic (RFC 1982), as signature times
// are compared (RFC 4034 section 3.1.5).
bool serialLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> lowerName(const knot_dname_t* name) {
  std::vector<uint8_t> out(name, name + knot_dname_size(name));
  knot_dname_to_lower(out.data());
  return out;
}

// The data an RRSIG over the set signs (RFC 4034 section 3.1.8.1): its own
// RDATA up to the signature, the signer's name in lower case, then every
// record of the set in canonical order, owner in lower case, with the
// signature's original TTL.
std::vector<uint8_t> signedData(const knot_rdata_t* rrsig, const std::vector<uint8_t>& owner,
                                uint16_t type, const std::vector<std::vector<uint8_t>>& rdatas) {
  std::vector<uint8_t> data(rrsig->data, rrsig->data + 18);
  const auto signer = lowerName(knot_rrsig_signer_name(rrsig));
  data.insert(data.end(), signer.begin(), signer.end());
  for (const auto& rd : rdatas) {
    data.insert(data.end(), owner.begin(), owner.end());
    put16(data, type);
    put16(data, KNOT_CLASS_IN);
    put32(data, knot_rrsig_original_ttl(rrsig));
    put16(data, static_cast<uint16_t>(rd.size()));
    data.insert(data.end(), rd.begin(), rd.end());
  }
  return data;
}

std::map<uint8_t, std::string> dsDigests(const dnssec_key_t* key) {
  std::map<uint8_t, std::string> out;
  for (const auto digest :
       {DNSSEC_KEY_DIGEST_SHA1, DNSSEC_KEY_DIGEST_SHA256, DNSSEC_KEY_DIGEST_SHA384}) {
    dnssec_binary_t ds{};
    if (dnssec_key_create_ds(key, digest, &ds) != DNSSEC_EOK) continue;
    // DS RDATA: key tag, algorithm, digest type, digest.
    if (ds.size > 4) out[static_cast<uint8_t>(digest)] = HexEncode({ds.data + 4, ds.size - 4});
    dnssec_binary_free(&ds);
  }
  return out;
}

bool signatureVerifies(const dnssec_key_t* key, const std::vector<uint8_t>& data,
                       const knot_rdata_t* rrsig) {
  dnssec_sign_ctx_t* raw = nullptr;
  if (dnssec_sign_new(&raw, key) != DNSSEC_EOK) return false;
  const SignPtr ctx(raw);
  const dnssec_binary_t in{data.size(), const_cast<uint8_t*>(data.data())};
  if (dnssec_sign_add(ctx.get(), &in) != DNSSEC_EOK) return false;
  const dnssec_binary_t sig{knot_rrsig_signature_len(rrsig),
                            const_cast<uint8_t*>(knot_rrsig_signature(rrsig))};
  return dnssec_sign_verify(ctx.get(), false, &sig) == DNSSEC_EOK;
}

// A response decoded by libknot, with the RRset of one type at the zone's
// name (each record once, in canonical order: RDATA as left-justified
// unsigned octet strings) and the zone's RRSIGs over it.
class ZoneAnswer {
 public:
  static Result<std::unique_ptr<ZoneAnswer>> Parse(std::span<const uint8_t> response,
                                                   const std::vector<uint8_t>& owner,
                                                   uint16_t type) {
    if (response.size() < kHeaderSize || response.size() > KNOT_WIRE_MAX_PKTSIZE) {
      return Failf(ErrorKind::kDataLoss, "message of {} bytes", response.size());
    }
    std::unique_ptr<ZoneAnswer> a(new ZoneAnswer(response));
    if (!a->pkt_) return Fail("out of memory", ErrorKind::kResourceExhausted);
    if (const int ret = knot_pkt_parse(a->pkt_.get(), KNOT_PF_NOCANON);
        ret != KNOT_EOK && ret != KNOT_ETRAIL) {
      return Failf(ErrorKind::kDataLoss, "malformed message: {}", knot_strerror(ret));
    }
    const knot_pktsection_t* answer = knot_pkt_section(a->pkt_.get(), KNOT_ANSWER);
    for (uint16_t i = 0; i < answer->count; ++i) {
      const knot_rrset_t* rr = knot_pkt_rr(answer, i);
      if (!knot_dname_is_equal(lowerName(rr->owner).data(), owner.data())) continue;
      if (rr->rclass != KNOT_CLASS_IN) continue;
      knot_rdata_t* rd = rr->rrs.rdata;
      for (uint16_t j = 0; j < rr->rrs.count; ++j, rd = knot_rdataset_next(rd)) {
        if (rr->type == type) {
          a->set_.emplace_back(rd->data, rd->data + rd->len);
        } else if (rr->type == KNOT_RRTYPE_RRSIG && knot_rrsig_type_covered(rd) == type) {
          a->sigs_.push_back(rd);
        }
      }
    }
    std::sort(a->set_.begin(), a->set_.end());
    a->set_.erase(std::unique(a->set_.begin(), a->set_.end()), a->set_.end());
    return a;
  }

  const std::vector<std::vector<uint8_t>>& set() const { return set_; }
  uint16_t rcode() const { return knot_pkt_ext_rcode(pkt_.get()); }
  bool authoritative() const { return knot_wire_get_aa(buf_.data()); }

  // Whether the key (of the zone, loaded from a record of tag and algorithm)
  // has an RRSIG over the set that verifies and is valid at now: the
  // signature's labels field is the owner's, its signer is the zone.
  bool SignedBy(const dnssec_key_t* key, const std::vector<uint8_t>& owner, uint16_t type,
                uint32_t now) const {
    const uint16_t tag = dnssec_key_get_keytag(key);
    const uint8_t alg = dnssec_key_get_algorithm(key);
    const int owner_labels = knot_dname_labels(owner.data(), nullptr);
    return std::any_of(sigs_.begin(), sigs_.end(), [&](const knot_rdata_t* sig) {
      if (knot_rrsig_key_tag(sig) != tag || knot_rrsig_alg(sig) != alg) return false;
      if (knot_rrsig_labels(sig) != owner_labels) return false;
      if (!knot_dname_is_equal(lowerName(knot_rrsig_signer_name(sig)).data(), owner.data())) {
        return false;
      }
      if (!serialLE(knot_rrsig_sig_inception(sig), now) ||
          !serialLE(now, knot_rrsig_sig_expiration(sig))) {
        return false;
      }
      return signatureVerifies(key, signedData(sig, owner, type, set_), sig);
    });
  }

 private:
  // libknot rewrites the buffer while parsing, so it gets a copy.
  explicit ZoneAnswer(std::span<const uint8_t> response)
      : buf_(response.begin(), response.end()),
        pkt_(knot_pkt_new(buf_.data(), static_cast<uint16_t>(buf_.size()), nullptr)) {}

  std::vector<uint8_t> buf_;
  std::unique_ptr<knot_pkt_t, PktFree> pkt_;
  std::vector<std::vector<uint8_t>> set_;
  std::vector<const knot_rdata_t*> sigs_;  // point into pkt_
};

// The zone's name in wire form, in lower case.
Result<std::vector<uint8_t>> ownerName(std::string_view zone) {
  std::vector<uint8_t> owner(KNOT_DNAME_MAXLEN);
  const std::string fqdn = Qualify(zone);
  if (knot_dname_from_str(owner.data(), fqdn.c_str(), owner.size()) == nullptr) {
    return Failf(ErrorKind::kInvalidArgument, "invalid domain name {}", Quote(zone));
  }
  owner.resize(knot_dname_size(owner.data()));
  knot_dname_to_lower(owner.data());
  return owner;
}

// The zone key of protocol 3 in a DNSKEY record, loaded for verification;
// nothing for another key, or one of an algorithm libdnssec does not know.
// A DNSKEY record's key under its owner name, or nothing for a key libdnssec
// cannot load.
KeyPtr loadKey(const std::vector<uint8_t>& owner, const std::vector<uint8_t>& rdata) {
  dnssec_key_t* raw = nullptr;
  if (dnssec_key_new(&raw) != DNSSEC_EOK) return nullptr;
  KeyPtr key(raw);
  const dnssec_binary_t bin{rdata.size(), const_cast<uint8_t*>(rdata.data())};
  if (dnssec_key_set_dname(key.get(), owner.data()) != DNSSEC_EOK) return nullptr;
  if (dnssec_key_set_rdata(key.get(), &bin) != DNSSEC_EOK) return nullptr;
  return key;
}

KeyPtr loadZoneKey(const std::vector<uint8_t>& owner, const std::vector<uint8_t>& rdata) {
  KeyPtr key = loadKey(owner, rdata);
  if (!key) return nullptr;
  if ((dnssec_key_get_flags(key.get()) & 0x0100) == 0) return nullptr;  // not a zone key
  if (dnssec_key_get_protocol(key.get()) != 3) return nullptr;
  return key;
}

// Whether a DS record names the key: same tag and algorithm, and the digest
// of its digest type over the key.
bool namedBy(const std::vector<DSRecord>& ds, uint16_t tag, uint8_t alg,
             const std::map<uint8_t, std::string>& digests) {
  return std::any_of(ds.begin(), ds.end(), [&](const DSRecord& d) {
    if (d.KeyTag != tag || d.Algorithm != alg) return false;
    const auto it = digests.find(d.DigestType);
    return it != digests.end() && ToLower(d.Digest) == it->second;
  });
}

}  // namespace

Result<std::vector<SigningKey>> ZoneSigningKeys(std::span<const uint8_t> response,
                                                std::string_view zone, uint32_t now) {
  initCrypto();
  auto owner = ownerName(zone);
  if (!owner) return std::unexpected(owner.error());
  auto answer = ZoneAnswer::Parse(response, *owner, KNOT_RRTYPE_DNSKEY);
  if (!answer) return std::unexpected(answer.error());

  std::vector<SigningKey> out;
  for (const auto& rdata : (*answer)->set()) {
    const KeyPtr key = loadZoneKey(*owner, rdata);
    if (!key) continue;
    if (!(*answer)->SignedBy(key.get(), *owner, KNOT_RRTYPE_DNSKEY, now)) continue;
    out.push_back({dnssec_key_get_keytag(key.get()), dnssec_key_get_algorithm(key.get()),
                   dsDigests(key.get())});
  }
  return out;
}

namespace {

// The answer's set of the type as records of the zone, TTL left at zero;
// for a response that must be an authoritative NOERROR.
template <class T>
Result<std::vector<T>> authoritativeSet(const ZoneAnswer& a, const std::string& fqdn,
                                        uint16_t type) {
  std::vector<T> out;
  for (const auto& rdata : a.set()) {
    auto rr = DecodeRecordData(RRHeader{.Name = fqdn, .Type = type}, rdata);
    if (!rr) return std::unexpected(rr.error());
    out.push_back(std::get<T>(std::move(*rr)));
  }
  return out;
}

Status checkHeader(const ZoneAnswer& a) {
  if (a.rcode() != KNOT_RCODE_NOERROR) {
    return Failf(ErrorKind::kUnavailable, "rcode {}", RcodeName(a.rcode()));
  }
  if (!a.authoritative())
    return Fail("answer is not authoritative", ErrorKind::kFailedPrecondition);
  return Ok();
}

}  // namespace

namespace {

// One server's three answers, by the order of kApexTypes, each an
// authoritative NOERROR; fails as the callers document, the type first.
constexpr uint16_t kApexTypes[] = {KNOT_RRTYPE_DNSKEY, KNOT_RRTYPE_CDS, KNOT_RRTYPE_CDNSKEY};
using ApexAnswers = std::array<std::unique_ptr<ZoneAnswer>, 3>;

Result<ApexAnswers> parseApex(const ServerResponses& responses, const std::vector<uint8_t>& owner) {
  const std::vector<uint8_t>* raw[] = {&responses.DNSKEY, &responses.CDS, &responses.CDNSKEY};
  ApexAnswers out;
  for (size_t i = 0; i < out.size(); ++i) {
    auto a = ZoneAnswer::Parse(*raw[i], owner, kApexTypes[i]);
    if (!a) return WrapFail(TypeName(kApexTypes[i]), a.error());
    if (auto st = checkHeader(**a); !st) return WrapFail(TypeName(kApexTypes[i]), st.error());
    out[i] = std::move(*a);
  }
  return out;
}

// The CDS and CDNSKEY sets of parsed answers, as ServerKeys holds them.
Result<ServerKeys> apexKeys(const ApexAnswers& answers, const std::string& fqdn) {
  auto cds = authoritativeSet<DSRecord>(*answers[1], fqdn, KNOT_RRTYPE_CDS);
  if (!cds) return std::unexpected(cds.error());
  auto cdnskey = authoritativeSet<CDNSKEYRecord>(*answers[2], fqdn, KNOT_RRTYPE_CDNSKEY);
  if (!cdnskey) return std::unexpected(cdnskey.error());
  return ServerKeys{std::move(*cds), std::move(*cdnskey)};
}

}  // namespace

Result<ServerKeys> ValidateFromDS(const ServerResponses& responses, std::string_view zone,
                                  const std::vector<DSRecord>& current, uint32_t now) {
  initCrypto();
  auto owner = ownerName(zone);
  if (!owner) return std::unexpected(owner.error());
  auto parsed = parseApex(responses, *owner);
  if (!parsed) return std::unexpected(parsed.error());
  const ApexAnswers& answers = *parsed;
  const ZoneAnswer& dnskey = *answers[0];

  // The keys of the DNSKEY set that a current DS record names; the set
  // counts only when one of them signs it.
  std::vector<KeyPtr> trusted;
  bool chained = false;
  for (const auto& rdata : dnskey.set()) {
    KeyPtr key = loadZoneKey(*owner, rdata);
    if (!key) continue;
    if (!namedBy(current, dnssec_key_get_keytag(key.get()), dnssec_key_get_algorithm(key.get()),
                 dsDigests(key.get()))) {
      continue;
    }
    if (dnskey.SignedBy(key.get(), *owner, KNOT_RRTYPE_DNSKEY, now)) chained = true;
    trusted.push_back(std::move(key));
  }
  if (!chained) {
    return Fail("no key that a current DS record names signs the DNSKEY set",
                ErrorKind::kFailedPrecondition);
  }
  // The CDS and CDNSKEY sets must be signed by such a key (RFC 7344 section
  // 4.1); an empty set has nothing to sign.
  for (size_t i = 1; i < 3; ++i) {
    const ZoneAnswer& a = *answers[i];
    if (a.set().empty()) continue;
    const bool signed_by_trusted = std::any_of(
        trusted.begin(), trusted.end(),
        [&](const KeyPtr& k) { return a.SignedBy(k.get(), *owner, kApexTypes[i], now); });
    if (!signed_by_trusted) {
      return Failf(ErrorKind::kFailedPrecondition,
                   "{} set is not signed by a key that a current DS record names",
                   TypeName(kApexTypes[i]));
    }
  }
  return apexKeys(answers, Qualify(zone));
}

Result<ApexSets> ReadApex(const ServerResponses& responses, std::string_view zone) {
  auto owner = ownerName(zone);
  if (!owner) return std::unexpected(owner.error());
  auto answers = parseApex(responses, *owner);
  if (!answers) return std::unexpected(answers.error());
  auto keys = apexKeys(*answers, Qualify(zone));
  if (!keys) return std::unexpected(keys.error());
  return ApexSets{std::move(keys->CDS), std::move(keys->CDNSKEY), (*answers)[0]->set()};
}

std::optional<int64_t> NewestInception(const std::vector<RR>& records, std::string_view name,
                                       uint16_t covered, int64_t now) {
  // Type covered (2 octets), algorithm, labels, original TTL (4),
  // expiration (4), then the inception.
  constexpr size_t kInceptionAt = 12;
  const std::string fqdn = Qualify(name);
  std::optional<int64_t> newest;
  for (const auto& sig : ExtractRR<GenericRecord>(records, kTypeRRSIG)) {
    if (sig.Rdata.size() < kInceptionAt + 4 || !EqualFold(Qualify(sig.Hdr.Name), fqdn)) continue;
    const auto byte = [&sig](size_t i) { return static_cast<uint32_t>(sig.Rdata[i]); };
    if ((byte(0) << 8 | byte(1)) != covered) continue;
    const uint32_t inception = byte(kInceptionAt) << 24 | byte(kInceptionAt + 1) << 16 |
                               byte(kInceptionAt + 2) << 8 | byte(kInceptionAt + 3);
    const auto offset = static_cast<int32_t>(inception - static_cast<uint32_t>(now));
    const int64_t at = now + offset;
    if (!newest || at > *newest) newest = at;
  }
  return newest;
}

std::map<uint8_t, std::string> KeyDigests(std::string_view zone, uint16_t flags, uint8_t protocol,
                                          uint8_t algorithm, std::span<const uint8_t> public_key) {
  initCrypto();
  auto owner = ownerName(zone);
  if (!owner) return {};
  std::vector<uint8_t> rdata;
  put16(rdata, flags);
  rdata.push_back(protocol);
  rdata.push_back(algorithm);
  rdata.insert(rdata.end(), public_key.begin(), public_key.end());
  const KeyPtr key = loadKey(*owner, rdata);
  if (!key) return {};
  return dsDigests(key.get());
}

}  // namespace keyferry::dns
