// TSIG (RFC 8945) over libknot: signing a request and checking the signed
// response to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keyferry::dns {

class TSIGKey {
 public:
  // A key with a fully qualified name, an algorithm name (hmac-sha1,
  // hmac-sha224, hmac-sha256, hmac-sha384 or hmac-sha512, any letter case,
  // with or without the final dot) and a base64 secret. The secret never
  // appears in an error.
  static Result<TSIGKey> New(std::string_view name, std::string_view algorithm,
                             std::string_view secret);

  TSIGKey(TSIGKey&&) noexcept;
  TSIGKey& operator=(TSIGKey&&) noexcept;
  ~TSIGKey();

  // Appends a TSIG record signing the message (time now, fudge 300 s) and
  // returns the request MAC that the response's signature covers.
  Result<std::vector<uint8_t>> Sign(std::vector<uint8_t>& message) const;

  // Checks the TSIG of a response to a request whose MAC was request_mac:
  // the record must be there, carry no error, name this key, and have a MAC
  // that verifies and a time within its fudge.
  Status VerifyResponse(std::span<const uint8_t> response,
                        std::span<const uint8_t> request_mac) const;

 private:
  struct Impl;
  explicit TSIGKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keyferry::dns
