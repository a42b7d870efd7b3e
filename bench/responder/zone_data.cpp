/*
 * Builds every zone's signed answer sections up front, then finds zones by the number in their
 * name. Generate makes one parent key, then threads claim batches of zones; for each zone MakeZone
 * creates keys, derives the DS, signs the sets through Sign and packs the records with
 * AppendAnswer. Answers are kept as offsets while a batch's buffer grows and become pointers once
 * the batch is copied to its final block. When all threads have joined, Verify rechecks a sample
 * through libdnssec, rebuilding the signed bytes from the packed answers. The lookup and text
 * methods rely on the digit width, suffix and record layout fixed during generation.
 */
#include "responder/zone_data.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include <libdnssec/binary.h>
#include <libdnssec/crypto.h>
#include <libdnssec/error.h>
#include <libdnssec/key.h>
#include <libdnssec/keytag.h>
#include <libdnssec/sign.h>
#include <libknot/libknot.h>
}

namespace keyferry::bench {

namespace {

constexpr uint8_t kAlgorithm = 13;  // ECDSAP256SHA256
// 257 is 256, the zone key bit, plus 1, the secure entry point bit.
constexpr uint16_t kKeyFlags = 257;
// RFC 4034 allows no other value in this DNSKEY field.
constexpr uint8_t kProtocol = 3;
// 2,592,000 seconds, added to the inception to get the expiration.
constexpr uint32_t kValidity = 30 * 24 * 3600;
constexpr size_t kSignatureSize = 64;  // r and s, 32 bytes each
// Zones generated as one batch by one thread, their answers in one block.
constexpr size_t kBlockZones = 1024;
// Fixed part of an answer record: the owner pointer, type, class, TTL and
// RDATA length.
constexpr size_t kRecordHeader = 12;

using Bytes = std::vector<uint8_t>;

// Writes network byte order, high byte first: 257 becomes 01 01.
void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// High half first, so the TTL 3600 becomes 00 00 0E 10.
void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Converts presentation text to lower-case wire form. Signatures and DS digests cover the owner in
// canonical lower case, so the bytes returned here can go straight into both. As an example,
// z00001.bench. becomes 14 bytes: 6, the label, 5, the label, 0.
Result<Bytes> WireName(std::string_view text) {
  knot_dname_storage_t buf;
  // The libknot call needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  if (knot_dname_from_str(buf, s.c_str(), sizeof(buf)) == nullptr) {
    return Failf("invalid domain name {}", text);
  }
  knot_dname_to_lower(buf);
  return Bytes(buf, buf + knot_dname_size(buf));
}

// Gives the RRSIG labels field, which leaves out the root label: z00001.bench. counts 2.
size_t LabelCount(const Bytes& wire) {
  return static_cast<size_t>(knot_dname_labels(wire.data(), nullptr));
}

// Takes the oldest entry off the calling thread's OpenSSL error queue. The queue can be empty, for
// instance when Make rejects a point for its length, and then the text stays "unknown error".
std::string OpenSSLError(std::string_view what) {
  char buf[256] = "unknown error";
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  return fmt::format("{}: {}", what, buf);
}

// These deleters let unique_ptr own the C handles, so that an early error return releases whatever
// was already created.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct DnssecKeyFree {
  void operator()(dnssec_key_t* k) const { dnssec_key_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MD = std::unique_ptr<EVP_MD, MDFree>;
using DnssecKey = std::unique_ptr<dnssec_key_t, DnssecKeyFree>;

// A key pair that signs: the private key with a context ready for signing
// digests, and the public side as DNSKEY RDATA with its key tag.
struct SigningKey {
  PKey pkey;
  // Initialized once in Make and used again for each signature by this key.
  PKeyCtx sign;
  // 68 bytes: flags (2), protocol (1), algorithm (1), then the 64-byte public key.
  Bytes rdata;
  uint16_t tag = 0;
};

// Generates ECDSA P-256 keys; one per thread.
class KeyMaker {
 public:
  static Result<KeyMaker> New() {
    KeyMaker m;
    m.gen_.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // The order matters: the curve is a parameter of the key generation operation, so the context
    // must be initialized for it before the group name is set.
    if (!m.gen_ || EVP_PKEY_keygen_init(m.gen_.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(m.gen_.get(), "P-256") <= 0) {
      return Fail(OpenSSLError("setting up P-256 key generation"));
    }
    return m;
  }

  Result<SigningKey> Make() {
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(gen_.get(), &raw) <= 0) {
      return Fail(OpenSSLError("generating an ECDSA P-256 key"));
    }
    SigningKey k;
    // Ownership passes to k here, so the returns below free the key; raw stays usable as a plain
    // pointer to it.
    k.pkey.reset(raw);
    // An uncompressed P-256 point is the byte 0x04, then x and y of 32 bytes each. Any other
    // length or first byte is refused below, because the RDATA is cut from fixed positions.
    uint8_t point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len) !=
            1 ||
        len != sizeof(point) || point[0] != 0x04) {
      return Fail(OpenSSLError("reading the public key as an uncompressed point"));
    }
    // RFC 6605: the public key is the point's x and y, without the prefix.
    Put16(k.rdata, kKeyFlags);
    k.rdata.push_back(kProtocol);
    k.rdata.push_back(kAlgorithm);
    k.rdata.insert(k.rdata.end(), point + 1, point + len);
    // The tag is computed over the whole RDATA, so this must come after the last byte has been
    // added.
    const dnssec_binary_t bin{k.rdata.size(), k.rdata.data()};
    if (const int rc = dnssec_keytag(&bin, &k.tag); rc != DNSSEC_EOK) {
      return Failf("computing the key tag: {}", dnssec_strerror(rc));
    }
    k.sign.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    if (!k.sign || EVP_PKEY_sign_init(k.sign.get()) <= 0) {
      return Fail(OpenSSLError("setting up signing"));
    }
    return k;
  }

 private:
  PKeyCtx gen_;
};

// The key's public side in libdnssec, with its owner.
Result<DnssecKey> LoadPublic(const Bytes& owner, const Bytes& rdata) {
  dnssec_key_t* raw = nullptr;
  if (dnssec_key_new(&raw) != DNSSEC_EOK) return Fail("dnssec_key_new failed");
  DnssecKey key(raw);
  // dnssec_binary_t has no const form, hence the cast.
  const dnssec_binary_t bin{rdata.size(), const_cast<uint8_t*>(rdata.data())};
  // The owner matters for DSRdata, since a DS digest covers the owner name followed by the DNSKEY
  // RDATA.
  int rc = dnssec_key_set_dname(key.get(), owner.data());
  if (rc == DNSSEC_EOK) rc = dnssec_key_set_rdata(key.get(), &bin);
  if (rc != DNSSEC_EOK) return Failf("loading a public key: {}", dnssec_strerror(rc));
  return key;
}

// The SHA-256 DS RDATA of the key, computed by libdnssec.
Result<Bytes> DSRdata(const Bytes& owner, const Bytes& dnskey_rdata) {
  auto key = LoadPublic(owner, dnskey_rdata);
  if (!key) return std::unexpected(key.error());
  dnssec_binary_t ds{};
  const int rc = dnssec_key_create_ds(key->get(), DNSSEC_KEY_DIGEST_SHA256, &ds);
  if (rc != DNSSEC_EOK) return Failf("computing a DS digest: {}", dnssec_strerror(rc));
  // libdnssec allocates the DS buffer, so it is copied and then released. It holds 36 bytes: key
  // tag (2), algorithm (1), digest type (1) and the 32-byte digest.
  Bytes out(ds.data, ds.data + ds.size);
  dnssec_binary_free(&ds);
  return out;
}

// What an RRSIG signs (RFC 4034 sections 3.1.8.1 and 6): its RDATA up to the
// signature, then the set's records in canonical order, each with owner,
// type, class, original TTL and length.
Bytes SignedData(const uint8_t* rrsig_fields, size_t fields_size, const Bytes& owner, uint16_t type,
                 std::vector<Bytes> rdatas) {
  // Comparing vectors of unsigned bytes, a shorter prefix first, is the canonical RDATA order. The
  // list is taken by value so that sorting leaves the caller's order alone: the answer keeps a
  // zone's own key ahead of its previous one, which KeyText depends on.
  std::sort(rdatas.begin(), rdatas.end());
  Bytes data(rrsig_fields, rrsig_fields + fields_size);
  for (const auto& rdata : rdatas) {
    Append(data, owner);
    Put16(data, type);
    Put16(data, KNOT_CLASS_IN);
    Put32(data, kRecordTTL);
    Put16(data, static_cast<uint16_t>(rdata.size()));
    Append(data, rdata);
  }
  return data;
}

// The RRSIG RDATA over the record set (owner, type, rdatas), signed by key
// whose owner is signer.
Result<Bytes> Sign(const EVP_MD* sha256, const SigningKey& key, const Bytes& signer,
                   const Bytes& owner, uint16_t type, const std::vector<Bytes>& rdatas,
                   uint32_t inception) {
  // The fixed fields take 18 bytes, with the key tag at offset 16, where Verify reads it. The
  // signer name and the 64-byte signature follow, so a signature by z00001.bench. (14 bytes) is 96
  // bytes long.
  Bytes rrsig;
  Put16(rrsig, type);
  rrsig.push_back(kAlgorithm);
  rrsig.push_back(static_cast<uint8_t>(LabelCount(owner)));
  Put32(rrsig, kRecordTTL);
  // Expiration comes before inception in the RDATA.
  Put32(rrsig, inception + kValidity);
  Put32(rrsig, inception);
  Put16(rrsig, key.tag);
  Append(rrsig, signer);
  // Must be built before the signature is appended, as it covers rrsig exactly as it stands now.
  const Bytes data = SignedData(rrsig.data(), rrsig.size(), owner, type, rdatas);

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digest_len = 0;
  // EVP_PKEY_sign takes a finished digest, so the hashing is done here.
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, sha256, nullptr) != 1) {
    return Fail(OpenSSLError("SHA-256"));
  }
  uint8_t der[128];
  // On input the room in der, on output the length written; a P-256 signature in DER needs at most
  // 72 bytes.
  size_t der_len = sizeof(der);
  if (EVP_PKEY_sign(key.sign.get(), der, &der_len, digest, digest_len) <= 0) {
    return Fail(OpenSSLError("signing"));
  }
  // OpenSSL writes (r, s) as a DER sequence; DNSSEC wants them as two
  // 32-byte big-endian numbers (RFC 6605 section 4).
  const uint8_t* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (sig == nullptr) return Fail(OpenSSLError("decoding a signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so it may be freed only after both have been copied out.
  ECDSA_SIG_get0(sig, &r, &s);
  const size_t at = rrsig.size();
  rrsig.resize(at + kSignatureSize);
  // DER drops leading zero bytes, so each number is padded on the left to 32 bytes again; a plain
  // copy would shift the bytes of a short r or s.
  const bool ok = BN_bn2binpad(r, rrsig.data() + at, 32) == 32 &&
                  BN_bn2binpad(s, rrsig.data() + at + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Fail("a signature does not fit in 64 bytes");
  return rrsig;
}

// One record whose owner is the question name (a pointer to offset 12).
void PutRecord(Bytes& out, uint16_t type, const Bytes& rdata) {
  // The two top bits mark a compression pointer and the rest is the offset 12, just past the DNS
  // header. With this two-byte owner, the type lies at offset 2 of a record and the RDATA length
  // at 10, which Parse and DSText count on.
  out.push_back(0xc0);
  out.push_back(0x0c);
  Put16(out, type);
  Put16(out, KNOT_CLASS_IN);
  Put32(out, kRecordTTL);
  Put16(out, static_cast<uint16_t>(rdata.size()));
  Append(out, rdata);
}

// Appends an answer of records of one type and their signatures to the
// block; its wire pointer is set once the block is complete.
Answer AppendAnswer(Bytes& block, size_t& offset, uint16_t type, const std::vector<Bytes>& rdatas,
                    const std::vector<Bytes>& sigs) {
  // Reports an offset rather than a pointer because block may reallocate as it grows. Signatures
  // go last, so the plain answer is a prefix of the signed one. A DS answer under bench. has 12 +
  // 36 = 48 bytes without its signature and 48 + 12 + 89 = 149 with it; its counts are 1 and 2.
  Answer a;
  offset = block.size();
  for (const auto& r : rdatas) PutRecord(block, type, r);
  a.size[0] = static_cast<uint16_t>(block.size() - offset);
  for (const auto& s : sigs) PutRecord(block, KNOT_RRTYPE_RRSIG, s);
  a.size[1] = static_cast<uint16_t>(block.size() - offset);
  a.count[0] = static_cast<uint8_t>(rdatas.size());
  a.count[1] = static_cast<uint8_t>(rdatas.size() + sigs.size());
  return a;
}

// The zone above all generated ones: its key signs their DS sets and its name is the signer in
// those signatures.
struct Parent {
  Bytes owner;
  SigningKey key;
};

// Zone i's answers, appended to the block; offsets receives where each of
// its answers (dnskey, cdnskey, cds, ds, ds_moved) begins.
Status MakeZone(const EVP_MD* sha256, KeyMaker& keys, const std::string& name, const Parent& parent,
                uint32_t inception, bool misaligned, Bytes& block, Zone& z,
                std::array<size_t, 5>& offsets) {
  // Any failure returns at once and may leave part of a zone in block; the caller then gives up
  // the whole generation.
  auto owner = WireName(name);
  if (!owner) return std::unexpected(owner.error());
  auto key = keys.Make();
  if (!key) return std::unexpected(key.error());
  auto ds = DSRdata(*owner, key->rdata);
  if (!ds) return std::unexpected(ds.error());

  // Misaligned: the parent still serves the DS of a previous key, as in the
  // middle of a key rollover. Both keys are published and sign every set of
  // the zone, so a validator can follow the old DS and check the new one.
  std::optional<SigningKey> previous;
  // What the parent serves at first: the DS of the zone's own key, unless a previous key replaces
  // it below.
  Bytes parent_ds = *ds;
  std::vector<Bytes> dnskeys = {key->rdata};
  // Holds pointers, so the keys must outlive the signing loop; that is why previous is declared
  // outside the if.
  std::vector<const SigningKey*> signers = {&*key};
  if (misaligned) {
    auto old = keys.Make();
    if (!old) return std::unexpected(old.error());
    previous = std::move(*old);
    auto old_ds = DSRdata(*owner, previous->rdata);
    if (!old_ds) return std::unexpected(old_ds.error());
    parent_ds = *old_ds;
    dnskeys.push_back(previous->rdata);
    signers.push_back(&*previous);
  }

  // One record set to sign and pack: where its answer and offset go, its records, the keys that
  // sign it, and the name those keys belong to.
  struct Set {
    Answer* answer;
    size_t* offset;
    uint16_t type;
    std::vector<Bytes> rdatas;
    std::vector<const SigningKey*> keys;
    const Bytes* signer_name;
  };
  // The CDNSKEY and CDS sets name only the zone's own key, even when two keys sign them; in a
  // misaligned zone the CDS therefore differs from the DS at the parent.
  const std::vector<Set> sets = {
      {&z.dnskey, &offsets[0], kTypeDNSKEY, dnskeys, signers, &*owner},
      {&z.cdnskey, &offsets[1], kTypeCDNSKEY, {key->rdata}, signers, &*owner},
      {&z.cds, &offsets[2], kTypeCDS, {*ds}, signers, &*owner},
      {&z.ds, &offsets[3], kTypeDS, {parent_ds}, {&parent.key}, &parent.owner},
  };
  // An aligned zone gets no ds_moved entry, so its last offset stays 0; Generate later copies ds
  // into ds_moved.
  std::vector<Set> all = sets;
  if (misaligned)
    all.push_back({&z.ds_moved, &offsets[4], kTypeDS, {*ds}, {&parent.key}, &parent.owner});
  for (const auto& s : all) {
    std::vector<Bytes> sigs;
    for (const SigningKey* k : s.keys) {
      // The owner is the zone's name in all sets, the DS included; only the signer changes, to the
      // parent for a DS.
      auto sig = Sign(sha256, *k, *s.signer_name, *owner, s.type, s.rdatas, inception);
      if (!sig) return std::unexpected(sig.error());
      sigs.push_back(std::move(*sig));
    }
    *s.answer = AppendAnswer(block, *s.offset, s.type, s.rdatas, sigs);
  }
  return Ok();
}

// The records of an answer: those of its type, and its signatures.
struct Parsed {
  std::vector<Bytes> rdatas;
  std::vector<Bytes> rrsigs;
};

// Splits the full answer, signatures included. It works only on answers whose wire pointer is set
// and whose records PutRecord wrote, since it assumes a two-byte owner instead of decoding names.
Parsed Parse(const Answer& a) {
  Parsed out;
  const uint8_t* p = a.wire;
  const uint8_t* end = a.wire + a.size[1];
  while (p + kRecordHeader <= end) {
    const uint16_t type = Get16(p + 2);
    const uint16_t len = Get16(p + 10);
    Bytes rdata(p + kRecordHeader, p + kRecordHeader + len);
    (type == KNOT_RRTYPE_RRSIG ? out.rrsigs : out.rdatas).push_back(std::move(rdata));
    p += kRecordHeader + len;
  }
  return out;
}

// Checks every signature of the answer with libdnssec, against the keys
// (DNSKEY RDATA) of the signer.
Status Verify(const Answer& a, uint16_t type, const Bytes& owner, const Bytes& signer,
              const std::vector<Bytes>& signer_keys) {
  const Parsed parsed = Parse(a);
  // Without this check the loop below would run zero times and an unsigned answer would pass.
  if (parsed.rrsigs.empty()) return Fail("no signature");
  for (const Bytes& rrsig : parsed.rrsigs) {
    // 18 bytes of fixed fields, the signer name and the signature: the tag and the split below
    // need at least these.
    if (rrsig.size() < 18 + signer.size() + kSignatureSize) return Fail("short RRSIG");
    const uint16_t tag = Get16(rrsig.data() + 16);
    const Bytes* rdata = nullptr;
    for (const Bytes& k : signer_keys) {
      const dnssec_binary_t bin{k.size(), const_cast<uint8_t*>(k.data())};
      uint16_t t = 0;
      if (dnssec_keytag(&bin, &t) == DNSSEC_EOK && t == tag) rdata = &k;
    }
    if (rdata == nullptr) return Failf("no key with tag {}", tag);
    auto key = LoadPublic(signer, *rdata);
    if (!key) return std::unexpected(key.error());
    const size_t fields = rrsig.size() - kSignatureSize;
    // Rebuilt from the packed answer, not from the inputs of Sign, so a mistake in packing also
    // makes verification fail.
    Bytes data = SignedData(rrsig.data(), fields, owner, type, parsed.rdatas);
    dnssec_sign_ctx_t* ctx = nullptr;
    int rc = dnssec_sign_new(&ctx, key->get());
    if (rc != DNSSEC_EOK) return Failf("dnssec_sign_new: {}", dnssec_strerror(rc));
    const dnssec_binary_t in{data.size(), data.data()};
    const dnssec_binary_t sig{kSignatureSize, const_cast<uint8_t*>(rrsig.data() + fields)};
    rc = dnssec_sign_add(ctx, &in);
    if (rc == DNSSEC_EOK) rc = dnssec_sign_verify(ctx, false, &sig);
    // Freed before rc is looked at, so that success and failure both release it.
    dnssec_sign_free(ctx);
    if (rc != DNSSEC_EOK) return Failf("signature by key {}: {}", tag, dnssec_strerror(rc));
  }
  return Ok();
}

}  // namespace

// The result points into this Zone and lives only as long as it does. The moved flag matters for
// DS alone.
const Answer* Zone::For(uint16_t type, bool moved) const {
  switch (type) {
    case kTypeDNSKEY:
      return &dnskey;
    case kTypeCDS:
      return &cds;
    case kTypeCDNSKEY:
      return &cdnskey;
    case kTypeDS:
      return moved ? &ds_moved : &ds;
    default:
      return nullptr;
  }
}

std::string ZoneName(size_t i, size_t n, std::string_view suffix) {
  // At least five digits, more if n has more: with n = 1000, zone 7 is z00007; with n = 1000000 it
  // is z0000007. Generate computes width_ by the same rule, and the two must stay equal for these
  // names to be found.
  const size_t width = std::max<size_t>(5, std::to_string(n).size());
  return fmt::format("z{:0{}}.{}", i, width, suffix);
}

Result<ZoneData> ZoneData::Generate(const ZoneDataOptions& opts) {
  dnssec_crypto_init();
  ZoneData data;
  data.suffix_ = opts.suffix;
  // "bench" becomes "bench.", the form that names are built from and compared with.
  if (data.suffix_.empty() || data.suffix_.back() != '.') data.suffix_.push_back('.');
  data.width_ = std::max<size_t>(5, std::to_string(opts.zones).size());
  auto parent_owner = WireName(data.suffix_);
  if (!parent_owner) return std::unexpected(parent_owner.error());
  data.parent_wire_.assign(parent_owner->begin(), parent_owner->end());

  const MD sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!sha256) return Fail(OpenSSLError("fetching SHA-256"));
  auto maker = KeyMaker::New();
  if (!maker) return std::unexpected(maker.error());
  auto parent_key = maker->Make();
  if (!parent_key) return std::unexpected(parent_key.error());
  const Parent parent{*parent_owner, std::move(*parent_key)};

  const uint32_t inception = static_cast<uint32_t>(opts.inception);
  // Rounds up: 2500 zones make 3 blocks, the last with 452 zones.
  const size_t blocks = (opts.zones + kBlockZones - 1) / kBlockZones;
  // All vectors get their final size before any thread starts. Threads then write only the
  // elements of the batches they claimed, and no element moves while another thread holds a
  // reference.
  data.zones_.resize(opts.zones);
  data.misaligned_ = std::min(opts.misaligned, opts.zones);
  // make_unique value-initializes the array, so every flag starts as false: no parent has moved
  // yet.
  data.moved_ = std::make_unique<std::atomic<bool>[]>(data.misaligned_);
  data.blocks_.resize(blocks);
  data.block_sizes_.resize(blocks);
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first_error
  std::optional<Error> first_error;
  // Keeps the first error only. Setting next to the block count makes the other threads stop when
  // they ask for another batch; a batch already begun still runs to its end or its own error.
  auto fail = [&](const Error& e) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = e;
    next = blocks;
  };
  auto work = [&] {
    auto keys = KeyMaker::New();
    if (!keys) return fail(keys.error());
    Bytes block;
    std::vector<std::array<size_t, 5>> offsets;
    for (;;) {
      // The atomic increment gives each batch number to one thread only. Values past the end are
      // harmless and just end the loop.
      const size_t b = next.fetch_add(1);
      if (b >= blocks) return;
      const size_t first = b * kBlockZones;
      const size_t last = std::min(first + kBlockZones, opts.zones);
      block.clear();
      offsets.assign(last - first, {});
      for (size_t i = first; i < last; ++i) {
        auto st = MakeZone(sha256.get(), *keys, data.Name(i), parent, inception,
                           i < opts.misaligned, block, data.zones_[i], offsets[i - first]);
        if (!st) return fail(st.error());
      }
      // block is reused for the next batch and may have spare capacity, so the answers move to an
      // allocation of exact size. Only now are their addresses final.
      auto stored = std::make_unique<uint8_t[]>(block.size());
      std::memcpy(stored.get(), block.data(), block.size());
      for (size_t i = first; i < last; ++i) {
        Zone& z = data.zones_[i];
        Answer* answers[5] = {&z.dnskey, &z.cdnskey, &z.cds, &z.ds, &z.ds_moved};
        // For an aligned zone the fifth pointer is a placeholder at the block's start, which the
        // next line replaces along with the sizes and counts.
        for (size_t k = 0; k < 5; ++k) answers[k]->wire = stored.get() + offsets[i - first][k];
        if (i >= opts.misaligned) z.ds_moved = z.ds;
      }
      data.block_sizes_[b] = block.size();
      // Moving the unique_ptr leaves the array where it is, so the wire pointers just set stay
      // valid.
      data.blocks_[b] = std::move(stored);
    }
  };
  std::vector<std::thread> threads;
  // The calling thread also works, so this starts one thread fewer than asked for; 0 and 1 both
  // mean no extra thread.
  for (unsigned t = 1; t < std::max(1u, opts.threads); ++t) threads.emplace_back(work);
  work();
  // The threads refer to locals of this function and may still set first_error, so all must finish
  // before it is read.
  for (auto& t : threads) t.join();
  if (first_error) return std::unexpected(*first_error);

  // A sample checked by another implementation: every signature of the
  // first and the last zone, against the keys they publish and the parent's.
  for (const size_t i : {size_t{0}, opts.zones - 1}) {
    // With no zones, zones - 1 wraps to the largest size_t; both indexes are then out of range and
    // the check is skipped. With one zone, that zone is checked twice.
    if (i >= opts.zones) continue;
    const Zone& z = data.zones_[i];
    auto owner = WireName(data.Name(i));
    if (!owner) return std::unexpected(owner.error());
    const std::vector<Bytes> zone_keys = Parse(z.dnskey).rdatas;
    Status st = Verify(z.dnskey, kTypeDNSKEY, *owner, *owner, zone_keys);
    // Each check runs only if the ones before it passed, so st keeps the first failure.
    if (st) st = Verify(z.cdnskey, kTypeCDNSKEY, *owner, *owner, zone_keys);
    if (st) st = Verify(z.cds, kTypeCDS, *owner, *owner, zone_keys);
    if (st) st = Verify(z.ds, kTypeDS, *owner, parent.owner, {parent.key.rdata});
    if (st) st = Verify(z.ds_moved, kTypeDS, *owner, parent.owner, {parent.key.rdata});
    if (!st)
      return Failf("zone {} is not signed correctly: {}", data.Name(i), st.error().message());
  }
  return data;
}

// Worker threads call this while zones are still being made; it reads only width_ and suffix_,
// which are set before they start. Index 0 gives z00001.
std::string ZoneData::Name(size_t i) const {
  return fmt::format("z{:0{}}.{}", i + 1, width_, suffix_);
}

std::string ZoneData::DSText(size_t i) const {
  // Reads ds, not ds_moved, so a misaligned zone gives the DS of its previous key even after
  // MoveParent. Stopping at size[0] leaves out the signature.
  const Answer& a = zones_[i].ds;
  std::string out;
  const uint8_t* p = a.wire;
  const uint8_t* end = a.wire + a.size[0];
  while (p + kRecordHeader <= end) {
    const uint8_t* rdata = p + kRecordHeader;
    const uint16_t len = Get16(p + 10);
    std::string digest;
    // The digest starts after tag, algorithm and digest type; a SHA-256 digest gives 64 hex
    // digits.
    for (size_t k = 4; k < len; ++k) digest += fmt::format("{:02X}", rdata[k]);
    out += fmt::format("{} {} IN DS {} {} {} {}\n", Name(i), kRecordTTL, Get16(rdata), rdata[2],
                       rdata[3], digest);
    p = rdata + len;
  }
  return out;
}

// With a width of 5, byte 0 must be the label length 6, byte 1 the z, bytes 2 to 6 the digits, and
// the rest from byte 7 must equal the parent's wire name. The comparison is by exact bytes, so the
// caller must pass lower case.
const Zone* ZoneData::Find(std::string_view name) const {
  // z<digits>, then the suffix: the number is the zone's.
  if (name.size() < 2 + width_ || static_cast<size_t>(name[0]) != width_ + 1 || name[1] != 'z' ||
      name.substr(2 + width_) != parent_wire_) {
    return nullptr;
  }
  size_t number = 0;
  for (const char c : name.substr(2, width_)) {
    if (c < '0' || c > '9') return nullptr;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  // Numbers start at 1, so z00000 is no zone; with 1000 zones, z01000 is the last and z01001 is
  // refused.
  if (number == 0 || number > zones_.size()) return nullptr;
  return &zones_[number - 1];
}

size_t ZoneData::Index(std::string_view name) const {
  std::string lower;
  for (const char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Makes the final dot optional, as suffix_ ends in one.
  if (lower.empty() || lower.back() != '.') lower.push_back('.');
  // z<digits>.<suffix>, the number being the zone's.
  if (lower.size() != 2 + width_ + suffix_.size() || lower[0] != 'z' || lower[1 + width_] != '.' ||
      lower.compare(2 + width_, std::string::npos, suffix_) != 0) {
    return zones_.size();
  }
  // With a width of 5 the digits are characters 1 to 5: z00042 gives 42, hence index 41.
  size_t number = 0;
  for (const char c : std::string_view(lower).substr(1, width_)) {
    if (c < '0' || c > '9') return zones_.size();
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  if (number == 0 || number > zones_.size()) return zones_.size();
  return number - 1;
}

std::string ZoneData::KeyText(size_t i, bool previous) const {
  // A misaligned zone's DNSKEY set is its own key, then the previous one.
  const std::vector<Bytes> keys = Parse(zones_[i].dnskey).rdatas;
  // An aligned zone publishes one key, so asking for its previous key returns an empty string.
  const size_t k = previous ? 1 : 0;
  if (k >= keys.size() || keys[k].size() < 4) return "";
  const Bytes& rdata = keys[k];
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // The 64 key bytes need 4 * 22 + 1 = 89; the resize below cuts the string to the 88 characters
  // returned.
  std::string b64(4 * ((rdata.size() - 4 + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), rdata.data() + 4,
                                static_cast<int>(rdata.size() - 4));
  b64.resize(static_cast<size_t>(std::max(n, 0)));
  return fmt::format("{} {} {} {}", Get16(rdata.data()), rdata[2], rdata[3], b64);
}

size_t ZoneData::bytes() const {
  // Counts the Zone structs and the packed blocks, not the vectors' own bookkeeping or the moved
  // flags.
  size_t total = zones_.size() * sizeof(Zone);
  for (const size_t s : block_sizes_) total += s;
  return total;
}

}  // namespace keyferry::bench
