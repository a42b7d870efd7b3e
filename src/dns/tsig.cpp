/*
 * Signs and checks DNS messages with TSIG through libknot, holding one shared key per TSIGKey. As
 * a client, Sign extends the query in place and returns its MAC, which VerifyResponse needs to
 * check the answer. As a server, VerifyRequest yields a TSIGRequest with the request's MAC, time
 * and TSIG error; SignResponse takes it for a request that passed or failed only on time, while
 * AppendTSIGError attaches an error without using a key. Checks parse a private copy, so the
 * caller's bytes stay as they were.
 */
#include "dns/tsig.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "dns/knot.h"
#include "dns/mnemonics.h"
#include "dns/wire.h"

namespace keyferry::dns {

namespace {

using PacketPtr = std::unique_ptr<knot_pkt_t, decltype(&knot_pkt_free)>;

// libknot takes the TSIG record off the wire it parses: callers hand it a
// copy, which the packet points into.
Result<PacketPtr> parseCopy(std::vector<uint8_t>& copy, std::string_view what) {
  // Tested before the cast below, which would otherwise cut the length to 16 bits. The returned
  // packet refers to the buffer, so the caller must keep copy alive and unresized for as long as
  // it uses the packet.
  if (copy.size() > KNOT_WIRE_MAX_PKTSIZE) {
    return Failf(ErrorKind::kDataLoss, "decoding {}: message of {} bytes is too long", what,
                 copy.size());
  }
  PacketPtr pkt(knot_pkt_new(copy.data(), static_cast<uint16_t>(copy.size()), nullptr),
                knot_pkt_free);
  if (!pkt) return Failf(ErrorKind::kInternal, "decoding {}: out of memory", what);
  const int rc = knot_pkt_parse(pkt.get(), 0);
  if (rc != KNOT_EOK)
    return Failf(ErrorKind::kDataLoss, "decoding {}: {}", what, knot_strerror(rc));
  return pkt;
}

// Turns a libknot verification failure into the error code a TSIG record carries. A failure
// without a code of its own counts as BADSIG, so no failure can come out as zero, which means
// success.
uint16_t tsigErrorCode(int knot_error) {
  switch (knot_error) {
    case KNOT_TSIG_EBADKEY:
      return KNOT_RCODE_BADKEY;
    case KNOT_TSIG_EBADTIME:
      return KNOT_RCODE_BADTIME;
    case KNOT_TSIG_EBADTRUNC:
      return KNOT_RCODE_BADTRUNC;
    default:
      return KNOT_RCODE_BADSIG;
  }
}

}  // namespace

Status AppendTSIGError(std::vector<uint8_t>& answer, std::span<const uint8_t> request,
                       uint16_t error) {
  std::vector<uint8_t> copy(request.begin(), request.end());
  auto pkt = parseCopy(copy, "request");
  if (!pkt) return std::unexpected(pkt.error());
  // The request's own TSIG record serves as the template for the one added to the answer, so an
  // unsigned request leaves nothing to build from.
  if ((*pkt)->tsig_rr == nullptr) {
    return Fail("request is not TSIG-signed", ErrorKind::kInvalidArgument);
  }
  // libknot writes into spare room behind the message: len goes in as the message's length and
  // comes out including the new record. A 100-byte answer is first grown to 100 + kTSIGRoom, then
  // cut to the new len, or back to 100 on failure.
  size_t len = answer.size();
  answer.resize(len + kTSIGRoom);
  const int rc = knot_tsig_add(answer.data(), &len, answer.size(), error, (*pkt)->tsig_rr);
  answer.resize(rc == KNOT_EOK ? len : answer.size() - kTSIGRoom);
  if (rc != KNOT_EOK) {
    return Failf(ErrorKind::kInternal, "adding the TSIG error: {}", knot_strerror(rc));
  }
  return Ok();
}

// key.secret points into the secret vector and key.name is a C allocation released with free. Impl
// stays at one heap address when its TSIGKey is moved, so those pointers remain valid; secret must
// not be resized once key refers to it.
struct TSIGKey::Impl {
  knot_tsig_key_t key{};
  std::vector<uint8_t> secret;
  std::string name;
  ~Impl() { free(key.name); }
};

bool IsTSIGAlgorithm(std::string_view name) {
  // One final dot is ignored, so the absolute and the relative spelling of an algorithm are the
  // same; the emptiness test keeps back() off an empty name.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::any_of(kTSIGAlgorithms.begin(), kTSIGAlgorithms.end(),
                     [name](std::string_view a) { return EqualFold(a, name); });
}

// These members are defined here, after Impl, because unique_ptr needs the complete type to
// destroy it.
TSIGKey::TSIGKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TSIGKey::TSIGKey(TSIGKey&&) noexcept = default;
TSIGKey& TSIGKey::operator=(TSIGKey&&) noexcept = default;
TSIGKey::~TSIGKey() = default;

Result<TSIGKey> TSIGKey::New(std::string_view name, std::string_view algorithm,
                             std::string_view secret) {
  if (!IsTSIGAlgorithm(algorithm)) {
    return Fail("unsupported TSIG algorithm " + Quote(algorithm), ErrorKind::kInvalidArgument);
  }
  // libdnssec takes the name in any letter case, but without the final dot.
  std::string alg(algorithm);
  if (alg.back() == '.') alg.pop_back();
  const dnssec_tsig_algorithm_t a = dnssec_tsig_algorithm_from_name(alg.c_str());
  if (a == DNSSEC_TSIG_UNKNOWN) {
    return Fail("unsupported TSIG algorithm " + Quote(algorithm), ErrorKind::kInvalidArgument);
  }
  auto decoded = Base64Decode(secret);
  if (!decoded) {
    return Fail("TSIG secret of key " + Quote(name) + " is not valid base64",
                ErrorKind::kInvalidArgument);
  }
  auto impl = std::make_unique<Impl>();
  impl->secret = std::move(*decoded);
  // From here on an early return frees whatever has been filled in, through Impl's destructor;
  // free accepts the null name left by a failed conversion.
  impl->key.algorithm = a;
  const std::string name_text(name);
  impl->key.name = knot_dname_from_str_alloc(name_text.c_str());
  if (impl->key.name == nullptr) {
    return Fail("invalid TSIG key name " + Quote(name), ErrorKind::kInvalidArgument);
  }
  // The name is lowered before its text is taken, so name() gives one spelling whatever the caller
  // typed: "Example.Key" becomes "example.key.".
  knot_dname_to_lower(impl->key.name);
  char text[KNOT_DNAME_TXT_MAXLEN + 1];
  if (knot_dname_to_str(text, impl->key.name, sizeof(text)) == nullptr) {
    return Fail("invalid TSIG key name " + Quote(name), ErrorKind::kInvalidArgument);
  }
  impl->name = text;
  // Set only after the decoded secret has reached its final place in Impl, since libknot keeps
  // just the pointer and the size.
  impl->key.secret.data = impl->secret.data();
  impl->key.secret.size = impl->secret.size();
  return TSIGKey(std::move(impl));
}

const std::string& TSIGKey::name() const { return impl_->name; }

// Grows the message by its TSIG record and returns the MAC alone. Keep that MAC until the answer
// arrives: the answer's signature covers it, which ties the answer to this request.
Result<std::vector<uint8_t>> TSIGKey::Sign(std::vector<uint8_t>& message) const {
  size_t len = message.size();
  message.resize(len + kTSIGRoom);
  uint8_t digest[64];  // the longest MAC, HMAC-SHA512
  size_t digest_len = sizeof(digest);
  // A request follows no earlier message, hence no previous MAC, no TSIG error and no request
  // time.
  const int rc = knot_tsig_sign(message.data(), &len, message.size(), nullptr, 0, digest,
                                &digest_len, &impl_->key, 0, 0);
  if (rc != KNOT_EOK) {
    message.resize(len);
    return Failf(ErrorKind::kInternal, "signing message: {}", knot_strerror(rc));
  }
  message.resize(len);
  return std::vector<uint8_t>(digest, digest + digest_len);
}

Status TSIGKey::VerifyResponse(std::span<const uint8_t> response,
                               std::span<const uint8_t> request_mac) const {
  // libknot takes the TSIG record off the wire it parses, so the check runs
  // on a copy.
  std::vector<uint8_t> buf(response.begin(), response.end());
  knot_pkt_t* pkt = knot_pkt_new(buf.data(), static_cast<uint16_t>(buf.size()), nullptr);
  if (pkt == nullptr) return Fail("decoding response: out of memory", ErrorKind::kInternal);
  std::unique_ptr<knot_pkt_t, decltype(&knot_pkt_free)> guard(pkt, knot_pkt_free);
  int rc = knot_pkt_parse(pkt, 0);
  if (rc != KNOT_EOK) {
    return Failf(ErrorKind::kDataLoss, "decoding response: {}", knot_strerror(rc));
  }
  if (pkt->tsig_rr == nullptr) {
    return Fail("response is not TSIG-signed", ErrorKind::kUnauthenticated);
  }
  // A TSIG error says the server did not accept our signature (its BADSIG
  // and BADKEY answers carry no MAC at all): whatever the MAC, a failure.
  if (const uint16_t err = knot_tsig_rdata_error(pkt->tsig_rr); err != 0) {
    const std::string name = RcodeName(err);
    return Failf(ErrorKind::kUnauthenticated, "server reported TSIG error {}",
                 name.empty() ? std::to_string(err) : name);
  }
  // The MAC is checked over the packet's wire as parsing left it, without the TSIG record,
  // together with the MAC of the request.
  rc = knot_tsig_client_check(pkt->tsig_rr, pkt->wire, pkt->size, request_mac.data(),
                              request_mac.size(), &impl_->key, 0);
  if (rc != KNOT_EOK) {
    return Failf(ErrorKind::kUnauthenticated, "response TSIG does not verify: {}",
                 knot_strerror(rc));
  }
  return Ok();
}

// A failed result means the request could not be parsed or has no TSIG. A request that fails its
// check is still a successful result, with the code in Error, so callers must test Error before
// they trust the request.
Result<TSIGRequest> TSIGKey::VerifyRequest(std::span<const uint8_t> request) const {
  std::vector<uint8_t> copy(request.begin(), request.end());
  auto pkt = parseCopy(copy, "request");
  if (!pkt) return std::unexpected(pkt.error());
  const knot_rrset_t* tsig = (*pkt)->tsig_rr;
  if (tsig == nullptr) return Fail("request is not TSIG-signed", ErrorKind::kUnauthenticated);
  TSIGRequest r;
  // The MAC is copied out because the record lives in the local packet. It and the time are taken
  // before any check, so the caller has them even when Error is set.
  const uint8_t* mac = knot_tsig_rdata_mac(tsig);
  r.MAC.assign(mac, mac + knot_tsig_rdata_mac_length(tsig));
  r.TimeSigned = knot_tsig_rdata_time_signed(tsig);
  // libknot compares the key's name but leaves the algorithm to the MAC.
  if (!knot_dname_is_case_equal(tsig->owner, impl_->key.name) ||
      knot_tsig_rdata_alg(tsig) != impl_->key.algorithm) {
    // Returning here keeps the MAC check to requests that name this very key and algorithm;
    // another name gives BADKEY, not BADSIG.
    r.Error = KNOT_RCODE_BADKEY;
    return r;
  }
  const int rc = knot_tsig_server_check(tsig, (*pkt)->wire, (*pkt)->size, &impl_->key);
  if (rc != KNOT_EOK) r.Error = tsigErrorCode(rc);
  return r;
}

Status TSIGKey::SignResponse(std::vector<uint8_t>& answer, const TSIGRequest& request) const {
  // BADTIME is the one error that still gets a signed answer: the request's MAC was made with this
  // key and only its time was off. With BADKEY or BADSIG the sender has not shown that it holds
  // the key.
  if (request.Error != 0 && request.Error != KNOT_RCODE_BADTIME) {
    return Fail("an answer to a request that failed its TSIG check is not signed",
                ErrorKind::kInvalidArgument);
  }
  size_t len = answer.size();
  answer.resize(len + kTSIGRoom);
  uint8_t digest[64];  // the longest MAC, HMAC-SHA512
  size_t digest_len = sizeof(digest);
  // The request's MAC goes into the digest, so the answer verifies only against that request. The
  // request's time matters for BADTIME, where the answer repeats it so that a client with a wrong
  // clock can still check it.
  const int rc =
      knot_tsig_sign(answer.data(), &len, answer.size(), request.MAC.data(), request.MAC.size(),
                     digest, &digest_len, &impl_->key, request.Error, request.TimeSigned);
  // On failure the spare room is dropped and the answer is back at its former length, unsigned.
  answer.resize(rc == KNOT_EOK ? len : answer.size() - kTSIGRoom);
  if (rc != KNOT_EOK) return Failf(ErrorKind::kInternal, "signing answer: {}", knot_strerror(rc));
  return Ok();
}

}  // namespace keyferry::dns
