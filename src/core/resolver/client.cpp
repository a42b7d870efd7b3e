/*
 * Asks DNS questions in two ways: through the configured servers, tried in order until one gives
 * an acceptable answer, and straight to the nameservers of a zone or its parent over TCP. The
 * first way finds names, addresses, DS and key records; the second asks all the given nameservers
 * at once and returns one result per server, in the order given. A failure is carried as a Result,
 * so one server's error leaves the others' answers in place. The coroutines take most arguments by
 * reference, so a caller must keep them alive until the awaitable has finished. LoopDNS joins the
 * transport and the client into one object behind the ZoneDNSClient interface.
 */
#include "core/resolver/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <tuple>

#include "base/text.h"
#include "core/resolver/desired_keys.h"
#include "dns/mnemonics.h"
#include "dns/name.h"
#include "dns/wire.h"

namespace keyferry::resolver {

using namespace dns;  // NOLINT(google-build-using-namespace): the DNS library's names throughout

// Builds the query before looking at the server count, so a bad name is reported as such even when
// no server is configured.
Result<std::vector<uint8_t>> prepareQuery(uint16_t id, std::string_view name, uint16_t type,
                                          size_t servers) {
  const std::string fqdn = Qualify(name);
  auto query = BuildQuery(id, fqdn, type);
  if (!query) return std::unexpected(query.error());
  // The callers rely on this check: past it their server loops run at least once, so they have an
  // error to return when no server gave an answer.
  if (servers == 0) {
    return Failf(ErrorKind::kFailedPrecondition, "no DNS servers configured for {} {}", fqdn,
                 TypeName(type));
  }
  return query;
}

// Decides whether one server's reply counts. NOERROR without records passes as an empty vector,
// while NXDOMAIN is an error like other non-zero rcodes. The rcode is looked at before the AD
// flag, so a SERVFAIL is reported under its own name and not as a missing flag.
Result<std::vector<RR>> acceptAnswer(const std::string& server, std::span<const uint8_t> raw,
                                     bool ad_required) {
  auto msg = ParseMessage(raw);
  if (!msg) return WrapFail(server, msg.error());
  if (msg->Rcode != 0) {
    return Fail(fmt::format("{}: rcode {}", server, RcodeName(msg->Rcode)), RcodeKind(msg->Rcode));
  }
  if (ad_required && !msg->AD) {
    return Fail(fmt::format("{}: AD flag not set", server), ErrorKind::kFailedPrecondition);
  }
  return std::move(msg->Answer);
}

// A rejected answer moves on to the next server just as a failed exchange does. If the first
// server times out, the second answers without a required AD flag and the third is accepted, the
// third's answer is returned and the two errors are dropped.
asio::awaitable<Result<DNSClient::Accepted>> DNSClient::queryAccepted(const Context& ctx,
                                                                      std::string_view name,
                                                                      uint16_t type,
                                                                      bool ad_required) const {
  // The Outbound puts an ID of its own in.
  auto query = prepareQuery(0, name, type, servers().size());
  if (!query) co_return std::unexpected(query.error());
  std::optional<Error> last;
  for (size_t i = 0; i < servers().size(); ++i) {
    auto raw = co_await outbound_.Exchange(ctx, i, *query, timeout_);
    if (!raw) {
      last = raw.error();
      continue;
    }
    auto answer = acceptAnswer(servers()[i], *raw, ad_required);
    // Keeps the message bytes next to the parsed records, because queryRaw passes on the one and
    // queryInternal the other.
    if (answer) co_return Accepted{std::move(*raw), std::move(*answer)};
    last = answer.error();
  }
  // `last` is set here: there is at least one server, and each pass that does not return stores
  // its error. Only the last server's error is reported.
  co_return std::unexpected(*last);
}

// Sends both questions to a server together, but each advances on its own: one that is accepted is
// not asked again, while the other goes on to the next server.
asio::awaitable<std::array<Result<std::vector<RR>>, 2>> DNSClient::queryBoth(
    const Context& ctx, std::string_view name, std::array<uint16_t, 2> types,
    bool ad_required) const {
  std::array<Result<std::vector<RR>>, 2> out;
  std::array<Result<std::vector<uint8_t>>, 2> queries;
  std::array<std::optional<Error>, 2> last;
  std::array<bool, 2> done{};
  for (size_t q = 0; q < 2; ++q) {
    queries[q] = prepareQuery(0, name, types[q], servers().size());
    if (!queries[q]) {
      // A query that cannot be prepared is finished with its own error. With no servers this
      // closes both, so the final loop never reads an empty `last`.
      out[q] = std::unexpected(queries[q].error());
      done[q] = true;
    }
  }
  for (size_t i = 0; i < servers().size() && !(done[0] && done[1]); ++i) {
    // The queries still without an accepted answer, in their order.
    std::array<std::span<const uint8_t>, 2> asked;
    // Maps a slot of this round back to its query. If the first was accepted by server 0 and the
    // second was not, the round for server 1 has k = 1 and which[0] = 1, so the reply in slot 0 is
    // stored for query 1.
    std::array<size_t, 2> which{};
    size_t k = 0;
    for (size_t q = 0; q < 2; ++q) {
      if (done[q]) continue;
      asked[k] = *queries[q];
      which[k++] = q;
    }
    std::array<Result<std::vector<uint8_t>>, 2> raw;
    // Only the first k slots are handed over; the unused slot of a one-query round is neither sent
    // nor read.
    co_await outbound_.ExchangeTogether(ctx, i, std::span(asked).first(k), timeout_,
                                        std::span(raw).first(k));
    for (size_t j = 0; j < k; ++j) {
      const size_t q = which[j];
      if (!raw[j]) {
        last[q] = raw[j].error();
        continue;
      }
      auto answer = acceptAnswer(servers()[i], *raw[j], ad_required);
      if (answer) {
        out[q] = std::move(*answer);
        done[q] = true;
      } else {
        last[q] = answer.error();
      }
    }
  }
  for (size_t q = 0; q < 2; ++q) {
    // Reached only by a query that was asked in every round and failed each time, so its `last` is
    // set.
    if (!done[q]) out[q] = std::unexpected(*last[q]);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<RR>>> DNSClient::queryInternal(const Context& ctx,
                                                                  std::string_view name,
                                                                  uint16_t type,
                                                                  bool ad_required) const {
  auto accepted = co_await queryAccepted(ctx, name, type, ad_required);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return std::move(accepted->answer);
}

asio::awaitable<Result<std::vector<uint8_t>>> DNSClient::queryRaw(const Context& ctx,
                                                                  std::string_view name,
                                                                  uint16_t type,
                                                                  bool ad_required) const {
  auto accepted = co_await queryAccepted(ctx, name, type, ad_required);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return std::move(accepted->raw);
}

asio::awaitable<Result<std::vector<SigningKey>>> DNSClient::ZoneSigningKeys(
    const Context& ctx, const std::string& zone) const {
  // The raw message is needed because the function below takes the whole answer as bytes, not the
  // parsed records.
  auto raw = co_await queryRaw(ctx, zone, kTypeDNSKEY, true);
  if (!raw) co_return WrapFail("querying DNSKEY", raw.error());
  // The `dns::` is required: inside this method the plain name finds the member function, which
  // hides the library's.
  co_return dns::ZoneSigningKeys(*raw, zone, static_cast<uint32_t>(::time(nullptr)));
}

namespace {

constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// The addresses of the type's records among the answer, numeric.
std::vector<std::string> addressTexts(const std::vector<RR>& answer, uint16_t type) {
  std::vector<std::string> out;
  for (const auto& r : ExtractRR<GenericRecord>(answer, type)) {
    // Large enough for the longest IPv6 text with its NUL, and so for IPv4 too.
    char text[INET6_ADDRSTRLEN];
    const int family = type == kTypeA ? AF_INET : AF_INET6;
    const size_t size = type == kTypeA ? 4 : 16;
    // inet_ntop reads a fixed number of bytes for the family, so the size has to be checked first.
    // A record of the wrong length is skipped and does not fail the lookup.
    if (r.Rdata.size() != size ||
        ::inet_ntop(family, r.Rdata.data(), text, sizeof(text)) == nullptr)
      continue;
    out.emplace_back(text);
  }
  return out;
}

// The DS records at the zone's name in a server's answer, which must be an
// authoritative NOERROR; NODATA is an empty set.
Result<std::vector<DSRecord>> servedDS(std::span<const uint8_t> raw, const std::string& fqdn) {
  auto msg = ParseMessage(raw);
  if (!msg) return std::unexpected(msg.error());
  if (msg->Rcode != 0) {
    return Fail(fmt::format("rcode {}", RcodeName(msg->Rcode)), RcodeKind(msg->Rcode));
  }
  // Without this check a referral or a reply from a cache that holds no DS would read as a zone
  // without DS records.
  if (!msg->AA) return Fail("answer is not authoritative", ErrorKind::kFailedPrecondition);
  std::vector<DSRecord> out;
  for (auto& ds : ExtractRR<DSRecord>(msg->Answer, kTypeDS)) {
    // Both names are qualified and compared without regard to case, as DNS names are; a DS at
    // another name is left out.
    if (EqualFold(Qualify(ds.Hdr.Name), fqdn)) out.push_back(std::move(ds));
  }
  return out;
}

// One server's answer, by its place among the servers.
template <class T>
using AskOne = std::function<asio::awaitable<Result<T>>(size_t)>;

// Asks every server of out at once, the first being number first; each
// answer goes to its place.
template <class T>
asio::awaitable<void> askEach(const AskOne<T>& ask, size_t first, std::span<Result<T>> out) {
  using asio::experimental::awaitable_operators::operator&&;
  // Splits the range in halves because `&&` joins a number of awaitables fixed at compile time,
  // while the number of servers is known only at run time. Five servers become 2 and 3, then 1, 1,
  // 1 and 2, and all of them run at the same time. An error held in a Result does not cancel the
  // siblings; only an exception would.
  if (out.empty()) co_return;
  // This case ends the recursion: half of 1 is 0, so a single server would otherwise be passed on
  // unchanged for ever.
  if (out.size() == 1) {
    out[0] = co_await ask(first);
    co_return;
  }
  const size_t half = out.size() / 2;
  // The second half starts at first + half, which keeps each answer in the slot of the server it
  // came from.
  co_await (askEach(ask, first, out.first(half)) && askEach(ask, first + half, out.subspan(half)));
}

}  // namespace

// Requires the AD flag. An empty list means the name exists but has no NS records, and the callers
// treat that differently from an error.
asio::awaitable<Result<std::vector<std::string>>> DNSClient::nsNames(
    const Context& ctx, const std::string& fqdn) const {
  auto ns = co_await queryInternal(ctx, fqdn, kTypeNS, true);
  if (!ns) co_return WrapFail("querying NS", ns.error());
  std::vector<std::string> names;
  for (const auto& r : ExtractRR<GenericRecord>(*ns, kTypeNS)) {
    auto name = DecodeName(r.Rdata);
    // One name that cannot be decoded fails the whole lookup, so the caller does not get a list
    // that silently lacks a nameserver.
    if (!name) co_return WrapFail("querying NS", name.error());
    // Lower case has to come before the sort and unique below, which then drop names differing
    // only in case: `NS1.example.` and `ns1.example.` leave one entry.
    names.push_back(ToLower(*name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  co_return names;
}

// Gathers addresses name by name, in the order given, and stops once there are more than `limit`.
asio::awaitable<Result<std::vector<Nameserver>>> DNSClient::addressesOfAll(
    const Context& ctx, const std::vector<std::string>& names, size_t limit) const {
  std::vector<Nameserver> out;
  for (const auto& name : names) {
    // A name that fails, or has no address at all, fails the whole call, even if earlier names
    // gave addresses.
    if (auto st = co_await addressesOf(ctx, name, out); !st) co_return std::unexpected(st.error());
    if (out.size() > limit) {
      // One entry over the limit is kept to show that it was exceeded. With a limit of 10, nine
      // addresses so far and three more from the next name, the list goes to 12 and is cut to 11;
      // a result of exactly 10 is complete.
      out.resize(limit + 1);
      break;
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Nameserver>>> DNSClient::ZoneNameservers(const Context& ctx,
                                                                            const std::string& zone,
                                                                            size_t limit) const {
  auto names = co_await nsNames(ctx, Qualify(zone));
  if (!names) co_return std::unexpected(names.error());
  // Here a name without NS records is an error, because the caller named it as a zone;
  // ParentNameservers takes the same answer as a reason to go further up.
  if (names->empty()) co_return Fail("no NS records", ErrorKind::kFailedPrecondition);
  co_return co_await addressesOfAll(ctx, *names, limit);
}

asio::awaitable<Result<ParentServers>> DNSClient::ParentNameservers(const Context& ctx,
                                                                    const std::string& zone,
                                                                    size_t limit) const {
  std::optional<std::string> name = ParentName(zone);
  if (!name) co_return Fail("the root has no parent", ErrorKind::kInvalidArgument);
  // A name between the zone and its parent (an empty non-terminal, a name
  // inside the parent zone) answers NS with no records.
  for (; name; name = ParentName(*name)) {
    auto names = co_await nsNames(ctx, *name);
    // A failed lookup ends the climb. Going on would name a higher zone as the parent although
    // this name might be the zone cut.
    if (!names) co_return WrapFail(*name, names.error());
    // Goes on to the next name up. For `a.b.example.` where `b.example.` has no NS records,
    // `example.` is asked next and is returned as the parent if it has some.
    if (names->empty()) continue;
    auto servers = co_await addressesOfAll(ctx, *names, limit);
    if (!servers) co_return WrapFail(*name, servers.error());
    co_return ParentServers{*name, std::move(*servers)};
  }
  co_return Fail("no NS records up to the root", ErrorKind::kFailedPrecondition);
}

// Appends to `out`, which holds the addresses of the earlier names, so duplicates are found across
// names as well.
asio::awaitable<Status> DNSClient::addressesOf(const Context& ctx, const std::string& name,
                                               std::vector<Nameserver>& out) const {
  using asio::experimental::awaitable_operators::operator&&;
  // Asks for both families at once and accepts answers without the AD flag. Both lookups have to
  // succeed, but one of them may be empty: a host with only IPv4 is fine.
  auto [a, aaaa] = co_await (queryInternal(ctx, name, kTypeA, false) &&
                             queryInternal(ctx, name, kTypeAAAA, false));
  if (!a) co_return WrapFail(name + ": querying A", a.error());
  if (!aaaa) co_return WrapFail(name + ": querying AAAA", aaaa.error());
  auto hosts = addressTexts(*a, kTypeA);
  auto v6 = addressTexts(*aaaa, kTypeAAAA);
  // Each family is sorted by itself and IPv6 is put after IPv4, so the result does not change when
  // a server rotates its records.
  std::sort(hosts.begin(), hosts.end());
  std::sort(v6.begin(), v6.end());
  hosts.insert(hosts.end(), v6.begin(), v6.end());
  if (hosts.empty()) co_return Fail(name + ": no address", ErrorKind::kFailedPrecondition);
  for (const auto& host : hosts) {
    Nameserver ns{name, JoinHostPort(host, nameserver_port_)};
    // Two nameserver names that share an address give one entry, under the name that came first,
    // so that address is not asked twice.
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&](const Nameserver& n) { return n.Address == ns.Address; });
    if (!known) out.push_back(std::move(ns));
  }
  co_return Ok();
}

// Sends one query per type to a single server. The callers pick the answers by position, so the
// queries must keep the order of `types`.
asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> DNSClient::askTCP(
    const Context& ctx, const Nameserver& server, const std::string& fqdn,
    const std::vector<uint16_t>& types, bool dnssec_ok) const {
  // Recursion is off because the server is asked for what it holds itself, not for what it could
  // look up elsewhere. With `dnssec_ok` it includes the signatures.
  const QueryOptions opts{.recursion_desired = false, .edns = true, .dnssec_ok = dnssec_ok};
  std::vector<std::vector<uint8_t>> queries;
  for (const uint16_t type : types) {
    auto q = BuildQuery(0, fqdn, type, opts);
    if (!q) co_return std::unexpected(q.error());
    queries.push_back(std::move(*q));
  }
  co_return co_await outbound_.ExchangeTCP(ctx, server.Address, std::move(queries), timeout_);
}

asio::awaitable<Result<dns::ServerResponses>> DNSClient::askApexOne(
    const Context& ctx, const std::string& zone, const Nameserver& server) const {
  // The order is tied to the return below: answers 0, 1 and 2 become the DNSKEY, CDS and CDNSKEY
  // responses. A change to one needs the same change to the other.
  const std::vector<uint16_t> types = {kTypeDNSKEY, kTypeCDS, kTypeCDNSKEY};
  auto answers = co_await askTCP(ctx, server, Qualify(zone), types, true);
  if (!answers) co_return std::unexpected(answers.error());
  auto& r = *answers;
  co_return dns::ServerResponses{std::move(r[0]), std::move(r[1]), std::move(r[2])};
}

asio::awaitable<Result<ServerKeys>> DNSClient::askOne(const Context& ctx, const std::string& zone,
                                                      const Nameserver& server,
                                                      const std::vector<DSRecord>& current) const {
  auto responses = co_await askApexOne(ctx, zone, server);
  if (!responses) co_return std::unexpected(responses.error());
  // These answers come straight from a nameserver, with no resolver's AD flag to go by, so they
  // are checked against the zone's current DS set and the present time.
  co_return ValidateFromDS(*responses, zone, current, static_cast<uint32_t>(::time(nullptr)));
}

asio::awaitable<std::vector<Result<ServerKeys>>> DNSClient::AskNameservers(
    const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers,
    const std::vector<DSRecord>& current) const {
  // Sized before the questions start and not resized while they run, since the coroutines write
  // through spans into this vector.
  std::vector<Result<ServerKeys>> out(servers.size());
  // The lambda only hands on the awaitable of askOne. It captures by reference, which holds
  // because this frame stays suspended until every question has finished.
  const AskOne<ServerKeys> ask = [&](size_t i) { return askOne(ctx, zone, servers[i], current); };
  // The type is spelled out because the compiler cannot deduce it from a vector where a span is
  // expected.
  co_await askEach<ServerKeys>(ask, 0, out);
  co_return out;
}

asio::awaitable<Result<std::vector<DSRecord>>> DNSClient::askDSOne(const Context& ctx,
                                                                   const std::string& zone,
                                                                   const Nameserver& server) const {
  const std::string fqdn = Qualify(zone);
  const std::vector<uint16_t> types = {kTypeDS};
  auto answers = co_await askTCP(ctx, server, fqdn, types, true);
  if (!answers) co_return std::unexpected(answers.error());
  // One type was asked for, so the first answer is the only one. Its rcode, AA flag and owner
  // names are checked in servedDS.
  co_return servedDS(answers->front(), fqdn);
}

asio::awaitable<std::vector<Result<std::vector<DSRecord>>>> DNSClient::AskDS(
    const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers) const {
  // Entry i belongs to servers[i], whether it holds a DS set, an empty set or an error.
  std::vector<Result<std::vector<DSRecord>>> out(servers.size());
  const AskOne<std::vector<DSRecord>> ask = [&](size_t i) {
    return askDSOne(ctx, zone, servers[i]);
  };
  co_await askEach<std::vector<DSRecord>>(ask, 0, out);
  co_return out;
}

// The template's body is in this source file, so code elsewhere can use only the record types
// instantiated below; a further type needs its own line there.
template <class T>
asio::awaitable<Result<std::vector<T>>> DNSClient::queryTypedAD(const Context& ctx,
                                                                std::string_view name,
                                                                uint16_t type) const {
  auto answer = co_await queryInternal(ctx, name, type, true);
  if (!answer) co_return std::unexpected(answer.error());
  co_return ExtractRR<T>(*answer, type);
}

template asio::awaitable<Result<std::vector<DSRecord>>> DNSClient::queryTypedAD<DSRecord>(
    const Context&, std::string_view, uint16_t) const;
template asio::awaitable<Result<std::vector<CDNSKEYRecord>>> DNSClient::queryTypedAD<CDNSKEYRecord>(
    const Context&, std::string_view, uint16_t) const;

// An empty result means that a server answered NOERROR with the AD flag and no DS. A name that
// does not exist comes back as an error.
asio::awaitable<Result<std::vector<DSRecord>>> DNSClient::QueryDS(const Context& ctx,
                                                                  const std::string& zone) const {
  co_return co_await queryTypedAD<DSRecord>(ctx, zone, kTypeDS);
}

asio::awaitable<Result<FetchResult>> DNSClient::FetchZoneKeys(const Context& ctx,
                                                              const std::string& zone) const {
  // Both queries are made, even when one fails; the order of the errors is
  // desiredKeySet's, not the order of the answers.
  auto [cdnskey, cds] = co_await queryBoth(ctx, zone, {kTypeCDNSKEY, kTypeCDS}, true);
  // Turns an answer into typed records and carries an error through unchanged, so that
  // desiredKeySet sees both outcomes and can choose which error to report.
  const auto typed = []<class T>(const Result<std::vector<RR>>& answer,
                                 uint16_t type) -> Result<std::vector<T>> {
    if (!answer) return std::unexpected(answer.error());
    return ExtractRR<T>(*answer, type);
  };
  // The record type appears in none of the arguments, so it has to be given explicitly in the
  // call.
  const auto cdnskey_records = typed.template operator()<CDNSKEYRecord>(cdnskey, kTypeCDNSKEY);
  const auto cds_records = typed.template operator()<DSRecord>(cds, kTypeCDS);
  auto out = desiredKeySet(zone, cdnskey_records, cds_records);
  if (!out) co_return out;
  const int64_t now = ::time(nullptr);
  // Dereferencing both answers relies on desiredKeySet having failed above whenever either of them
  // did.
  for (const auto& [answer, type] : {std::pair{&*cdnskey, kTypeCDNSKEY}, {&*cds, kTypeCDS}}) {
    const auto at = NewestInception(*answer, zone, type, now);
    // Keeps the newest inception of the two sets: 1000 from CDNSKEY and 1500 from CDS give 1500. A
    // set without one leaves the other's value standing.
    if (at && (!out->inception || *at > *out->inception)) out->inception = at;
  }
  co_return out;
}

namespace {

// The NS names at the zone's name among the records, lower case.
Result<std::vector<std::string>> nsNamesAt(const std::vector<RR>& records,
                                           const std::string& fqdn) {
  std::vector<std::string> names;
  for (const auto& r : ExtractRR<GenericRecord>(records, kTypeNS)) {
    // A message section can hold NS records of another zone, such as the parent's own, and those
    // must not pass for this zone's delegation.
    if (!EqualFold(Qualify(r.Hdr.Name), fqdn)) continue;
    auto name = DecodeName(r.Rdata);
    if (!name) return std::unexpected(name.error());
    // Names are qualified and put in lower case, then sorted, so lists from different servers can
    // be compared as they are.
    names.push_back(ToLower(Qualify(*name)));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> DNSClient::askDelegationOne(
    const Context& ctx, const std::string& zone, const Nameserver& server) const {
  const std::string fqdn = Qualify(zone);
  const std::vector<uint16_t> types = {kTypeNS};
  // Only the names are read from this answer, so no signatures are asked for. The AA flag is not
  // checked either, because a referral does not carry it.
  auto answers = co_await askTCP(ctx, server, fqdn, types, false);
  if (!answers) co_return std::unexpected(answers.error());
  auto msg = ParseMessage(answers->front());
  if (!msg) co_return std::unexpected(msg.error());
  if (msg->Rcode != 0) {
    co_return Fail(fmt::format("rcode {}", RcodeName(msg->Rcode)), RcodeKind(msg->Rcode));
  }
  // A referral holds the delegation in its authority section; a server of
  // both zones may answer from the child's apex instead.
  auto names = nsNamesAt(msg->Authority, fqdn);
  // The answer section is used only when the authority section was read and held none of the
  // zone's NS records; a name that failed to decode there stays an error.
  if (names && names->empty()) names = nsNamesAt(msg->Answer, fqdn);
  if (!names) co_return std::unexpected(names.error());
  // An empty delegation is reported as an error, so a list that is returned holds at least one
  // name.
  if (names->empty()) co_return Fail("no NS records for the zone", ErrorKind::kFailedPrecondition);
  co_return names;
}

asio::awaitable<std::vector<Result<std::vector<std::string>>>> DNSClient::AskDelegation(
    const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers) const {
  std::vector<Result<std::vector<std::string>>> out(servers.size());
  const AskOne<std::vector<std::string>> ask = [&](size_t i) {
    return askDelegationOne(ctx, zone, servers[i]);
  };
  co_await askEach<std::vector<std::string>>(ask, 0, out);
  co_return out;
}

asio::awaitable<Result<std::vector<Nameserver>>> DNSClient::HostAddresses(
    const Context& ctx, const std::vector<std::string>& names, size_t limit) const {
  // The same limit rule holds here: limit + 1 entries mean that there were more than the limit.
  co_return co_await addressesOfAll(ctx, names, limit);
}

asio::awaitable<std::vector<Result<dns::ServerResponses>>> DNSClient::AskApex(
    const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers) const {
  // Holds the unvalidated messages, one entry per server. AskNameservers sends the same questions
  // but validates each server's answers.
  std::vector<Result<dns::ServerResponses>> out(servers.size());
  const AskOne<dns::ServerResponses> ask = [&](size_t i) {
    return askApexOne(ctx, zone, servers[i]);
  };
  co_await askEach<dns::ServerResponses>(ask, 0, out);
  co_return out;
}

// Unlike acceptAnswer, this takes a missing AD flag as a level of trust and NXDOMAIN as a valid
// answer, because the absence of a signal is a result too. Other rcodes move on to the next
// server.
asio::awaitable<Result<DNSClient::SignalAnswer>> DNSClient::querySignalType(const Context& ctx,
                                                                            const std::string& name,
                                                                            uint16_t type) const {
  auto query = prepareQuery(0, name, type, servers().size());
  if (!query) co_return std::unexpected(query.error());
  std::optional<Error> last;
  bool servfail = false;
  for (size_t i = 0; i < servers().size(); ++i) {
    auto raw = co_await outbound_.Exchange(ctx, i, *query, timeout_);
    if (!raw) {
      last = raw.error();
      continue;
    }
    auto msg = ParseMessage(*raw);
    if (!msg) {
      last = WrapFail(servers()[i], msg.error()).error();
      continue;
    }
    if (msg->Rcode == kRcodeNoError || msg->Rcode == kRcodeNXDomain) {
      SignalAnswer out{msg->AD ? Signal::kSecure : Signal::kInsecure, {}};
      // Under NXDOMAIN the answer stays empty, even if the message carried records such as a CNAME
      // leading to the missing name.
      if (msg->Rcode == kRcodeNoError) out.answer = std::move(msg->Answer);
      co_return out;
    }
    // A validating resolver answers SERVFAIL when validation fails, but also for other trouble, so
    // the next servers are still asked before a verdict.
    if (msg->Rcode == kRcodeServFail) servfail = true;
    last = Fail(fmt::format("{}: rcode {}", servers()[i], RcodeName(msg->Rcode)),
                RcodeKind(msg->Rcode))
               .error();
  }
  // Reached when no server gave a usable answer. One SERVFAIL among the failures is enough:
  // SERVFAIL from server 0 and a timeout from server 1 give kBogus, while a NOERROR from server 1
  // would have been returned above.
  if (servfail) co_return SignalAnswer{Signal::kBogus, {}};
  co_return std::unexpected(*last);
}

asio::awaitable<Result<Signal>> DNSClient::QuerySignal(const Context& ctx,
                                                       const std::string& name) const {
  using asio::experimental::awaitable_operators::operator&&;
  auto [cds, cdnskey] =
      co_await (querySignalType(ctx, name, kTypeCDS) && querySignalType(ctx, name, kTypeCDNSKEY));
  if (!cds) co_return WrapFail("querying CDS", cds.error());
  if (!cdnskey) co_return WrapFail("querying CDNSKEY", cdnskey.error());
  Signal out;
  // One trust value stands for both types. std::max picks the higher enumerator, so the outcome
  // depends on the order in which the trust values are declared.
  out.trust = std::max(cds->trust, cdnskey->trust);
  const std::string fqdn = Qualify(name);
  for (auto& r : ExtractRR<DSRecord>(cds->answer, kTypeCDS)) {
    // Drops records that belong to another name, such as the target of a CNAME the resolver
    // followed.
    if (!EqualFold(Qualify(r.Hdr.Name), fqdn)) continue;
    // Replaces the whole header, so the spelling of the name and the other header fields of the
    // reply do not make equal records look different.
    r.Hdr = {.Name = fqdn, .Type = kTypeCDS};
    out.CDS.push_back(std::move(r));
  }
  for (auto& r : ExtractRR<CDNSKEYRecord>(cdnskey->answer, kTypeCDNSKEY)) {
    if (!EqualFold(Qualify(r.Hdr.Name), fqdn)) continue;
    r.Hdr = {.Name = fqdn, .Type = kTypeCDNSKEY};
    out.CDNSKEY.push_back(std::move(r));
  }
  co_return out;
}

namespace {

// Owns the transport and the client that uses it. The query methods return the client's awaitable
// directly and are no coroutines themselves, so their reference arguments must outlive the
// returned awaitable, and so must this object.
class LoopDNS final : public ZoneDNSClient {
 public:
  LoopDNS(asio::io_context& io, std::vector<std::string> servers, Duration timeout,
          InflightLimit* limit, ExchangeObserver* observer)
      : outbound_(io, std::move(servers), kDefaultSocketsPerServer, limit, observer),
        client_(outbound_, timeout) {}

  asio::awaitable<Result<FetchResult>> FetchZoneKeys(const Context& ctx,
                                                     const std::string& zone) const override {
    return client_.FetchZoneKeys(ctx, zone);
  }
  asio::awaitable<Result<std::vector<DSRecord>>> QueryDS(const Context& ctx,
                                                         const std::string& zone) const override {
    return client_.QueryDS(ctx, zone);
  }
  asio::awaitable<Result<std::vector<SigningKey>>> ZoneSigningKeys(
      const Context& ctx, const std::string& zone) const override {
    return client_.ZoneSigningKeys(ctx, zone);
  }
  asio::awaitable<Result<std::vector<Nameserver>>> ZoneNameservers(const Context& ctx,
                                                                   const std::string& zone,
                                                                   size_t limit) const override {
    return client_.ZoneNameservers(ctx, zone, limit);
  }
  asio::awaitable<std::vector<Result<ServerKeys>>> AskNameservers(
      const Context& ctx, const std::string& zone, const std::vector<Nameserver>& servers,
      const std::vector<DSRecord>& current) const override {
    return client_.AskNameservers(ctx, zone, servers, current);
  }
  asio::awaitable<Result<ParentServers>> ParentNameservers(const Context& ctx,
                                                           const std::string& zone,
                                                           size_t limit) const override {
    return client_.ParentNameservers(ctx, zone, limit);
  }
  asio::awaitable<std::vector<Result<std::vector<DSRecord>>>> AskDS(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const override {
    return client_.AskDS(ctx, zone, servers);
  }
  asio::awaitable<std::vector<Result<std::vector<std::string>>>> AskDelegation(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const override {
    return client_.AskDelegation(ctx, zone, servers);
  }
  asio::awaitable<Result<std::vector<Nameserver>>> HostAddresses(
      const Context& ctx, const std::vector<std::string>& names, size_t limit) const override {
    return client_.HostAddresses(ctx, names, limit);
  }
  asio::awaitable<std::vector<Result<dns::ServerResponses>>> AskApex(
      const Context& ctx, const std::string& zone,
      const std::vector<Nameserver>& servers) const override {
    return client_.AskApex(ctx, zone, servers);
  }
  asio::awaitable<Result<Signal>> QuerySignal(const Context& ctx,
                                              const std::string& name) const override {
    return client_.QuerySignal(ctx, name);
  }
  // Acts on the one Outbound that all of the client's queries go through, over TCP as well.
  void CancelAll() override { outbound_.CancelAll(); }

 private:
  // Must be declared before client_, which is constructed from it: members are built in this order
  // and destroyed in reverse.
  Outbound outbound_;
  DNSClient client_;
};

}  // namespace

// `limit` and `observer` are handed on as plain pointers and are not freed here, so they remain
// the caller's to manage.
std::unique_ptr<ZoneDNSClient> NewLoopDNS(asio::io_context& io, std::vector<std::string> servers,
                                          Duration timeout, InflightLimit* limit,
                                          ExchangeObserver* observer) {
  return std::make_unique<LoopDNS>(io, std::move(servers), timeout, limit, observer);
}

}  // namespace keyferry::resolver
