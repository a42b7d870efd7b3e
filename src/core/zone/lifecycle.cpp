/*
 * Decides, from answers already collected, whether a zone may get its first DS set or have a
 * change accepted. Each check returns a Verdict, or a struct holding one, and stops at the first
 * refusal, except that CheckSignals gathers hosts without a signal until the end. Servers and
 * answers are parallel vectors matched by index, and their sizes are compared before the answers
 * are dereferenced. The sets that CheckApex yields feed CheckSignals and BootstrapFingerprint,
 * whose digest ObserveDelay compares between checks. Nothing is kept here between calls: the wait
 * so far comes in as an argument and goes back in the result.
 */
#include "core/zone/lifecycle.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "core/zone/decide.h"
#include "dns/compare.h"
#include "dns/name.h"

namespace keyferry::zone {

std::string_view RefusalId(Refusal r) {
  switch (r) {
    case Refusal::kParentHasDS:
      return "parent-has-ds";
    case Refusal::kInDomainOnly:
      return "in-domain-only";
    case Refusal::kServerFailed:
      return "server-failed";
    case Refusal::kServersDisagree:
      return "servers-disagree";
    case Refusal::kSignalMissing:
      return "signal-missing";
    case Refusal::kSignalInsecure:
      return "signal-insecure";
    case Refusal::kSignalDiffers:
      return "signal-differs";
    case Refusal::kNotSelfSigned:
      return "not-self-signed";
    case Refusal::kSentinelWithKeys:
      return "sentinel-with-keys";
    case Refusal::kReplayed:
      return "replayed";
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when a new Refusal is left out of the switch.
  return "unknown";
}

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view sep = ",") {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  // An empty list reads "none" in messages, so a caller that needs to recognise emptiness must
  // test the list itself.
  return out.empty() ? "none" : out;
}

// "NAME@ADDRESS: error" for each failed answer, joined; empty when none
// failed.
template <class T>
std::string failures(const std::vector<resolver::Nameserver>& servers,
                     const std::vector<Result<T>>& answers) {
  std::vector<std::string> out;
  for (size_t i = 0; i < answers.size() && i < servers.size(); ++i) {
    if (!answers[i]) out.push_back(servers[i].Label() + ": " + answers[i].error().message());
  }
  // joined would turn an empty list into "none", which unanswered would take for a failure.
  return out.empty() ? std::string() : joined(out, "; ");
}

// A refusal unless there was a server and every one answered.
template <class T>
std::optional<Verdict> unanswered(const std::vector<resolver::Nameserver>& servers,
                                  const std::vector<Result<T>>& answers, const char* none) {
  // Without this test an empty server list would pass, as there would be no failed answer to find.
  // Equal sizes also let the callers index both vectors with one counter.
  if (servers.empty() || answers.size() != servers.size()) {
    return Verdict::Refuse(Refusal::kServerFailed, none);
  }
  if (auto failed = failures(servers, answers); !failed.empty()) {
    return Verdict::Refuse(Refusal::kServerFailed, std::move(failed));
  }
  return std::nullopt;
}

std::string describeApex(const dns::ApexSets& a) {
  return fmt::format("{} DNSKEY {}", DescribeServerKeys({a.CDS, a.CDNSKEY}), a.DNSKEY.size());
}

}  // namespace

Delegation CheckDelegation(const std::string& zone,
                           const std::vector<resolver::Nameserver>& servers,
                           const std::vector<Result<std::vector<std::string>>>& answers) {
  Delegation out;
  if (auto v = unanswered(servers, answers, "no server of the parent answered")) {
    out.verdict = std::move(*v);
    return out;
  }
  // Comparing each answer with the first is enough, because equality carries over between them.
  // The vector comparison depends on order, so the NS lists have to arrive in the same order.
  // Dereferencing is valid only because unanswered has ruled out errors.
  for (size_t i = 1; i < answers.size(); ++i) {
    if (*answers[i] != *answers[0]) {
      out.verdict = Verdict::Refuse(
          Refusal::kServersDisagree,
          fmt::format("{}: NS {}; {}: NS {}", servers[0].Label(), joined(*answers[0]),
                      servers[i].Label(), joined(*answers[i])));
      return out;
    }
  }
  out.hosts = *answers[0];
  // For zone example.org with hosts ns1.example.org and ns.example.net, only the second goes into
  // signal_hosts.
  for (const auto& host : out.hosts) {
    if (!dns::IsAtOrBelow(host, zone)) out.signal_hosts.push_back(host);
  }
  // An empty NS set is refused here too, with "none" as the host list. The hosts stay filled in
  // beside the refusal.
  if (out.signal_hosts.empty()) {
    out.verdict = Verdict::Refuse(Refusal::kInDomainOnly,
                                  "every nameserver lies inside the zone: " + joined(out.hosts));
  }
  return out;
}

Verdict CheckNoDS(const std::vector<resolver::Nameserver>& servers,
                  const std::vector<Result<std::vector<dns::DSRecord>>>& answers) {
  // A failed server must refuse before the DS sets are looked at, since its silence says nothing
  // about whether a DS record exists.
  if (auto v = unanswered(servers, answers, "no server of the parent answered")) return *v;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]->empty()) {
      return Verdict::Refuse(Refusal::kParentHasDS,
                             servers[i].Label() + ": " + DescribeDSSet(*answers[i]));
    }
  }
  return {};
}

Apex CheckApex(const std::string& zone, const std::vector<resolver::Nameserver>& servers,
               const std::vector<Result<dns::ServerResponses>>& answers) {
  Apex out;
  std::vector<Result<dns::ApexSets>> sets;
  sets.reserve(answers.size());
  // A server that gave no response and one whose response ReadApex rejects both end up as errors
  // in the same vector, so unanswered reports them alike and the indexes still match servers.
  for (const auto& a : answers) {
    sets.push_back(a ? dns::ReadApex(*a, zone) : Result<dns::ApexSets>(std::unexpected(a.error())));
  }
  if (auto v = unanswered(servers, sets, "no nameserver address to ask")) {
    out.verdict = std::move(*v);
    return out;
  }
  for (size_t i = 1; i < sets.size(); ++i) {
    if (*sets[i] != *sets[0]) {
      out.verdict =
          Verdict::Refuse(Refusal::kServersDisagree,
                          fmt::format("{}: {}; {}: {}", servers[0].Label(), describeApex(*sets[0]),
                                      servers[i].Label(), describeApex(*sets[i])));
      return out;
    }
  }
  // Moving out of the first entry has to wait until the loop above has finished comparing against
  // it.
  out.sets = std::move(*sets[0]);
  return out;
}

Signals CheckSignals(const dns::ApexSets& apex, const std::vector<std::string>& hosts,
                     const std::vector<Result<resolver::Signal>>& signals) {
  Signals out;
  std::vector<std::string> missing;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    // A host with no result, or with an error, refuses at once and leaves none false: a failed
    // lookup is no proof that the signal is absent.
    if (i >= signals.size() || !signals[i]) {
      const std::string why = i < signals.size() ? signals[i].error().message() : "not asked";
      out.verdict = Verdict::Refuse(Refusal::kSignalMissing, host + ": " + why);
      return out;
    }
    const resolver::Signal& s = *signals[i];
    const bool published = !s.CDS.empty() || !s.CDNSKEY.empty();
    // A bogus signal refuses even without records. An insecure one refuses only if it published
    // something; otherwise the host counts as missing below.
    if (s.trust == resolver::Signal::kBogus ||
        (published && s.trust == resolver::Signal::kInsecure)) {
      out.verdict = Verdict::Refuse(
          Refusal::kSignalInsecure,
          fmt::format("{}: {}", host,
                      s.trust == resolver::Signal::kBogus ? "the signal does not validate"
                                                          : "the signaling zone is not signed"));
      return out;
    }
    if (!published) {
      missing.push_back(host);
      continue;
    }
    // Both types are compared, so a signal with a matching CDS set but no CDNSKEY set still
    // differs from an apex that has both.
    if (!dns::SameCDSSet(s.CDS, apex.CDS) || !dns::SameCDNSKEYSet(s.CDNSKEY, apex.CDNSKEY)) {
      out.verdict = Verdict::Refuse(
          Refusal::kSignalDiffers,
          fmt::format("{}: signal {}; apex {}", host, DescribeServerKeys({s.CDS, s.CDNSKEY}),
                      DescribeServerKeys({apex.CDS, apex.CDNSKEY})));
      return out;
    }
  }
  if (!missing.empty()) {
    // With three hosts and one missing, none stays false; with all three missing it becomes true.
    // The verdict is a refusal either way, so a caller that allows acceptance after a delay must
    // look at none as well.
    out.none = missing.size() == hosts.size();
    out.verdict = Verdict::Refuse(Refusal::kSignalMissing, "no signal under " + joined(missing));
  }
  return out;
}

std::vector<dns::DSRecord> AsDSRecords(const std::string& zone,
                                       const std::vector<model::KeyRecord>& keys) {
  std::vector<dns::DSRecord> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    // The owner name is qualified and the digest lower-cased, so the records do not depend on how
    // the zone or digest was spelled.
    out.push_back({.Hdr = {.Name = dns::Qualify(zone), .Type = dns::kTypeDS},
                   .KeyTag = k.Tag,
                   .Algorithm = k.Algorithm,
                   .DigestType = k.DigestType,
                   .Digest = ToLower(k.Digest)});
  }
  return out;
}

Verdict CheckSelfSigned(const std::string& zone, const std::vector<model::KeyRecord>& ds,
                        const std::vector<resolver::Nameserver>& servers,
                        const std::vector<dns::ServerResponses>& responses, uint32_t now) {
  // The same DS set is needed in two forms: normalised key records for CheckChain and DS records
  // for ValidateFromDS.
  std::vector<model::KeyRecord> resulting;
  resulting.reserve(ds.size());
  for (const auto& k : ds) resulting.push_back(dns::NormKeyRecord(k));
  const std::vector<dns::DSRecord> records = AsDSRecords(zone, ds);
  for (size_t i = 0; i < responses.size(); ++i) {
    const std::string label = i < servers.size() ? servers[i].Label() : "server";
    auto signing = dns::ZoneSigningKeys(responses[i].DNSKEY, zone, now);
    if (!signing)
      return Verdict::Refuse(Refusal::kNotSelfSigned, label + ": " + signing.error().message());
    const ChainVerdict chain = CheckChain(resulting, *signing);
    // An empty set is refused explicitly, whatever CheckChain says about it. The chain test comes
    // before the full validation so that the message can name the algorithms that lack a signing
    // key.
    if (resulting.empty() || !chain.Keeps) {
      return Verdict::Refuse(
          Refusal::kNotSelfSigned,
          fmt::format(
              "{}: no DS record of algorithm {} names a key that signs the DNSKEY set", label,
              JoinOrNone(chain.UnsignedAlgorithms, [](uint8_t a) { return std::to_string(a); })));
    }
    // CheckChain only matches DS records to signing keys; this call validates the server's
    // responses starting from the DS set.
    if (auto keys = dns::ValidateFromDS(responses[i], zone, records, now); !keys) {
      return Verdict::Refuse(Refusal::kNotSelfSigned, label + ": " + keys.error().message());
    }
  }
  return {};
}

Verdict CheckReplay(std::optional<int64_t> inception, const std::optional<Timestamp>& last) {
  // Equal times pass: with the last change at second 1000, an inception of 1000 is accepted and
  // 999 refused. Only whole seconds are compared, so the nanos of last play no part.
  if (!inception || !last || *inception >= last->unix_seconds) return {};
  Timestamp seen;
  seen.unix_seconds = *inception;
  return Verdict::Refuse(Refusal::kReplayed,
                         fmt::format("records signed at {}, before the last change's {}",
                                     FormatRFC3339(seen), FormatRFC3339(*last)));
}

// The digest covers a text with the hosts on one line and each record on its own, prefixed by
// type, so fields cannot run together. Order matters: the same records in another order give
// another digest and restart the delay. Host names and DS digests are lower-cased so that case
// alone changes nothing, while PublicKey keeps its case.
std::string BootstrapFingerprint(const std::vector<std::string>& hosts, const dns::ApexSets& apex) {
  std::string text = "NS";
  for (const auto& h : hosts) text += ' ' + ToLower(h);
  for (const auto& r : apex.CDS) {
    text +=
        fmt::format("\nCDS {} {} {} {}", r.KeyTag, r.Algorithm, r.DigestType, ToLower(r.Digest));
  }
  for (const auto& r : apex.CDNSKEY) {
    text += fmt::format("\nCDNSKEY {} {} {} {}", r.Flags, r.Protocol, r.Algorithm, r.PublicKey);
  }
  for (const auto& rdata : apex.DNSKEY) {
    text += "\nDNSKEY ";
    for (const uint8_t b : rdata) text += fmt::format("{:02x}", b);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep the leading zero, so 10 becomes "0a" and the 32 bytes of SHA-256 give
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

namespace {

Duration since(const Timestamp& from, const Timestamp& to) {
  // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2 s minus 0.8 s, which is 1.2
  // s.
  return std::chrono::seconds(to.unix_seconds - from.unix_seconds) +
         std::chrono::nanoseconds(static_cast<int64_t>(to.nanos) - from.nanos);
}

}  // namespace

DelayProgress ObserveDelay(const std::optional<status::BootstrapWait>& prior,
                           const std::string& fingerprint, const Timestamp& now, Duration delay) {
  DelayProgress out;
  // A stored wait counts on only for the same fingerprint and with at least one check; otherwise
  // counting starts again at 1 with now as the first sighting.
  if (prior && prior->Fingerprint == fingerprint && prior->Checks > 0) {
    out.wait = *prior;
    ++out.wait.Checks;
  } else {
    // A first observation, with no prior wait, is not a restart.
    out.restarted = prior.has_value();
    out.wait = {fingerprint, 1, now, now};
  }
  out.wait.LastSeen = now;
  const Duration waited = since(out.wait.FirstSeen, now);
  // With a delay of 48h, a second check one minute after the first leaves max(0, 3 - 2) = 1 check
  // and 47h59m. Both values stop at zero, and ready needs both there: many quick checks do not
  // shorten the delay, and a long wait does not replace checks.
  out.checks_left = std::max<int64_t>(0, kBootstrapChecks - out.wait.Checks);
  out.time_left = std::max(Duration::zero(), delay - waited);
  out.ready = out.checks_left == 0 && out.time_left == Duration::zero();
  return out;
}

}  // namespace keyferry::zone
