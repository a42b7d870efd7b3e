// Resolvers with scripted behaviours (silence, SERVFAIL, no AD, a wrong ID
// first, garbage, ...), shared by the tests of both resolver clients.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/dns_server.h"

namespace keyferry::dns {

using testing::DNSServer;
using testing::ReceivedQuery;
using testing::Reply;
using testing::Response;

inline constexpr const char* kDigest1 =
    "2BB183AF5F22588179A53B0A98631FAD1A292118DF3F9C2A1E2D6D6F3AE5C5E1";
// Each digest is 64 hex digits, or 32 bytes, the length DS digest type 2 needs. Type 4 needs 48,
// so with_ds appends this one's first 32 digits to reach 96.
inline constexpr const char* kDigest2 =
    "A3B2C1D0E9F8A7B6C5D4E3F2A1B0C9D8E7F6A5B4C3D2E1F0A9B8C7D6E5F4A3B2";

// Scripted server behaviours, answering every query the same way.
enum class Behaviour {
  kSilence,
  kServfail,
  kNxdomain,
  kRefused,
  kNoAD,
  kGoodEmpty,
  kGoodDS,
  kRcode11,
  kBadCookie,
  kGarbage,
  kWrongIDFirst,
  kOnlyWrongID,
  kTruncated,
};

inline Reply Serve(Behaviour b, const ReceivedQuery& q) {
  const std::string owner = q.qname;
  // Puts an RRSIG and a CDS between the two DS records, so a client has to select by type. The CDS
  // has a key tag of its own, 33333, which shows up if it is taken for a DS.
  auto with_ds = [&](Response r) {
    r.Answer(owner + " 300 IN DS 11111 13 2 " + kDigest1)
        .Answer(owner + " 300 IN RRSIG DS 13 2 300 20300101000000 20200101000000 1 . AAAA")
        .Answer(owner + " 300 IN CDS 33333 13 2 " + kDigest1)
        .Answer(owner + " 300 IN DS 22222 8 4 " + std::string(kDigest2) +
                std::string(kDigest2).substr(0, 32));
    return r;
  };
  switch (b) {
    case Behaviour::kSilence:
      return Reply::Silence();
    case Behaviour::kServfail:
      return Reply::Send(Response(q).Rcode(2));
    case Behaviour::kNxdomain:
      return Reply::Send(Response(q).Rcode(3).AD());
    case Behaviour::kRefused:
      return Reply::Send(Response(q).Rcode(5));
    case Behaviour::kNoAD:
      // Same records as kGoodDS; only the AD flag differs.
      return Reply::Send(with_ds(Response(q)));
    case Behaviour::kGoodEmpty:
      return Reply::Send(Response(q).AD());
    case Behaviour::kGoodDS:
      return Reply::Send(with_ds(Response(q).AD()));
    case Behaviour::kRcode11:
      return Reply::Send(Response(q).Rcode(11).AD());
    case Behaviour::kBadCookie:
      return Reply::Send(Response(q).Rcode(23));
    case Behaviour::kGarbage:
      // The ID is echoed high byte first, so 0x1234 gives 0x12, 0x34 and the reply matches its
      // query. All four section counts then claim 65535 entries, with a single byte behind the
      // header.
      return Reply::Bytes({static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id), 0x81, 0x80,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
    case Behaviour::kWrongIDFirst: {
      Reply r;
      // The cast wraps 65535 to 0, still a different ID. SERVFAIL here makes accepting the wrong
      // message visible, since the right one follows with records.
      r.messages.push_back(Response(q).Id(static_cast<uint16_t>(q.id + 1)).Rcode(2).Wire());
      r.messages.push_back(with_ds(Response(q).AD()).Wire());
      return r;
    }
    case Behaviour::kOnlyWrongID:
      // Flipping the top bit always changes the ID: 0x1234 becomes 0x9234.
      return Reply::Send(with_ds(Response(q).Id(static_cast<uint16_t>(q.id ^ 0x8000)).AD()));
    case Behaviour::kTruncated:
      return Reply::Send(with_ds(Response(q).AD().TC()));
  }
  // Reached only by a value outside the enumerators, as every case returns.
  return Reply::Silence();
}

struct Servers {
  std::vector<std::unique_ptr<DNSServer>> list;
  explicit Servers(std::vector<Behaviour> behaviours) {
    for (Behaviour b : behaviours) {
      // The behaviour is captured by value because the handler outlives the loop variable.
      list.push_back(
          std::make_unique<DNSServer>([b](const ReceivedQuery& q) { return Serve(b, q); }));
    }
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->address());
    return out;
  }
  // The index follows the constructor's order and must be below the number of behaviours.
  const DNSServer& operator[](size_t i) const { return *list[i]; }
};

}  // namespace keyferry::dns
