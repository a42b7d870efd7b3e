/*
 * Builds DNSSEC answers by hand from keys made on the spot. The constructor turns the zone name
 * into wire form and opens a key store in the scratch directory; NewKey generates a key there and
 * loads its private half into a TestKey. Sign uses that key to make RRSIG RDATA, and Answer packs
 * records and signatures into a response without checking that they belong together, so a test may
 * combine them freely. The wire-form owner name is shared by all of these steps.
 */
#include "support/zone_signer.h"

extern "C" {
#include <libdnssec/crypto.h>
#include <libdnssec/error.h>
#include <libdnssec/key.h>
#include <libdnssec/keystore.h>
#include <libdnssec/sign.h>
#include <libknot/libknot.h>
}

#include <algorithm>
#include <stdexcept>

#include "dns/wire.h"
#include "support/dns_server.h"

namespace keyferry::testing {

namespace {

void Check(int ret, const char* what) {
  if (ret != DNSSEC_EOK) throw std::runtime_error(std::string(what) + ": " + dnssec_strerror(ret));
}

// Network byte order, high byte first: 3600 is 0x0E10 and becomes 0E 10. Put32 builds on this,
// giving 00 00 0E 10.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

}  // namespace

ZoneSigner::ZoneSigner(std::string zone) : zone_(std::move(zone)) {
  dnssec_crypto_init();
  owner_.resize(KNOT_DNAME_MAXLEN);
  if (knot_dname_from_str(owner_.data(), zone_.c_str(), owner_.size()) == nullptr) {
    throw std::runtime_error("bad zone name " + zone_);
  }
  // The buffer starts at the maximum name length and is cut to the real one, because owner_ is
  // later copied whole into signed data. For "example." that leaves 9 bytes: a length byte, seven
  // letters and the root's zero byte.
  owner_.resize(knot_dname_size(owner_.data()));
  Check(dnssec_keystore_init_pkcs8(&store_), "keystore");
  const std::string path = dir_.path().string();
  Check(dnssec_keystore_init(store_, path.c_str()), "keystore init");
  Check(dnssec_keystore_open(store_, path.c_str()), "keystore open");
}

ZoneSigner::~ZoneSigner() {
  dnssec_keystore_close(store_);
  dnssec_keystore_deinit(store_);
}

TestKey ZoneSigner::NewKey(bool ksk, uint8_t algorithm) {
  char* id = nullptr;
  // The size follows the curve: 384 bits for algorithm 14 (P-384), 256 for 13 (P-256).
  const unsigned bits = algorithm == 14 ? 384 : 256;
  Check(dnssec_keystore_generate(store_, static_cast<dnssec_key_algorithm_t>(algorithm), bits,
                                 nullptr, &id),
        "generate");
  dnssec_key_t* raw = nullptr;
  Check(dnssec_key_new(&raw), "key new");
  // Ownership passes to the shared_ptr at once, so a Check that throws below still frees the key.
  // Copies of a TestKey share this one handle.
  std::shared_ptr<dnssec_key> key(raw, dnssec_key_free);
  Check(dnssec_key_set_dname(raw, owner_.data()), "dname");
  Check(dnssec_key_set_algorithm(raw, algorithm), "algorithm");
  Check(dnssec_key_set_flags(raw, ksk ? 257 : 256), "flags");
  const int got = dnssec_keystore_get_private(store_, id, raw);
  // Freed before the result is checked, so a failed load does not leak the id.
  free(id);
  Check(got, "private key");
  dnssec_binary_t rdata{};
  Check(dnssec_key_get_rdata(raw, &rdata), "rdata");
  TestKey k;
  // The tag is computed from the DNSKEY RDATA, so flags, algorithm and key material must all be
  // set before this.
  k.tag = dnssec_key_get_keytag(raw);
  k.algorithm = algorithm;
  k.rdata.assign(rdata.data, rdata.data + rdata.size);
  k.key = std::move(key);
  return k;
}

std::vector<uint8_t> ZoneSigner::Sign(const TestKey& key, uint16_t type,
                                      const std::vector<std::vector<uint8_t>>& rdatas,
                                      const SignWindow& window) const {
  std::vector<uint8_t> rrsig;
  Put16(rrsig, type);
  rrsig.push_back(key.algorithm);
  // The label count leaves out the root: "parent.example." gives 2.
  rrsig.push_back(static_cast<uint8_t>(knot_dname_labels(owner_.data(), nullptr)));
  Put32(rrsig, window.original_ttl);
  Put32(rrsig, window.expiration);
  Put32(rrsig, window.inception);
  Put16(rrsig, key.tag);
  rrsig.insert(rrsig.end(), owner_.begin(), owner_.end());

  auto sorted = rdatas;
  // DNSSEC signs an RRset in canonical order, by RDATA bytes and without duplicates. A validator
  // rebuilds the same order, so callers may pass records in any order: {01 02}, {01}, {01 02} is
  // signed as {01}, {01 02}.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // The signed data starts with the RRSIG RDATA up to the signature, followed by each record in
  // full with the original TTL.
  std::vector<uint8_t> data = rrsig;
  for (const auto& rd : sorted) {
    data.insert(data.end(), owner_.begin(), owner_.end());
    Put16(data, type);
    Put16(data, 1);
    Put32(data, window.original_ttl);
    Put16(data, static_cast<uint16_t>(rd.size()));
    data.insert(data.end(), rd.begin(), rd.end());
  }
  dnssec_sign_ctx_t* ctx = nullptr;
  Check(dnssec_sign_new(&ctx, key.key.get()), "sign new");
  const dnssec_binary_t in{data.size(), data.data()};
  dnssec_binary_t sig{};
  int ret = dnssec_sign_add(ctx, &in);
  if (ret == DNSSEC_EOK) ret = dnssec_sign_write(ctx, DNSSEC_SIGN_NORMAL, &sig);
  // Freed before Check, which may throw.
  dnssec_sign_free(ctx);
  Check(ret, "sign");
  rrsig.insert(rrsig.end(), sig.data, sig.data + sig.size);
  dnssec_binary_free(&sig);
  return rrsig;
}

std::vector<uint8_t> ZoneSigner::CDSData(const TestKey& key, uint8_t digest_type) const {
  dnssec_binary_t ds{};
  Check(dnssec_key_create_ds(key.key.get(), static_cast<dnssec_key_digest_t>(digest_type), &ds),
        "ds");
  std::vector<uint8_t> out(ds.data, ds.data + ds.size);
  dnssec_binary_free(&ds);
  return out;
}

dns::DSRecord ZoneSigner::DS(const TestKey& key, uint8_t digest_type) const {
  const auto rdata = CDSData(key, digest_type);
  // DS and CDS share one RDATA layout, so the CDS bytes decode as a DS once the header says so.
  auto rr = dns::DecodeRecordData(dns::RRHeader{.Name = zone_, .Type = dns::kTypeDS}, rdata);
  if (!rr) throw std::runtime_error(rr.error().message());
  return std::get<dns::DSRecord>(*rr);
}

std::vector<uint8_t> ZoneSigner::Answer(uint16_t type, const std::vector<std::vector<uint8_t>>& set,
                                        const std::vector<std::vector<uint8_t>>& rrsigs, bool aa,
                                        uint16_t rcode) const {
  // Response is built from a query, so one is made up here with a fixed id of 1.
  ReceivedQuery q;
  q.id = 1;
  q.qdcount = 1;
  q.qname_wire = owner_;
  q.qtype = type;
  q.qclass = 1;
  q.has_edns = true;
  q.do_bit = true;
  Response r(q);
  r.AA(aa).Rcode(rcode).RA(false);
  // Records go out in the given order with duplicates kept, unlike in Sign. The TTL is always
  // 3600, whatever original_ttl was signed.
  for (const auto& rd : set) r.Answer(WireRecord{owner_, type, 1, 3600, rd});
  for (const auto& sig : rrsigs) r.Answer(WireRecord{owner_, dns::kTypeRRSIG, 1, 3600, sig});
  return r.Wire();
}

}  // namespace keyferry::testing
