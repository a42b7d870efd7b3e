// The daemon's view of the live DNS: validated queries to the host's
// recursive resolvers, sent through an event loop's dns::Outbound, and the
// questions the strict checks and the confirmation put to a zone's and its
// parent's servers directly. Used on the loop's thread only.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "dns/dnssec.h"
#include "dns/outbound.h"
#include "dns/records.h"
#include "model/key_record.h"

namespace keyferry::resolver {

using dns::CDNSKEYRecord;
using dns::DSRecord;
using dns::RR;
using dns::ServerKeys;
using dns::SigningKey;

// What a zone's algorithm-0 records ask for (RFC 8078 section 4).
enum class RemovalRequest {
  kNone,     // no record has algorithm 0
  kRemove,   // every type published holds the sentinel alone, in its one
             // form: CDS 0 0 0 00, CDNSKEY 0 3 0 AA==
  kInvalid,  // a sentinel beside keys, in another form, or in one type while
             // the other lists keys: a fault of the signer, not a request
};

struct FetchResult {
  std::vector<model::KeyRecord> keys;  // the desired key set; empty with the sentinel
  bool sentinel = false;               // the zone asks for DNSSEC removal (RFC 8078)
  // With the sentinel: whether the records make a removal request.
  RemovalRequest removal = RemovalRequest::kNone;
  // The newest inception of the signatures over the CDS and CDNSKEY sets,
  // seconds since the epoch (dns::NewestInception); none when unknown.
  std::optional<int64_t> inception{};
};

// What the resolvers serve at a bootstrap signal name (RFC 9615).
struct Signal {
  enum Trust {
    kSecure,    // every answer validated (AD)
    kInsecure,  // some answer came without AD: the signaling zone is unsigned
    kBogus,     // the resolvers answered SERVFAIL: the signatures do not validate
  };
  Trust trust = kSecure;
  std::vector<DSRecord> CDS;  // type CDS, at the name, TTL zero
  std::vector<CDNSKEYRecord> CDNSKEY;
};

// One address of one of a zone's nameservers.
struct Nameserver {
  std::string Name;     // as the NS record gives it, fully qualified, lower case
  std::string Address;  // numeric host:port

  // "NAME@ADDRESS", as log records name the server.
  std::string Label() const { return Name + "@" + Address; }
  bool operator==(const Nameserver&) const = default;
};

// A zone's parent zone and the addresses of its servers.
struct ParentServers {
  std::string Zone;  // fully qualified, as the walk up from the child named it
  std::vector<Nameserver> Servers;

  bool operator==(const ParentServers&) const = default;
};

// What a zone step asks of DNS on its loop; DNSClient implements it over
// the resolvers, tests fake it. Used on the loop's thread only.
class ZoneDNSClient {
 public:
  virtual ~ZoneDNSClient() = default;
  virtual asio::awaitable<Result<FetchResult>> FetchZoneKeys(const Context& ctx,
                                                             const std::string& zone) const = 0;
  virtual asio::awaitable<Result<std::vector<DSRecord>>> QueryDS(const Context& ctx,
                                                                 const std::string& zone) const = 0;
  // The keys that sign the zone's DNSKEY set (ZoneSigningKeys) in the
  // validated answer to its DNSKEY query, at the present wall-clock time.
  virtual asio::awaitable<Result<std::vector<SigningKey>>> ZoneSigningKeys(
      const Context& ctx, const std::string& zone) const = 0;
  // The addresses of the zone's nameservers: its NS set through the
  // resolvers (AD required), then the A and AAAA records of each name (AD not
  // required), each address once, by name then address. Stops once more than
  // limit addresses are known, giving limit + 1 of them. Fails with what
  // failed: "querying NS: ...", "NAME: querying A: ...", "NAME: no address",
  // "no NS records".
  virtual asio::awaitable<Result<std::vector<Nameserver>>> ZoneNameservers(const Context& ctx,
                                                                           const std::string& zone,
                                                                           size_t limit) const = 0;
  // Each nameserver asked directly over TCP, all at once, for the zone's
  // DNSKEY, CDS and CDNSKEY records (DO set, RD clear), and its answers
  // checked from the current DS set down (ValidateFromDS) at the present
  // wall-clock time; one result per server, in their order.
  virtual asio::awaitable<std::vector<Result<ServerKeys>>> AskNameservers(
      const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers,
      const std::vector<DSRecord>& current) const = 0;
  // The zone's parent: the first of its ancestors, from the name one label
  // up to the root, whose NS query through the resolvers (AD required)
  // answers with NS records; then its servers' addresses as ZoneNameservers
  // gives them (limit + 1 of them when there are more than limit). Fails
  // with what failed, after the name it failed for ("org.: querying NS:
  // ...", "org.: a0.nic.org.: no address"), or "the root has no parent".
  virtual asio::awaitable<Result<ParentServers>> ParentNameservers(const Context& ctx,
                                                                   const std::string& zone,
                                                                   size_t limit) const = 0;
  // Each server asked directly over TCP, all at once, for the zone's DS set
  // (DO set, RD clear): an authoritative NOERROR answer gives the DS records
  // at the zone's name in its answer section (none: an empty set); anything
  // else is that server's error ("rcode REFUSED", "answer is not
  // authoritative", the exchange's). One result per server, in their order.
  // Signatures are not checked.
  virtual asio::awaitable<std::vector<Result<std::vector<DSRecord>>>> AskDS(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const = 0;
  // Each of the parent's servers asked directly over TCP (RD clear) for the
  // zone's NS records: the delegation's NS set as that server serves it,
  // from a referral's authority section or an answer at the zone's name;
  // names fully qualified, lower case, sorted, each once. A server that
  // answers with another rcode or without NS records fails ("rcode
  // REFUSED", "no NS records for the zone"). One result per server, in
  // their order.
  virtual asio::awaitable<std::vector<Result<std::vector<std::string>>>> AskDelegation(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const = 0;
  // The addresses of the named hosts, as ZoneNameservers gives them for the
  // names of an NS set.
  virtual asio::awaitable<Result<std::vector<Nameserver>>> HostAddresses(
      const Context& ctx, const std::vector<std::string>& names, size_t limit) const = 0;
  // Each server asked directly over TCP, all at once, for the zone's
  // DNSKEY, CDS and CDNSKEY records (DO set, RD clear); the responses as
  // received, unchecked. One result per server, in their order.
  virtual asio::awaitable<std::vector<Result<dns::ServerResponses>>> AskApex(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const = 0;
  // The CDS and CDNSKEY records the resolvers give at the name, both asked
  // at once. NOERROR and NXDOMAIN are answers (no records for NXDOMAIN);
  // a SERVFAIL from every resolver makes the signal bogus; any other
  // failure of every resolver is the error.
  virtual asio::awaitable<Result<Signal>> QuerySignal(const Context& ctx,
                                                      const std::string& name) const = 0;
  // Ends every query under way with "context canceled"; they complete when
  // the loop next runs.
  virtual void CancelAll() = 0;
};

// The resolvers (the Outbound's servers) tried in order with timeout each,
// only NOERROR with AD accepted, the last server's error otherwise: "SERVER:
// rcode NAME", "SERVER: AD flag not set", or the exchange's error. The
// arguments of a call are used until it completes: co_await it at once.
class DNSClient final : public ZoneDNSClient {
 public:
  // The Outbound must outlive the client.
  DNSClient(dns::Outbound& outbound, Duration timeout) : outbound_(outbound), timeout_(timeout) {}

  Duration timeout() const { return timeout_; }
  const std::vector<std::string>& servers() const { return outbound_.servers(); }

  // The DS records the zone's parent serves: the current DS set.
  asio::awaitable<Result<std::vector<DSRecord>>> QueryDS(const Context& ctx,
                                                         const std::string& zone) const override;
  // The desired key set from the zone's CDNSKEY and CDS records, both asked
  // at once; a failed CDNSKEY query is reported before a failed CDS query.
  asio::awaitable<Result<FetchResult>> FetchZoneKeys(const Context& ctx,
                                                     const std::string& zone) const override;
  asio::awaitable<Result<std::vector<SigningKey>>> ZoneSigningKeys(
      const Context& ctx, const std::string& zone) const override;
  asio::awaitable<Result<std::vector<Nameserver>>> ZoneNameservers(const Context& ctx,
                                                                   const std::string& zone,
                                                                   size_t limit) const override;
  asio::awaitable<std::vector<Result<ServerKeys>>> AskNameservers(
      const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers,
      const std::vector<DSRecord>& current) const override;
  asio::awaitable<Result<ParentServers>> ParentNameservers(const Context& ctx,
                                                           const std::string& zone,
                                                           size_t limit) const override;
  asio::awaitable<std::vector<Result<std::vector<DSRecord>>>> AskDS(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const override;
  asio::awaitable<std::vector<Result<std::vector<std::string>>>> AskDelegation(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const override;
  asio::awaitable<Result<std::vector<Nameserver>>> HostAddresses(
      const Context& ctx, const std::vector<std::string>& names, size_t limit) const override;
  asio::awaitable<std::vector<Result<dns::ServerResponses>>> AskApex(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const override;
  asio::awaitable<Result<Signal>> QuerySignal(const Context& ctx,
                                              const std::string& name) const override;
  void CancelAll() override { outbound_.CancelAll(); }

  // The port of the nameservers of zones and parents (53); tests serve them
  // elsewhere.
  void set_nameserver_port(uint16_t port) { nameserver_port_ = port; }

  // The whole answer section of the first acceptable response: NOERROR and,
  // when ad_required, AD set. Otherwise the error of the last server tried.
  asio::awaitable<Result<std::vector<RR>>> queryInternal(const Context& ctx, std::string_view name,
                                                         uint16_t type, bool ad_required) const;
  // The same, giving the accepted response as received.
  asio::awaitable<Result<std::vector<uint8_t>>> queryRaw(const Context& ctx, std::string_view name,
                                                         uint16_t type, bool ad_required) const;
  // queryInternal with AD required, keeping the records of the type as T.
  template <class T>
  asio::awaitable<Result<std::vector<T>>> queryTypedAD(const Context& ctx, std::string_view name,
                                                       uint16_t type) const;

 private:
  struct Accepted {
    std::vector<uint8_t> raw;
    std::vector<RR> answer;
  };
  asio::awaitable<Result<Accepted>> queryAccepted(const Context& ctx, std::string_view name,
                                                  uint16_t type, bool ad_required) const;
  // Two queries of one name, as two queryAccepted would make them, but sent
  // together to each server in turn and waited for in this one coroutine:
  // each goes on to the next server until an answer to it is accepted.
  asio::awaitable<std::array<Result<std::vector<RR>>, 2>> queryBoth(const Context& ctx,
                                                                    std::string_view name,
                                                                    std::array<uint16_t, 2> types,
                                                                    bool ad_required) const;

  // The NS names of the zone, lower case, sorted, each once; none when the
  // answer has no NS records.
  asio::awaitable<Result<std::vector<std::string>>> nsNames(const Context& ctx,
                                                            const std::string& fqdn) const;
  // The addresses of the names, as ZoneNameservers gives them.
  asio::awaitable<Result<std::vector<Nameserver>>> addressesOfAll(
      const Context& ctx, const std::vector<std::string>& names, size_t limit) const;
  // The addresses of one nameserver name, appended to out unless there.
  asio::awaitable<Status> addressesOf(const Context& ctx, const std::string& name,
                                      std::vector<Nameserver>& out) const;
  // The queries of the types for fqdn (RD clear, DO as asked) to one
  // server over one TCP connection; the responses in their order.
  asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> askTCP(
      const Context& ctx, const Nameserver& server, const std::string& fqdn,
      const std::vector<uint16_t>& types, bool dnssec_ok) const;
  // One server's apex responses, as received.
  asio::awaitable<Result<dns::ServerResponses>> askApexOne(const Context& ctx,
                                                           const std::string& zone,
                                                           const Nameserver& server) const;
  // One server's delegation NS set.
  asio::awaitable<Result<std::vector<std::string>>> askDelegationOne(
      const Context& ctx, const std::string& zone, const Nameserver& server) const;
  // The resolvers' answer of one type at a signal name: its records at the
  // name and whether it validated; kBogus when every resolver said SERVFAIL.
  struct SignalAnswer {
    Signal::Trust trust = Signal::kSecure;
    std::vector<RR> answer;
  };
  asio::awaitable<Result<SignalAnswer>> querySignalType(const Context& ctx, const std::string& name,
                                                        uint16_t type) const;
  // One server's answers, checked.
  asio::awaitable<Result<ServerKeys>> askOne(const Context& ctx, const std::string& zone,
                                             const Nameserver& server,
                                             const std::vector<DSRecord>& current) const;
  // One server's DS set.
  asio::awaitable<Result<std::vector<DSRecord>>> askDSOne(const Context& ctx,
                                                          const std::string& zone,
                                                          const Nameserver& server) const;

  dns::Outbound& outbound_;
  Duration timeout_;
  uint16_t nameserver_port_ = 53;
};

// A loop's resolver client with its own Outbound over the servers (numeric
// host:port, tried in order). limit and observer, when given, outlive the
// client; the observer hears of every exchange the Outbound ends. Built
// before the loop runs or on its thread; destroyed on its thread or after it
// stopped.
std::unique_ptr<ZoneDNSClient> NewLoopDNS(asio::io_context& io, std::vector<std::string> servers,
                                          Duration timeout, dns::InflightLimit* limit,
                                          dns::ExchangeObserver* observer);

// The query for the name, made fully qualified, and the type, under the ID.
// Fails for a name that is not a domain name, then when there is no server
// to ask ("no DNS servers configured for NAME TYPE").
Result<std::vector<uint8_t>> prepareQuery(uint16_t id, std::string_view name, uint16_t type,
                                          size_t servers);
// The answer section of the server's raw response when it is acceptable: it
// decodes, its rcode is NOERROR and, when ad_required, AD is set. Otherwise
// the error that names the server ("SERVER: rcode NAME", "SERVER: AD flag
// not set"). DNSClient judges every response by it.
Result<std::vector<RR>> acceptAnswer(const std::string& server, std::span<const uint8_t> raw,
                                     bool ad_required);

// The resolver addresses of a resolv.conf file in dialable form, in file
// order: the second field of every line whose first field is "nameserver",
// with the port. A line that does not fit in 64 KiB with its line end, or a
// read error, ends the reading there without an error. Fails with
// "reading <path>: open <path>: <reason>" when the file cannot be opened.
Result<std::vector<std::string>> ReadResolvConf(const std::string& path, uint16_t port = 53);

// The host part of each server (numeric host:port) that is not on this
// host (dns::IsLoopbackServer), each once, in order: the resolvers whose AD
// bit reaches the daemon over a network.
std::vector<std::string> OffHostResolvers(const std::vector<std::string>& servers);

}  // namespace keyferry::resolver
