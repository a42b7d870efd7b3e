// What the two ends of a zone's DNSSEC life decide from what they observed:
// whether a zone without DS gets its first DS set, from authenticated
// signals (RFC 9615) or after the same records were seen over a delay
// (RFC 8078 section 3), and whether a request is a replay of one older than
// the last change made. Pure functions: no DNS, plugin, store or logging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timestamp.h"
#include "core/resolver/client.h"
#include "dns/dnssec.h"
#include "model/key_record.h"
#include "status/status.h"

namespace keyferry::zone {

// Why a bootstrap, a removal or a change was refused.
enum class Refusal : uint8_t {
  kParentHasDS,       // the zone has a DS set already
  kInDomainOnly,      // every nameserver lies inside the zone: nobody can signal
  kServerFailed,      // a server failed to answer, or answered with an error
  kServersDisagree,   // the servers serve different records
  kSignalMissing,     // a nameserver's operator publishes no signal for the zone
  kSignalInsecure,    // a signal does not validate: unsigned or bogus
  kSignalDiffers,     // a signal differs from what the zone publishes
  kNotSelfSigned,     // the zone would not validate with the new DS set
  kSentinelWithKeys,  // the removal sentinel beside keys, or in another form
  kReplayed,          // the records are signed earlier than the last change's
};

// The reason's id in log records and reports: "parent-has-ds", ...
std::string_view RefusalId(Refusal r);

// The outcome of one check: passed, or refused with what was wrong.
struct Verdict {
  std::optional<Refusal> refusal;
  std::string detail;

  bool passed() const { return !refusal.has_value(); }
  static Verdict Refuse(Refusal r, std::string detail) { return {r, std::move(detail)}; }
};

// The delegation as the parent's servers serve it.
struct Delegation {
  Verdict verdict;
  std::vector<std::string> hosts;         // the NS names, sorted, each once
  std::vector<std::string> signal_hosts;  // those outside the zone, which can signal
};

// The parent's servers' answers (one per server, in their order) must all
// hold the same NS set, of which at least one host lies outside the zone. A
// host under the zone's parent but outside the zone (a sibling) counts as
// outside.
Delegation CheckDelegation(const std::string& zone,
                           const std::vector<resolver::Nameserver>& servers,
                           const std::vector<Result<std::vector<std::string>>>& answers);

// The parent's servers' DS sets for the zone (one answer per server): all
// must answer, and none may serve a DS record.
Verdict CheckNoDS(const std::vector<resolver::Nameserver>& servers,
                  const std::vector<Result<std::vector<dns::DSRecord>>>& answers);

// What every address of the zone's nameservers serves at its apex.
struct Apex {
  Verdict verdict;
  dns::ApexSets sets;  // the one view all share, when they passed
};

// Every server must give authoritative NOERROR answers (dns::ReadApex) and
// all must serve the same CDS, CDNSKEY and DNSKEY sets.
Apex CheckApex(const std::string& zone, const std::vector<resolver::Nameserver>& servers,
               const std::vector<Result<dns::ServerResponses>>& answers);

// What the signals under the zone's out-of-domain nameservers say.
struct Signals {
  Verdict verdict;
  // No host has any signal record (and none failed otherwise): the zone
  // publishes no signal at all, which acceptance after a delay allows.
  bool none = false;
};

// One result per host, in the order of hosts (an error: the signal could
// not be asked, its name being too long for instance). Every signal must
// validate and hold exactly the apex's CDS set and its CDNSKEY set, a type
// published in one place and absent in the other being a difference.
Signals CheckSignals(const dns::ApexSets& apex, const std::vector<std::string>& hosts,
                     const std::vector<Result<resolver::Signal>>& signals);

// Whether the zone would validate with the DS set: for every server's
// responses, every algorithm of the set has a DS naming a key that signs
// the DNSKEY set at now, and the CDS and CDNSKEY sets are signed by a key
// the set names (RFC 7344 section 4.1).
Verdict CheckSelfSigned(const std::string& zone, const std::vector<model::KeyRecord>& ds,
                        const std::vector<resolver::Nameserver>& servers,
                        const std::vector<dns::ServerResponses>& responses, uint32_t now);

// The records of a request signed earlier than those of the last change
// made are a replay (an attacker or a stale server serving old records that
// are still validly signed). Without either inception there is nothing to
// compare.
Verdict CheckReplay(std::optional<int64_t> inception, const std::optional<Timestamp>& last);

// The checks a zone's view must pass, at least, before it is accepted
// after a delay.
inline constexpr int64_t kBootstrapChecks = 3;

// A digest of what acceptance after a delay watches: the delegation's NS
// set and the apex's sets. Lower-case hexadecimal SHA-256.
std::string BootstrapFingerprint(const std::vector<std::string>& hosts, const dns::ApexSets& apex);

// Where a zone stands in its delay after one more check that saw the view
// of the fingerprint.
struct DelayProgress {
  status::BootstrapWait wait;  // the observations to keep
  bool ready = false;          // seen often and long enough
  bool restarted = false;      // a different view than the one counted
  int64_t checks_left = 0;
  Duration time_left{0};
};
DelayProgress ObserveDelay(const std::optional<status::BootstrapWait>& prior,
                           const std::string& fingerprint, const Timestamp& now, Duration delay);

// The DS records of the key records, owned by the zone.
std::vector<dns::DSRecord> AsDSRecords(const std::string& zone,
                                       const std::vector<model::KeyRecord>& keys);

}  // namespace keyferry::zone
