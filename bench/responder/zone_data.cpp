#include "responder/zone_data.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include <libdnssec/binary.h>
#include <libdnssec/crypto.h>
#include <libdnssec/error.h>
#include <libdnssec/key.h>
#include <libdnssec/sign.h>
#include <libknot/libknot.h>
}

namespace keyferry::bench {

namespace {

constexpr uint8_t kAlgorithm = 13;  // ECDSAP256SHA256
constexpr uint16_t kKeyFlags = 257;
constexpr uint8_t kProtocol = 3;
constexpr uint32_t kValidity = 30 * 24 * 3600;

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

Result<Bytes> WireName(std::string_view text) {
  knot_dname_storage_t buf;
  const std::string s(text);
  if (knot_dname_from_str(buf, s.c_str(), sizeof(buf)) == nullptr) {
    return Failf("invalid domain name {}", text);
  }
  knot_dname_to_lower(buf);
  return Bytes(buf, buf + knot_dname_size(buf));
}

size_t LabelCount(const Bytes& wire) {
  return static_cast<size_t>(knot_dname_labels(wire.data(), nullptr));
}

struct KeyDeleter {
  void operator()(dnssec_key_t* k) const { dnssec_key_free(k); }
};
using KeyPtr = std::unique_ptr<dnssec_key_t, KeyDeleter>;

// A fresh ECDSA P-256 key pair for the owner, loaded into libdnssec.
Result<KeyPtr> NewKey(const Bytes& owner) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return Fail("generating an ECDSA P-256 key failed");
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written = bio != nullptr && PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0,
                                                                  nullptr, nullptr) == 1;
  EVP_PKEY_free(pkey);
  if (!written) {
    BIO_free(bio);
    return Fail("writing the private key as PKCS #8 failed");
  }
  char* pem_data = nullptr;
  const long pem_len = BIO_get_mem_data(bio, &pem_data);
  dnssec_key_t* raw = nullptr;
  if (dnssec_key_new(&raw) != DNSSEC_EOK) {
    BIO_free(bio);
    return Fail("dnssec_key_new failed");
  }
  KeyPtr key(raw);
  dnssec_binary_t pem{static_cast<size_t>(pem_len), reinterpret_cast<uint8_t*>(pem_data)};
  int rc = dnssec_key_set_algorithm(key.get(), kAlgorithm);
  if (rc == DNSSEC_EOK) rc = dnssec_key_load_pkcs8(key.get(), &pem);
  BIO_free(bio);
  if (rc == DNSSEC_EOK) rc = dnssec_key_set_flags(key.get(), kKeyFlags);
  if (rc == DNSSEC_EOK) rc = dnssec_key_set_protocol(key.get(), kProtocol);
  if (rc == DNSSEC_EOK) rc = dnssec_key_set_dname(key.get(), owner.data());
  if (rc != DNSSEC_EOK) return Failf("loading the key: {}", dnssec_strerror(rc));
  return key;
}

Bytes KeyRdata(const dnssec_key_t* key) {
  dnssec_binary_t rdata{};
  dnssec_key_get_rdata(key, &rdata);
  return Bytes(rdata.data, rdata.data + rdata.size);
}

Result<Bytes> DSRdata(const dnssec_key_t* key) {
  dnssec_binary_t ds{};
  const int rc = dnssec_key_create_ds(key, DNSSEC_KEY_DIGEST_SHA256, &ds);
  if (rc != DNSSEC_EOK) return Failf("computing a DS digest: {}", dnssec_strerror(rc));
  Bytes out(ds.data, ds.data + ds.size);
  dnssec_binary_free(&ds);
  return out;
}

// The RRSIG RDATA over the record set (owner, type, rdatas), signed by key
// whose owner is signer (RFC 4034 sections 3 and 6: records in canonical
// order, each with owner, type, class, original TTL and length).
Result<Bytes> Sign(const dnssec_key_t* key, const Bytes& signer, const Bytes& owner, uint16_t type,
                   std::vector<Bytes> rdatas, uint32_t inception) {
  Bytes rrsig;
  Put16(rrsig, type);
  rrsig.push_back(kAlgorithm);
  rrsig.push_back(static_cast<uint8_t>(LabelCount(owner)));
  Put32(rrsig, kRecordTTL);
  Put32(rrsig, inception + kValidity);
  Put32(rrsig, inception);
  Put16(rrsig, dnssec_key_get_keytag(key));
  Append(rrsig, signer);

  std::sort(rdatas.begin(), rdatas.end());
  Bytes data = rrsig;
  for (const auto& rdata : rdatas) {
    Append(data, owner);
    Put16(data, type);
    Put16(data, KNOT_CLASS_IN);
    Put32(data, kRecordTTL);
    Put16(data, static_cast<uint16_t>(rdata.size()));
    Append(data, rdata);
  }

  dnssec_sign_ctx_t* ctx = nullptr;
  int rc = dnssec_sign_new(&ctx, key);
  if (rc != DNSSEC_EOK) return Failf("dnssec_sign_new: {}", dnssec_strerror(rc));
  dnssec_binary_t in{data.size(), data.data()};
  dnssec_binary_t sig{};
  rc = dnssec_sign_add(ctx, &in);
  if (rc == DNSSEC_EOK) rc = dnssec_sign_write(ctx, DNSSEC_SIGN_NORMAL, &sig);
  dnssec_sign_free(ctx);
  if (rc != DNSSEC_EOK) return Failf("signing: {}", dnssec_strerror(rc));
  rrsig.insert(rrsig.end(), sig.data, sig.data + sig.size);
  dnssec_binary_free(&sig);
  return rrsig;
}

// One record whose owner is the question name (a pointer to offset 12).
void PutRecord(Bytes& out, uint16_t type, const Bytes& rdata) {
  out.push_back(0xc0);
  out.push_back(0x0c);
  Put16(out, type);
  Put16(out, KNOT_CLASS_IN);
  Put32(out, kRecordTTL);
  Put16(out, static_cast<uint16_t>(rdata.size()));
  Append(out, rdata);
}

// An answer of records of one type and, with DNSSEC, their signatures.
Answer MakeAnswer(uint16_t type, const std::vector<Bytes>& rdatas, const std::vector<Bytes>& sigs) {
  Answer a;
  for (const auto& r : rdatas) PutRecord(a.wire[0], type, r);
  a.wire[1] = a.wire[0];
  for (const auto& s : sigs) PutRecord(a.wire[1], KNOT_RRTYPE_RRSIG, s);
  a.count[0] = static_cast<uint16_t>(rdatas.size());
  a.count[1] = static_cast<uint16_t>(rdatas.size() + sigs.size());
  return a;
}

std::string DSText(const std::string& owner, const Bytes& ds) {
  std::string digest;
  for (size_t i = 4; i < ds.size(); ++i) digest += fmt::format("{:02X}", ds[i]);
  return fmt::format("{} {} IN DS {} {} {} {}\n", owner, kRecordTTL,
                     (static_cast<unsigned>(ds[0]) << 8) | ds[1], ds[2], ds[3], digest);
}

struct ParentKey {
  Bytes owner;
  KeyPtr key;
};

Result<Zone> MakeZone(const std::string& name, const ParentKey& parent, uint32_t inception,
                      bool misaligned) {
  auto owner = WireName(name);
  if (!owner) return std::unexpected(owner.error());
  auto key = NewKey(*owner);
  if (!key) return std::unexpected(key.error());
  const Bytes rdata = KeyRdata(key->get());
  auto ds = DSRdata(key->get());
  if (!ds) return std::unexpected(ds.error());

  // Misaligned: the parent still serves the DS of a previous key, as in the
  // middle of a key rollover. Both keys are published and sign every set of
  // the zone, so a validator can follow the old DS and check the new one.
  KeyPtr previous;
  Bytes parent_ds = *ds;
  std::vector<Bytes> dnskeys = {rdata};
  std::vector<const dnssec_key_t*> signers = {key->get()};
  if (misaligned) {
    auto old = NewKey(*owner);
    if (!old) return std::unexpected(old.error());
    previous = std::move(*old);
    auto old_ds = DSRdata(previous.get());
    if (!old_ds) return std::unexpected(old_ds.error());
    parent_ds = *old_ds;
    dnskeys.push_back(KeyRdata(previous.get()));
    signers.push_back(previous.get());
  }

  Zone z;
  z.name = name;
  struct Set {
    Answer* answer;
    uint16_t type;
    std::vector<Bytes> rdatas;
    std::vector<const dnssec_key_t*> keys;
    const Bytes* signer_name;
  };
  const std::vector<Set> sets = {
      {&z.dnskey, kTypeDNSKEY, dnskeys, signers, &*owner},
      {&z.cdnskey, kTypeCDNSKEY, {rdata}, signers, &*owner},
      {&z.cds, kTypeCDS, {*ds}, signers, &*owner},
      {&z.ds, kTypeDS, {parent_ds}, {parent.key.get()}, &parent.owner},
  };
  for (const auto& s : sets) {
    std::vector<Bytes> sigs;
    for (const dnssec_key_t* k : s.keys) {
      auto sig = Sign(k, *s.signer_name, *owner, s.type, s.rdatas, inception);
      if (!sig) return std::unexpected(sig.error());
      sigs.push_back(std::move(*sig));
    }
    *s.answer = MakeAnswer(s.type, s.rdatas, sigs);
  }
  z.ds_text = DSText(name, parent_ds);
  return z;
}

}  // namespace

const Answer* Zone::For(uint16_t type) const {
  switch (type) {
    case kTypeDNSKEY:
      return &dnskey;
    case kTypeCDS:
      return &cds;
    case kTypeCDNSKEY:
      return &cdnskey;
    case kTypeDS:
      return &ds;
    default:
      return nullptr;
  }
}

std::string ZoneName(size_t i, size_t n, std::string_view suffix) {
  const size_t width = std::max<size_t>(5, std::to_string(n).size());
  return fmt::format("z{:0{}}.{}", i, width, suffix);
}

Result<ZoneData> ZoneData::Generate(const ZoneDataOptions& opts) {
  dnssec_crypto_init();
  std::string suffix = opts.suffix;
  if (suffix.empty() || suffix.back() != '.') suffix.push_back('.');
  ZoneData data;
  auto parent_owner = WireName(suffix);
  if (!parent_owner) return std::unexpected(parent_owner.error());
  auto parent_key = NewKey(*parent_owner);
  if (!parent_key) return std::unexpected(parent_key.error());
  const ParentKey parent{*parent_owner, std::move(*parent_key)};
  data.parent_wire_.assign(parent_owner->begin(), parent_owner->end());

  const uint32_t inception = static_cast<uint32_t>(opts.inception);
  data.zones_.resize(opts.zones);
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first_error
  std::optional<Error> first_error;
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= opts.zones) return;
      auto z = MakeZone(ZoneName(i + 1, opts.zones, suffix), parent, inception, opts.misaligned);
      if (!z) {
        std::lock_guard lock(mu);
        if (!first_error) first_error = z.error();
        next = opts.zones;
        return;
      }
      data.zones_[i] = std::move(*z);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < std::max(1u, opts.threads); ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (first_error) return std::unexpected(*first_error);

  for (size_t i = 0; i < data.zones_.size(); ++i) {
    auto wire = WireName(data.zones_[i].name);
    if (!wire) return std::unexpected(wire.error());
    data.index_.emplace(std::string(wire->begin(), wire->end()), i);
  }
  return data;
}

const Zone* ZoneData::Find(std::string_view lower_wire_name) const {
  auto it = index_.find(std::string(lower_wire_name));
  return it == index_.end() ? nullptr : &zones_[it->second];
}

}  // namespace keyferry::bench
