#include "dns/dnssec.h"

extern "C" {
#include <libdnssec/crypto.h>
#include <libdnssec/error.h>
#include <libdnssec/key.h>
#include <libdnssec/sign.h>
}

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "dns/knot.h"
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

void InitCrypto() {
  static std::once_flag once;
  std::call_once(once, [] { dnssec_crypto_init(); });
}

// a <= b in 32-bit serial number arithmetic (RFC 1982), as signature times
// are compared (RFC 4034 section 3.1.5).
bool SerialLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> LowerName(const knot_dname_t* name) {
  std::vector<uint8_t> out(name, name + knot_dname_size(name));
  knot_dname_to_lower(out.data());
  return out;
}

// The data an RRSIG over the set signs (RFC 4034 section 3.1.8.1): its own
// RDATA up to the signature, the signer's name in lower case, then every
// record of the set in canonical order, owner in lower case, with the
// signature's original TTL.
std::vector<uint8_t> SignedData(const knot_rdata_t* rrsig, const std::vector<uint8_t>& owner,
                                const std::vector<std::vector<uint8_t>>& rdatas) {
  std::vector<uint8_t> data(rrsig->data, rrsig->data + 18);
  const auto signer = LowerName(knot_rrsig_signer_name(rrsig));
  data.insert(data.end(), signer.begin(), signer.end());
  for (const auto& rd : rdatas) {
    data.insert(data.end(), owner.begin(), owner.end());
    Put16(data, KNOT_RRTYPE_DNSKEY);
    Put16(data, KNOT_CLASS_IN);
    Put32(data, knot_rrsig_original_ttl(rrsig));
    Put16(data, static_cast<uint16_t>(rd.size()));
    data.insert(data.end(), rd.begin(), rd.end());
  }
  return data;
}

std::map<uint8_t, std::string> DSDigests(const dnssec_key_t* key) {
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

bool Verifies(const dnssec_key_t* key, const std::vector<uint8_t>& data,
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

}  // namespace

Result<std::vector<SigningKey>> ZoneSigningKeys(std::span<const uint8_t> response,
                                                std::string_view zone, uint32_t now) {
  InitCrypto();
  std::vector<uint8_t> owner(KNOT_DNAME_MAXLEN);
  const std::string fqdn = Qualify(zone);
  if (knot_dname_from_str(owner.data(), fqdn.c_str(), owner.size()) == nullptr) {
    return Failf(ErrorKind::kInvalidArgument, "invalid domain name {}", Quote(zone));
  }
  owner.resize(knot_dname_size(owner.data()));
  knot_dname_to_lower(owner.data());

  if (response.size() < kHeaderSize || response.size() > KNOT_WIRE_MAX_PKTSIZE) {
    return Failf(ErrorKind::kDataLoss, "message of {} bytes", response.size());
  }
  // libknot rewrites the buffer while parsing, so it gets a copy.
  std::vector<uint8_t> buf(response.begin(), response.end());
  const std::unique_ptr<knot_pkt_t, PktFree> pkt(
      knot_pkt_new(buf.data(), static_cast<uint16_t>(buf.size()), nullptr));
  if (!pkt) return Fail("out of memory", ErrorKind::kResourceExhausted);
  if (const int ret = knot_pkt_parse(pkt.get(), KNOT_PF_NOCANON);
      ret != KNOT_EOK && ret != KNOT_ETRAIL) {
    return Failf(ErrorKind::kDataLoss, "malformed message: {}", knot_strerror(ret));
  }
  const knot_pktsection_t* answer = knot_pkt_section(pkt.get(), KNOT_ANSWER);

  // The DNSKEY set at the zone's name (each record once, in canonical order)
  // and the zone's RRSIGs over it.
  std::vector<std::vector<uint8_t>> keys;
  std::vector<const knot_rdata_t*> sigs;
  for (uint16_t i = 0; i < answer->count; ++i) {
    const knot_rrset_t* rr = knot_pkt_rr(answer, i);
    if (!knot_dname_is_equal(LowerName(rr->owner).data(), owner.data())) continue;
    if (rr->rclass != KNOT_CLASS_IN) continue;
    knot_rdata_t* rd = rr->rrs.rdata;
    for (uint16_t j = 0; j < rr->rrs.count; ++j, rd = knot_rdataset_next(rd)) {
      if (rr->type == KNOT_RRTYPE_DNSKEY) {
        keys.emplace_back(rd->data, rd->data + rd->len);
      } else if (rr->type == KNOT_RRTYPE_RRSIG &&
                 knot_rrsig_type_covered(rd) == KNOT_RRTYPE_DNSKEY) {
        sigs.push_back(rd);
      }
    }
  }
  // Canonical order: RDATA as left-justified unsigned octet strings.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<SigningKey> out;
  const int owner_labels = knot_dname_labels(owner.data(), nullptr);
  for (const auto& rdata : keys) {
    dnssec_key_t* raw = nullptr;
    if (dnssec_key_new(&raw) != DNSSEC_EOK) return Fail("dnssec_key_new failed");
    const KeyPtr key(raw);
    const dnssec_binary_t bin{rdata.size(), const_cast<uint8_t*>(rdata.data())};
    if (dnssec_key_set_dname(key.get(), owner.data()) != DNSSEC_EOK) continue;
    // An algorithm libdnssec does not know fails here: not a signing key.
    if (dnssec_key_set_rdata(key.get(), &bin) != DNSSEC_EOK) continue;
    if ((dnssec_key_get_flags(key.get()) & 0x0100) == 0) continue;  // not a zone key
    if (dnssec_key_get_protocol(key.get()) != 3) continue;
    const uint16_t tag = dnssec_key_get_keytag(key.get());
    const uint8_t alg = dnssec_key_get_algorithm(key.get());
    const bool signs = std::any_of(sigs.begin(), sigs.end(), [&](const knot_rdata_t* sig) {
      if (knot_rrsig_key_tag(sig) != tag || knot_rrsig_alg(sig) != alg) return false;
      if (knot_rrsig_labels(sig) != owner_labels) return false;
      if (!knot_dname_is_equal(LowerName(knot_rrsig_signer_name(sig)).data(), owner.data())) {
        return false;
      }
      if (!SerialLE(knot_rrsig_sig_inception(sig), now) ||
          !SerialLE(now, knot_rrsig_sig_expiration(sig))) {
        return false;
      }
      return Verifies(key.get(), SignedData(sig, owner, keys), sig);
    });
    if (signs) out.push_back({tag, alg, DSDigests(key.get())});
  }
  return out;
}

}  // namespace keyferry::dns
