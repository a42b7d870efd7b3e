// TSIG (RFC 8945) over libknot: signing a request and checking the signed
// response to it, and a server's side: checking a signed request and
// signing the answer to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keyferry::dns {

// The TSIG algorithms a key may use, by name in lower case without the final
// dot: what the configuration accepts and TSIGKey::New takes.
inline constexpr std::array<std::string_view, 5> kTSIGAlgorithms = {
    "hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"};
// The algorithm of a key configured without one.
inline constexpr std::string_view kDefaultTSIGAlgorithm = "hmac-sha256";

// Whether the name, in any letter case, with or without the final dot, is one
// of kTSIGAlgorithms.
bool IsTSIGAlgorithm(std::string_view name);

// What a server learns by checking the TSIG record of a request, and what
// the record of its answer needs.
struct TSIGRequest {
  // The TSIG error: 0 when the request verifies, else BADKEY, BADSIG,
  // BADTIME or BADTRUNC (the response codes of mnemonics.h).
  uint16_t Error = 0;
  std::vector<uint8_t> MAC;  // the request's MAC, which the answer's covers
  uint64_t TimeSigned = 0;   // the request's time, which a BADTIME answer echoes
};

// Appends to an answer the unsigned TSIG record (no MAC) that tells the
// signer of the request why it was not accepted: the request's key name,
// algorithm and time, and the error (BADKEY, BADSIG or BADTRUNC; never
// BADTIME, which is signed). Fails for a request without a TSIG record.
Status AppendTSIGError(std::vector<uint8_t>& answer, std::span<const uint8_t> request,
                       uint16_t error);

class TSIGKey {
 public:
  // A key with a fully qualified name, an algorithm name (one of
  // kTSIGAlgorithms, any letter case, with or without the final dot) and a
  // base64 secret. The secret never
  // appears in an error.
  static Result<TSIGKey> New(std::string_view name, std::string_view algorithm,
                             std::string_view secret);

  TSIGKey(TSIGKey&&) noexcept;
  TSIGKey& operator=(TSIGKey&&) noexcept;
  ~TSIGKey();

  // The key's name, fully qualified, in lower case.
  const std::string& name() const;

  // Appends a TSIG record signing the message (time now, fudge 300 s) and
  // returns the request MAC that the response's signature covers.
  Result<std::vector<uint8_t>> Sign(std::vector<uint8_t>& message) const;

  // Checks the TSIG of a response to a request whose MAC was request_mac:
  // the record must be there, carry no error, name this key, and have a MAC
  // that verifies and a time within its fudge.
  Status VerifyResponse(std::span<const uint8_t> response,
                        std::span<const uint8_t> request_mac) const;

  // Checks the TSIG record of a request as a server: it must name this key
  // (any letter case) and its algorithm (else BADKEY), carry a MAC that
  // verifies (else BADSIG, or BADTRUNC for a MAC cut too short), then a
  // time within its fudge (else BADTIME). Fails only for a message that
  // does not parse or carries no TSIG record.
  Result<TSIGRequest> VerifyRequest(std::span<const uint8_t> request) const;

  // Appends the TSIG record of the answer to a request checked with this
  // key, signed over the request's MAC. A request that failed only its time
  // (BADTIME) gets the error, its own time and the server's in the record.
  // Fails for any other error, whose answer is not signed (AppendTSIGError).
  Status SignResponse(std::vector<uint8_t>& answer, const TSIGRequest& request) const;

 private:
  struct Impl;
  explicit TSIGKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keyferry::dns
