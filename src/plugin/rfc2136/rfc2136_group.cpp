#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/text.h"
#include "core/compare/compare.h"
#include "core/dns/knot.h"
#include "core/dns/transport.h"
#include "core/dns/wire.h"
#include "plugin/rfc2136/rfc2136_plugin.h"

namespace keyferry::plugin::rfc2136 {

namespace {

constexpr uint16_t kOpcodeUpdate = 5;
constexpr uint16_t kClassNone = 254;
// Room for a TSIG record: owner and algorithm names, fixed fields, a MAC.
constexpr size_t kTSIGRoom = 2 * KNOT_DNAME_MAXLEN + 64 + 64;

// A TSIG key ready for libknot, checked before anything is sent.
class SigningKey {
 public:
  static Result<std::unique_ptr<SigningKey>> From(const tsigConfig& cfg) {
    std::string alg = ToLower(cfg.algorithm);
    if (!alg.empty() && alg.back() == '.') alg.pop_back();
    dnssec_tsig_algorithm_t a;
    if (alg == "hmac-sha1")
      a = DNSSEC_TSIG_HMAC_SHA1;
    else if (alg == "hmac-sha224")
      a = DNSSEC_TSIG_HMAC_SHA224;
    else if (alg == "hmac-sha256")
      a = DNSSEC_TSIG_HMAC_SHA256;
    else if (alg == "hmac-sha384")
      a = DNSSEC_TSIG_HMAC_SHA384;
    else if (alg == "hmac-sha512")
      a = DNSSEC_TSIG_HMAC_SHA512;
    else
      return Fail("unsupported TSIG algorithm " + Quote(cfg.algorithm));
    auto secret = dns::Base64Decode(cfg.secret);
    if (!secret) return Fail("TSIG secret of key " + Quote(cfg.keyName) + " is not valid base64");
    auto k = std::make_unique<SigningKey>();
    k->secret_ = std::move(*secret);
    k->key_.algorithm = a;
    k->key_.name = knot_dname_from_str_alloc(cfg.keyName.c_str());
    if (k->key_.name == nullptr) return Fail("invalid TSIG key name " + Quote(cfg.keyName));
    knot_dname_to_lower(k->key_.name);
    k->key_.secret.data = k->secret_.data();
    k->key_.secret.size = k->secret_.size();
    return k;
  }
  SigningKey() = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() { free(key_.name); }
  const knot_tsig_key_t* key() const { return &key_; }

 private:
  knot_tsig_key_t key_{};
  std::vector<uint8_t> secret_;
};

void PutU16(std::vector<uint8_t>& w, uint16_t v) {
  w.push_back(static_cast<uint8_t>(v >> 8));
  w.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& w, uint32_t v) {
  PutU16(w, static_cast<uint16_t>(v >> 16));
  PutU16(w, static_cast<uint16_t>(v));
}

Status PutName(std::vector<uint8_t>& w, const std::string& fqdn) {
  uint8_t buf[KNOT_DNAME_MAXLEN];
  if (knot_dname_from_str(buf, fqdn.c_str(), sizeof(buf)) == nullptr) {
    return Fail("invalid domain name " + Quote(fqdn));
  }
  const size_t len = knot_dname_size(buf);
  w.insert(w.end(), buf, buf + len);
  return Ok();
}

}  // namespace

std::string parentZone(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == name.size() - 1) return ".";
  return name.substr(dot + 1);
}

namespace {

// Checks the TSIG of a response to a message whose MAC was request_mac: the
// record must be there, carry no error, name our key, and have a MAC that
// verifies and a time within its fudge. libknot takes the TSIG record off the wire
// it parses, so the check runs on a copy.
Status verifyResponseTSIG(const std::vector<uint8_t>& wire, const SigningKey& key,
                          const std::vector<uint8_t>& request_mac) {
  std::vector<uint8_t> buf = wire;
  knot_pkt_t* pkt = knot_pkt_new(buf.data(), static_cast<uint16_t>(buf.size()), nullptr);
  if (pkt == nullptr) return Fail("decoding response: out of memory");
  std::unique_ptr<knot_pkt_t, decltype(&knot_pkt_free)> guard(pkt, knot_pkt_free);
  int rc = knot_pkt_parse(pkt, 0);
  if (rc != KNOT_EOK) return Failf("decoding response: {}", knot_strerror(rc));
  if (pkt->tsig_rr == nullptr) return Fail("response is not TSIG-signed");
  // A TSIG error says the server did not accept our signature (its BADSIG
  // and BADKEY answers carry no MAC at all): whatever the MAC, a failure.
  if (const uint16_t err = knot_tsig_rdata_error(pkt->tsig_rr); err != 0) {
    const std::string name = dns::RcodeName(err);
    return Failf("server reported TSIG error {}", name.empty() ? std::to_string(err) : name);
  }
  rc = knot_tsig_client_check(pkt->tsig_rr, pkt->wire, pkt->size, request_mac.data(),
                              request_mac.size(), key.key(), 0);
  if (rc != KNOT_EOK) return Failf("response TSIG does not verify: {}", knot_strerror(rc));
  return Ok();
}

bool IsNumericHost(const std::string& host) {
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
  if (!hp) return Failf("dial tcp {}: {}", addr, hp.error().message());
  if (IsNumericHost(hp->host)) return std::vector<std::string>{addr};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Failf("dial tcp {}: lookup {}: {}", addr, hp->host, why);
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
  if (out.empty()) return Failf("dial tcp {}: lookup {}: no address", addr, hp->host);
  return out;
}

}  // namespace

Result<dns::Message> RFC2136Group::exchange(const Context& ctx, std::vector<uint8_t> msg) const {
  std::unique_ptr<SigningKey> key;
  std::vector<uint8_t> request_mac;
  if (auth_.mode == authMode::tsig) {
    auto k = SigningKey::From(*auth_.tsig);
    if (!k) return std::unexpected(k.error());
    key = std::move(*k);
    size_t len = msg.size();
    msg.resize(len + kTSIGRoom);
    uint8_t digest[64];  // the longest MAC, HMAC-SHA512
    size_t digest_len = sizeof(digest);
    const int rc = knot_tsig_sign(msg.data(), &len, msg.size(), nullptr, 0, digest, &digest_len,
                                  key->key(), 0, 0);
    if (rc != KNOT_EOK) return Failf("signing message: {}", knot_strerror(rc));
    msg.resize(len);
    request_mac.assign(digest, digest + digest_len);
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
    return Failf("dial tcp {}: i/o timeout", targets->front());
  }
  Result<std::vector<uint8_t>> wire = Fail("no address");
  for (size_t i = 0; i < targets->size(); ++i) {
    const Duration left =
        std::chrono::duration_cast<Duration>(connect_deadline - Context::Clock::now());
    if (i > 0 && left <= Duration::zero()) break;
    wire = dns::ExchangeTCP(ctx, (*targets)[i], msg, i == 0 ? t : left, t);
    if (wire || ctx.Err() || !wire.error().message().starts_with("dial tcp ")) break;
  }
  if (!wire) return std::unexpected(wire.error());
  if (key) {
    if (auto st = verifyResponseTSIG(*wire, *key, request_mac); !st)
      return std::unexpected(st.error());
  }
  auto parsed = dns::ParseMessage(*wire);
  if (!parsed) return Failf("decoding response: {}", parsed.error().message());
  return parsed;
}

Result<std::vector<dns::DSRecord>> RFC2136Group::queryCurrentDS(const Context& ctx,
                                                                const std::string& zone) const {
  auto q = dns::BuildQuery(dns::RandomID(), zone, dns::kTypeDS, {false, false, false});
  if (!q) return std::unexpected(q.error());
  auto resp = exchange(ctx, std::move(*q));
  if (!resp) return std::unexpected(resp.error());
  return compare::ExtractRR<dns::DSRecord>(resp->Answer);
}

RFC2136Group::Delta RFC2136Group::filterDelta(const std::vector<dns::DSRecord>& current,
                                              const UpdateRequest& req) {
  compare::KeySet held;
  for (const auto& ds : current) held.insert(compare::KeyRecordFromDS(ds));
  Delta d;
  for (const auto& r : req.ToAdd) {
    if (!held.count(compare::NormKeyRecord(r))) d.add.push_back(r);
  }
  for (const auto& r : req.ToRemove) {
    if (held.count(compare::NormKeyRecord(r))) d.remove.push_back(r);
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
  const dns::SOARecord* soa = nullptr;
  for (const auto* section : {&resp->Answer, &resp->Authority}) {
    for (const auto& rr : *section) {
      if ((soa = std::get_if<dns::SOARecord>(&rr)) != nullptr) break;
    }
    if (soa != nullptr) break;
  }
  if (soa == nullptr) return Fail("no SOA found for " + name);
  const uint32_t ttl = ttl_ ? *ttl_ : soa->Minimum;
  log_.Debug("rfc2136: resolved authoritative parent zone via SOA",
             {{"zone", zone}, {"parent", soa->Hdr.Name}, {"ttl", ttl}});
  return Parent{soa->Hdr.Name, ttl};
}

namespace {

// Writes one DS record of the update section: the owner, type DS, the class
// (IN to add, NONE to delete one RR), the TTL and the RDATA with the digest's
// bytes.
Status keyRecordToDS(std::vector<uint8_t>& w, const KeyRecord& r, uint32_t ttl, uint16_t cls,
                     const std::string& owner) {
  auto digest = dns::HexDecode(ToUpper(r.Digest));
  if (!digest) return Fail("DS digest " + Quote(r.Digest) + " is not hexadecimal");
  if (auto st = PutName(w, owner); !st) return st;
  PutU16(w, dns::kTypeDS);
  PutU16(w, cls);
  PutU32(w, ttl);
  PutU16(w, static_cast<uint16_t>(4 + digest->size()));
  PutU16(w, r.Tag);
  w.push_back(r.Algorithm);
  w.push_back(r.DigestType);
  w.insert(w.end(), digest->begin(), digest->end());
  return Ok();
}

}  // namespace

Result<std::vector<uint8_t>> RFC2136Group::buildUpdate(const std::string& zone,
                                                       const Parent& parent, const Delta& d) {
  std::vector<uint8_t> w;
  PutU16(w, dns::RandomID());
  PutU16(w, static_cast<uint16_t>(kOpcodeUpdate << 11));
  PutU16(w, 1);  // zone
  PutU16(w, 0);  // prerequisites
  PutU16(w, static_cast<uint16_t>(d.add.size() + d.remove.size()));
  PutU16(w, 0);  // additional
  if (auto st = PutName(w, parent.name); !st) return std::unexpected(st.error());
  PutU16(w, dns::kTypeSOA);
  PutU16(w, dns::kClassIN);
  for (const auto& r : d.add) {
    if (auto st = keyRecordToDS(w, r, parent.ttl, dns::kClassIN, zone); !st)
      return std::unexpected(st.error());
  }
  for (const auto& r : d.remove) {
    if (auto st = keyRecordToDS(w, r, 0, kClassNone, zone); !st) return std::unexpected(st.error());
  }
  if (w.size() > 65535 - kTSIGRoom) return Fail("UPDATE message too large");
  return w;
}

Result<UpdateResult> RFC2136Group::Update(const Context& ctx, UpdateRequest req) {
  const std::string zone = Fqdn(req.Zone);
  auto current = queryCurrentDS(ctx, zone);
  if (!current)
    return WrapFail(fmt::format("{}: querying current DS for {}", kPluginName, zone),
                    current.error());
  const Delta d = filterDelta(*current, req);
  if (d.add.empty() && d.remove.empty()) {
    log_.Info("rfc2136: zone already up to date, skipping update", {{"zone", zone}});
    return UpdateResult{};
  }
  auto parent = resolveParentSOA(ctx, zone);
  if (!parent)
    return WrapFail(fmt::format("{}: resolving parent zone for {}", kPluginName, zone),
                    parent.error());
  log_.Info("rfc2136: updating DS records", {{"zone", zone},
                                             {"parent_zone", parent->name},
                                             {"to_add", d.add.size()},
                                             {"to_remove", d.remove.size()}});
  const std::string send_prefix = fmt::format("{}: sending UPDATE for {}", kPluginName, zone);
  auto msg = buildUpdate(zone, *parent, d);
  if (!msg) return WrapFail(send_prefix, msg.error());
  auto resp = exchange(ctx, std::move(*msg));
  if (!resp) return WrapFail(send_prefix, resp.error());
  if (resp->Rcode != 0) {
    return Failf("{}: UPDATE for {} rejected by server: {}", kPluginName, zone,
                 dns::RcodeName(resp->Rcode));
  }
  log_.Info("rfc2136: DS update successful", {{"zone", zone}});
  return UpdateResult{};
}

}  // namespace keyferry::plugin::rfc2136
