/*
 * Exercises PlanChange, which compares what a registry holds for a domain with an UpdateRequest
 * and returns what to remove and add, as DS data or key data depending on the Interface. Small
 * builders make both inputs: the registry's side, and the request with its records. Tables of
 * cases then check the planned lists, that a DS change carried out by Applied leaves nothing to
 * plan, and that data of the wrong kind gives an error.
 */
#include "plugin/epp/epp_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyferry::plugin::epp {
namespace {

// The DNSKEY and DS of dskey.example.com. in RFC 4034, section 5.4.
constexpr const char* kZone = "dskey.example.com.";
constexpr const char* kKey =
    "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXd"
    "vxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==";
// The tag of kKey under algorithm 5; kKey, kTag and kSHA1 describe one key and must change
// together.
constexpr uint16_t kTag = 60485;
constexpr const char* kSHA1 = "2BB183AF5F22588179A53B0A98631FAD1A292118";

// Leaves the flags, protocol and public key unset, as for a record known from CDS alone, which the
// key interface refuses to add.
KeyRecord ds(uint16_t tag, uint8_t alg, uint8_t type, std::string digest) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = alg;
  r.DigestType = type;
  r.Digest = std::move(digest);
  return r;
}

// Sets no digest, as for a record known from CDNSKEY alone, which the DS interface refuses to add.
// The protocol is fixed at 3, the one value DNSKEY records may carry.
KeyRecord key(uint16_t tag, uint8_t alg, uint16_t flags, std::string public_key) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = alg;
  r.Flags = flags;
  r.Protocol = 3;
  r.PublicKey = std::move(public_key);
  return r;
}

DomainInfo held(std::vector<DSData> d, std::vector<KeyData> k = {}) {
  DomainInfo info;
  info.name = "example.com";
  info.ds = std::move(d);
  info.keys = std::move(k);
  return info;
}

UpdateRequest request(std::string zone, std::vector<KeyRecord> add, std::vector<KeyRecord> remove,
                      bool remove_all = false) {
  UpdateRequest r;
  r.Zone = std::move(zone);
  r.ToAdd = std::move(add);
  r.ToRemove = std::move(remove);
  r.RemoveAll = remove_all;
  return r;
}

TEST(EppChangeTest, DSDataRemovesOnlyWhatTheRegistryHoldsAndAddsOnlyWhatItLacks) {
  const DomainInfo registry = held({{1, 13, 2, "AA11"}, {2, 13, 2, "BB22"}});
  struct Case {
    const char* name;
    std::vector<KeyRecord> add, remove;
    bool remove_all;
    std::vector<DSData> want_rem, want_add;
    bool want_all;
  };
  // Digests compare without regard to case, and a removal carries the registry's own spelling:
  // asking for aa11 plans AA11. The digest type is part of a record's identity, so {2, 13, 4,
  // BB22} is added beside the held {2, 13, 2, BB22}. Removing the whole set is told by the flag
  // alone, with both lists empty.
  const Case cases[] = {
      {"a rollover's new key", {ds(3, 13, 2, "CC33")}, {}, false, {}, {{3, 13, 2, "CC33"}}, false},
      {"the old key removed, the digest in another case",
       {},
       {ds(1, 13, 2, "aa11")},
       false,
       {{1, 13, 2, "AA11"}},
       {},
       false},
      {"a record the registry lacks is not removed",
       {},
       {ds(9, 13, 2, "FF")},
       false,
       {},
       {},
       false},
      {"a record it holds already is not added", {ds(2, 13, 2, "bb22")}, {}, false, {}, {}, false},
      {"same tag, another digest type is another record",
       {ds(2, 13, 4, "BB22")},
       {},
       false,
       {},
       {{2, 13, 4, "BB22"}},
       false},
      {"swap",
       {ds(3, 13, 2, "CC33")},
       {ds(1, 13, 2, "AA11"), ds(2, 13, 2, "BB22")},
       false,
       {{1, 13, 2, "AA11"}, {2, 13, 2, "BB22"}},
       {{3, 13, 2, "CC33"}},
       false},
      {"the whole set", {}, {}, true, {}, {}, true},
  };
  for (const auto& c : cases) {
    const UpdateRequest req = request("example.com.", c.add, c.remove, c.remove_all);
    auto got = PlanChange(Interface::kDS, "example.com.", registry, req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->remove_ds, c.want_rem) << c.name;
    EXPECT_EQ(got->add_ds, c.want_add) << c.name;
    EXPECT_EQ(got->remove_all, c.want_all) << c.name;
    EXPECT_TRUE(got->add_keys.empty() && got->remove_keys.empty()) << c.name;
    // Planning the same request against the changed state must find nothing left. After the swap
    // only tag 3 is held: tags 1 and 2 are no longer there to remove, and tag 3 is not added
    // twice.
    const DomainInfo after = Applied(registry, *got);
    auto again = PlanChange(Interface::kDS, "example.com.", after, req);
    ASSERT_TRUE(again) << c.name;
    EXPECT_TRUE(again->empty()) << c.name
                                << ": once applied, the same request changes nothing more";
  }
  // A registry that holds nothing: removing the whole set is no change.
  auto none =
      PlanChange(Interface::kDS, "example.com.", held({}), request("example.com.", {}, {}, true));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Removals arrive as DS records while the registry lists keys, so PlanChange has to work out which
// held key a DS stands for. A DS digest covers the owner name as well as the key, which is why
// kZone is used here: under example.com. kSHA1 would not match kKey.
TEST(EppChangeTest, KeyDataRemovesTheKeyTheDSNamesAndAddsTheChildsCDNSKEY) {
  const KeyData held_key{256, 3, 5, kKey};
  const DomainInfo registry = held({}, {held_key});
  const KeyRecord new_key = key(4242, 13, 257, "AQPJ////4Q==");
  struct Case {
    const char* name;
    std::vector<KeyRecord> add, remove;
    std::vector<KeyData> want_rem, want_add;
  };
  // A removal that matches no held key plans nothing and is no error. The added key keeps flags
  // 257, protocol 3 and algorithm 13, while its tag 4242 appears nowhere in the expected KeyData.
  const Case cases[] = {
      {"the DS names the held key by its digest", {}, {ds(kTag, 5, 1, kSHA1)}, {held_key}, {}},
      {"a wrong digest names another key", {}, {ds(kTag, 5, 1, "00")}, {}, {}},
      {"another tag", {}, {ds(kTag + 1, 5, 1, kSHA1)}, {}, {}},
      {"a tag and algorithm alone name it", {}, {ds(kTag, 5, 0, "")}, {held_key}, {}},
      {"the new key is added", {new_key}, {}, {}, {{257, 3, 13, "AQPJ////4Q=="}}},
  };
  for (const auto& c : cases) {
    auto got = PlanChange(Interface::kKey, kZone, registry, request(kZone, c.add, c.remove));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->remove_keys, c.want_rem) << c.name;
    EXPECT_EQ(got->add_keys, c.want_add) << c.name;
    EXPECT_TRUE(got->add_ds.empty() && got->remove_ds.empty()) << c.name;
  }
}

TEST(EppChangeTest, TheOtherInterfaceAndMissingDataAreErrors) {
  const DomainInfo with_ds = held({{1, 13, 2, "AA"}});
  const DomainInfo with_keys = held({}, {{257, 3, 13, "AQPJ////4Q=="}});
  const KeyRecord from_cds = ds(5, 13, 2, "EE");
  const KeyRecord from_cdnskey = key(5, 13, 257, "AQPJ////4Q==");
  struct Case {
    const char* name;
    Interface iface;
    // Shares its name with the helper function but hides it only inside this struct, so held({})
    // in the table below still calls the helper.
    DomainInfo held;
    KeyRecord add;
    const char* error;
  };
  const Case cases[] = {
      {"DS interface, key data held", Interface::kDS, with_keys, from_cds,
       "set interface = \"key\""},
      {"key interface, DS data held", Interface::kKey, with_ds, from_cdnskey,
       "set interface = \"ds\""},
      {"key interface, a record from CDS only", Interface::kKey, held({}), from_cds,
       "child's CDNSKEY"},
      {"DS interface, a record without digest", Interface::kDS, held({}), from_cdnskey,
       "child's CDS"},
  };
  for (const auto& c : cases) {
    auto got = PlanChange(c.iface, "example.com.", c.held, request("example.com.", {c.add}, {}));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace keyferry::plugin::epp
