/*
 * Checks which algorithm names a TSIG key accepts. One test makes a key for each configurable
 * algorithm in several spellings, signs a fresh SOA query with it and measures the MAC. The other
 * expects a refusal for names outside that set.
 */
#include "dns/tsig.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "dns/wire.h"

namespace keyferry::dns {
namespace {

constexpr const char* kSecret = "c2EkjkJ1JWizgV5gz7SauDpqFLLspEbpyIRolWP=";

TEST(TSIGKey, EveryConfigurableAlgorithmSignsWithItsOwnMACInAnySpelling) {
  // The MAC lengths tell the five HMACs apart.
  const std::pair<std::string_view, size_t> mac_sizes[] = {{"hmac-sha1", 20},
                                                           {"hmac-sha224", 28},
                                                           {"hmac-sha256", 32},
                                                           {"hmac-sha384", 48},
                                                           {"hmac-sha512", 64}};
  // An algorithm added to kTSIGAlgorithms fails here until the table above gets its MAC length.
  ASSERT_EQ(std::size(mac_sizes), kTSIGAlgorithms.size());
  for (const auto& [algorithm, mac_size] : mac_sizes) {
    ASSERT_TRUE(IsTSIGAlgorithm(algorithm)) << algorithm;
    const std::string upper = ToUpper(algorithm);
    // Letter case and one trailing dot must not matter; two dots are refused in the test below.
    for (const std::string& spelling :
         {std::string(algorithm), upper, upper + ".", std::string(algorithm) + "."}) {
      auto key = TSIGKey::New("key.example.", spelling, kSecret);
      ASSERT_TRUE(key) << spelling << ": " << key.error().message();
      auto msg = BuildQuery(0x1234, "example.com.", kTypeSOA);
      ASSERT_TRUE(msg);
      auto mac = key->Sign(*msg);
      ASSERT_TRUE(mac) << spelling << ": " << mac.error().message();
      EXPECT_EQ(mac->size(), mac_size) << spelling;
    }
  }
}

TEST(TSIGKey, RefusesAlgorithmsOutsideTheConfigurableOnes) {
  // libdnssec knows HMAC-MD5; a key may not use it.
  for (const char* algorithm :
       {"hmac-md5", "HMAC-MD5.", "hmac-md5.sig-alg.reg.int.", "sha256", "hmac-sha256..", ".", ""}) {
    auto key = TSIGKey::New("key.example.", algorithm, kSecret);
    ASSERT_FALSE(key) << algorithm;
    // The message quotes the name as it was given, so "HMAC-MD5." keeps its capitals and its dot.
    EXPECT_EQ(key.error().message(), "unsupported TSIG algorithm " + Quote(algorithm));
  }
}

}  // namespace
}  // namespace keyferry::dns
