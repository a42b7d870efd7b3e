#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/sys.h"
#include "base/text.h"
#include "dns/compare.h"
#include "dns/mnemonics.h"
#include "dns/name.h"
#include "dns/outbound.h"
#include "dns/transport.h"
#include "dns/tsig.h"
#include "dns/wire.h"
#include "plugin/rfc2136/rfc2136_plugin.h"

namespace keyferry::plugin::rfc2136 {

std::string parentZone(const std::string& name) {
  // The root's parent is taken as the root: the SOA query then names it.
  return dns::ParentName(name).value_or(".");
}

namespace {

bool isNumericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res != nullptr) ::freeaddrinfo(res);
  return rc == 0;
}

// The numeric addresses to try for the server, in the system's order: the
// address itself, or what the system resolves a host name to now.
Result<std::vector<std::string>> dialTargets(const std::string& addr) {
  auto hp = dns::SplitHostPort(addr);
  if (!hp) return Failf(ErrorKind::kInvalidArgument, "dial tcp {}: {}", addr, hp.error().message());
  if (isNumericHost(hp->host)) return std::vector<std::string>{addr};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Failf(ErrorKind::kUnavailable, "dial tcp {}: lookup {}: {}", addr, hp->host, why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string target = dns::JoinHostPort(host, hp->port);
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(std::move(target));
  }
  if (out.empty()) {
    return Failf(ErrorKind::kNotFound, "dial tcp {}: lookup {}: no address", addr, hp->host);
  }
  return out;
}

}  // namespace

Result<RFC2136Group::Reply> RFC2136Group::exchange(const Context& ctx,
                                                   std::vector<uint8_t> msg) const {
  std::optional<dns::TSIGKey> key;
  std::vector<uint8_t> request_mac;
  if (auth_.mode == authMode::kTSIG) {
    auto k = dns::TSIGKey::New(auth_.tsig->keyName, auth_.tsig->algorithm, auth_.tsig->secret);
    if (!k) return std::unexpected(k.error());
    key = std::move(*k);
    auto mac = key->Sign(msg);
    if (!mac) return std::unexpected(mac.error());
    request_mac = std::move(*mac);
  }
  const Duration t =
      client_.timeout == Duration::zero() ? kDefaultExchangeTimeout : client_.timeout;
  if (auto e = ctx.Err()) return std::unexpected(*e);
  auto targets = dialTargets(addr_);
  if (!targets) return std::unexpected(targets.error());
  // The addresses of a host name are tried in turn while connecting fails,
  // all within the one connect time limit.
  const auto connect_deadline = dns::ExchangeDeadline(ctx, t);
  // No time at all (a negative timeout): fail before anything is sent.
  if (connect_deadline <= Context::Clock::now()) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    return Failf(ErrorKind::kDeadlineExceeded, "dial tcp {}: i/o timeout", targets->front());
  }
  Result<std::vector<std::vector<uint8_t>>> answers = Fail("no address");
  std::string server;
  for (size_t i = 0; i < targets->size(); ++i) {
    const Duration left =
        std::chrono::duration_cast<Duration>(connect_deadline - Context::Clock::now());
    if (i > 0 && left <= Duration::zero()) break;
    bool connected = false;
    // The message is signed as it stands: it keeps its own random ID.
    server = (*targets)[i];
    answers = dns::BlockingExchangeTCP(
        ctx, server, {msg}, t,
        {.keep_ids = true, .connect_timeout = i == 0 ? t : left, .connected = &connected});
    if (answers || connected || ctx.Err()) break;
  }
  if (!answers) return std::unexpected(answers.error());
  const std::vector<uint8_t>& wire = answers->front();
  if (key) {
    if (auto st = key->VerifyResponse(wire, request_mac); !st) return std::unexpected(st.error());
  }
  auto parsed = dns::ParseMessage(wire);
  if (!parsed) return WrapFail("decoding response", parsed.error());
  return Reply{std::move(server), std::move(*parsed)};
}

namespace {

// A read of the parent's own data: NOERROR, or NXDOMAIN for a name the
// parent does not hold, whose authority section still names its zone. Any
// other code (REFUSED from a server that is not the parent's primary,
// SERVFAIL) says nothing about the data and fails the read, naming the code
// and the server: an empty answer taken from it would send an UPDATE built
// on a DS set nobody read.
Status readAnswered(const std::string& server, const dns::Message& m) {
  if (m.Rcode == dns::kRcodeNoError || m.Rcode == dns::kRcodeNXDomain) return Ok();
  return Fail(fmt::format("{}: rcode {}", server, dns::RcodeName(m.Rcode)),
              dns::RcodeKind(m.Rcode));
}

}  // namespace

Result<std::vector<dns::DSRecord>> RFC2136Group::queryCurrentDS(const Context& ctx,
                                                                const std::string& zone) const {
  auto q = dns::BuildQuery(dns::RandomID(), zone, dns::kTypeDS, {false, false, false});
  if (!q) return std::unexpected(q.error());
  auto resp = exchange(ctx, std::move(*q));
  if (!resp) return std::unexpected(resp.error());
  if (auto st = readAnswered(resp->server, resp->message); !st) return std::unexpected(st.error());
  return dns::ExtractRR<dns::DSRecord>(resp->message.Answer, dns::kTypeDS);
}

RFC2136Group::Delta RFC2136Group::filterDelta(const std::vector<dns::DSRecord>& current,
                                              const UpdateRequest& req) {
  if (req.RemoveAll) return Delta{.add = {}, .remove = {}, .remove_all = !current.empty()};
  dns::KeySet held;
  for (const auto& ds : current) held.insert(dns::KeyRecordFromDS(ds));
  Delta d;
  for (const auto& r : req.ToAdd) {
    if (!held.count(dns::NormKeyRecord(r))) d.add.push_back(r);
  }
  for (const auto& r : req.ToRemove) {
    if (held.count(dns::NormKeyRecord(r))) d.remove.push_back(r);
  }
  return d;
}

Result<RFC2136Group::Parent> RFC2136Group::resolveParentSOA(const Context& ctx,
                                                            const std::string& zone) const {
  const std::string name = parentZone(zone);
  auto q = dns::BuildQuery(dns::RandomID(), name, dns::kTypeSOA, {false, false, false});
  if (!q) return WrapFail("SOA query for " + name, q.error());
  auto resp = exchange(ctx, std::move(*q));
  if (!resp) return WrapFail("SOA query for " + name, resp.error());
  if (auto st = readAnswered(resp->server, resp->message); !st) {
    return WrapFail("SOA query for " + name, st.error());
  }
  // The parent's own SOA answers; a name below a zone cut gets the zone's SOA
  // in the authority section.
  auto soas = dns::ExtractRR<dns::SOARecord>(resp->message.Answer, dns::kTypeSOA);
  if (soas.empty()) {
    soas = dns::ExtractRR<dns::SOARecord>(resp->message.Authority, dns::kTypeSOA);
  }
  if (soas.empty()) return Fail("no SOA found for " + name, ErrorKind::kNotFound);
  const dns::SOARecord& soa = soas.front();
  const uint32_t ttl = ttl_ ? *ttl_ : soa.Minimum;
  log_.Debug("rfc2136: resolved authoritative parent zone via SOA",
             {{"zone", zone}, {"parent", soa.Hdr.Name}, {"ttl", ttl}});
  return Parent{soa.Hdr.Name, ttl};
}

namespace {

// One DS record of the update section: the owner, the class (IN to add, NONE
// to delete one record) and the TTL.
dns::DSRecord keyRecordToDS(const KeyRecord& r, uint32_t ttl, uint16_t cls,
                            const std::string& owner) {
  dns::DSRecord ds;
  ds.Hdr = {.Name = owner, .Type = dns::kTypeDS, .Class = cls, .TTL = ttl};
  ds.KeyTag = r.Tag;
  ds.Algorithm = r.Algorithm;
  ds.DigestType = r.DigestType;
  ds.Digest = r.Digest;
  return ds;
}

// The prerequisite that the zone's DS set is still the one read: each record
// read, with the data as decoded from the server's answer, class IN and TTL
// 0; or, when none was read, that the set does not exist (class NONE, no
// data). The server compares the record data as a set, so neither the order
// nor the letter case of anyone's digest text matters.
std::vector<dns::RR> dsSetAsRead(const std::string& zone, const std::vector<dns::DSRecord>& read) {
  std::vector<dns::RR> out;
  if (read.empty()) {
    out.emplace_back(dns::GenericRecord{
        .Hdr = {.Name = zone, .Type = dns::kTypeDS, .Class = dns::kClassNone, .TTL = 0},
        .Rdata = {}});
    return out;
  }
  out.reserve(read.size());
  for (dns::DSRecord ds : read) {
    ds.Hdr = {.Name = zone, .Type = dns::kTypeDS, .Class = dns::kClassIN, .TTL = 0};
    out.emplace_back(std::move(ds));
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> RFC2136Group::buildUpdate(const std::string& zone,
                                                       const Parent& parent,
                                                       const std::vector<dns::DSRecord>& current,
                                                       const Delta& d) {
  std::vector<dns::RR> updates;
  if (d.remove_all) {
    // The RRset as a whole: the prerequisite makes it the set read, so the
    // records need not be listed one by one.
    updates.emplace_back(dns::GenericRecord{
        .Hdr = {.Name = zone, .Type = dns::kTypeDS, .Class = dns::kClassAny, .TTL = 0},
        .Rdata = {}});
  } else {
    updates.reserve(d.add.size() + d.remove.size());
    for (const auto& r : d.add)
      updates.emplace_back(keyRecordToDS(r, parent.ttl, dns::kClassIN, zone));
    for (const auto& r : d.remove) updates.emplace_back(keyRecordToDS(r, 0, dns::kClassNone, zone));
  }
  return dns::BuildUpdate(dns::RandomID(), parent.name, dsSetAsRead(zone, current), updates);
}

Result<UpdateResult> RFC2136Group::Update(const Context& ctx, UpdateRequest req) {
  const std::string zone = dns::Qualify(req.Zone);
  auto current = queryCurrentDS(ctx, zone);
  if (!current)
    return WrapFail(fmt::format("{}: querying current DS for {}", kPluginName, zone),
                    current.error());
  const Delta d = filterDelta(*current, req);
  if (d.add.empty() && d.remove.empty() && !d.remove_all) {
    log_.Info("rfc2136: zone already up to date, skipping update", {{"zone", zone}});
    return UpdateResult{};
  }
  auto parent = resolveParentSOA(ctx, zone);
  if (!parent)
    return WrapFail(fmt::format("{}: resolving parent zone for {}", kPluginName, zone),
                    parent.error());
  log_.Info("rfc2136: updating DS records",
            {{"zone", zone},
             {"parent_zone", parent->name},
             {"to_add", d.add.size()},
             {"to_remove", d.remove_all ? current->size() : d.remove.size()}});
  const std::string send_prefix = fmt::format("{}: sending UPDATE for {}", kPluginName, zone);
  auto msg = buildUpdate(zone, *parent, *current, d);
  if (!msg) return WrapFail(send_prefix, msg.error());
  auto reply = exchange(ctx, std::move(*msg));
  if (!reply) return WrapFail(send_prefix, reply.error());
  const dns::Message* resp = &reply->message;
  // The prerequisite failed: another writer changed the DS set after it was
  // read, and the server applied nothing. The next check reads it afresh.
  if (resp->Rcode == dns::kRcodeYXRRSet || resp->Rcode == dns::kRcodeNXRRSet) {
    return Fail("DS set changed at the parent during the update", ErrorKind::kFailedPrecondition);
  }
  if (resp->Rcode != 0) {
    return Failf(dns::RcodeKind(resp->Rcode), "{}: UPDATE for {} rejected by server: {}",
                 kPluginName, zone, dns::RcodeName(resp->Rcode));
  }
  log_.Info("rfc2136: DS update successful", {{"zone", zone}});
  return UpdateResult{};
}

}  // namespace keyferry::plugin::rfc2136
