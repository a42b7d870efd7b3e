/*
 * Asks the configured resolvers in turn from coroutines and turns the first acceptable response
 * into records, signing keys or a zone's desired key set. The typed lookups run through
 * queryInternal and the signing keys through queryRaw, and both of these rest on queryAccepted,
 * which owns the server loop. Failures travel as Result values. LoopDNS at the end bundles an
 * Outbound with a client that borrows it, behind the AsyncZoneDNS interface.
 */
#include "core/dns/async_client.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <ctime>
#include <optional>
#include <tuple>

#include "core/dns/desired_keys.h"

namespace keyferry::dns {

// Returns both the raw message and its decoded answer, so that each caller can keep the half it
// needs. A failed exchange and an unacceptable response are treated alike: the error is noted and
// the next server is asked.
asio::awaitable<Result<AsyncDNSClient::Accepted>> AsyncDNSClient::queryAccepted(
    const Context& ctx, std::string_view name, uint16_t type, bool ad_required) const {
  // The Outbound puts an ID of its own in.
  auto query = prepareQuery(0, name, type, servers().size());
  // This also covers an empty server list, so the loop below makes at least one pass.
  if (!query) co_return std::unexpected(query.error());
  std::optional<Error> last;
  for (size_t i = 0; i < servers().size(); ++i) {
    auto raw = co_await outbound_.Exchange(ctx, i, *query, timeout_);
    if (!raw) {
      last = raw.error();
      continue;
    }
    auto answer = acceptAnswer(servers()[i], *raw, ad_required);
    if (answer) co_return Accepted{std::move(*raw), std::move(*answer)};
    last = answer.error();
  }
  // Each pass that does not return sets last, and there was at least one pass, so the dereference
  // has a value.
  co_return std::unexpected(*last);
}

asio::awaitable<Result<std::vector<RR>>> AsyncDNSClient::queryInternal(const Context& ctx,
                                                                       std::string_view name,
                                                                       uint16_t type,
                                                                       bool ad_required) const {
  auto accepted = co_await queryAccepted(ctx, name, type, ad_required);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return std::move(accepted->answer);
}

// Keeps the whole message instead of the answer section, because dns::ZoneSigningKeys takes raw
// bytes. The response has still been decoded and judged by acceptAnswer.
asio::awaitable<Result<std::vector<uint8_t>>> AsyncDNSClient::queryRaw(const Context& ctx,
                                                                       std::string_view name,
                                                                       uint16_t type,
                                                                       bool ad_required) const {
  auto accepted = co_await queryAccepted(ctx, name, type, ad_required);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return std::move(accepted->raw);
}

asio::awaitable<Result<std::vector<SigningKey>>> AsyncDNSClient::ZoneSigningKeys(
    const Context& ctx, const std::string& zone) const {
  auto raw = co_await queryRaw(ctx, zone, kTypeDNSKEY, true);
  if (!raw) co_return WrapFail("querying DNSKEY", raw.error());
  // The dns:: qualifier is needed: inside this member the bare name would find the member itself.
  // The clock is read after the answer has arrived, so the time spent waiting is included.
  co_return dns::ZoneSigningKeys(*raw, zone, static_cast<uint32_t>(::time(nullptr)));
}

template <class T>
asio::awaitable<Result<std::vector<T>>> AsyncDNSClient::queryTypedAD(const Context& ctx,
                                                                     std::string_view name,
                                                                     uint16_t type) const {
  auto answer = co_await queryInternal(ctx, name, type, true);
  if (!answer) co_return std::unexpected(answer.error());
  co_return ExtractRR<T>(*answer, type);
}

// The template is defined in this file, so each record type used elsewhere needs an instantiation
// here, or linking fails. DSRecord covers both DS and CDS, as the type argument tells them apart.
template asio::awaitable<Result<std::vector<DSRecord>>> AsyncDNSClient::queryTypedAD<DSRecord>(
    const Context&, std::string_view, uint16_t) const;
template asio::awaitable<Result<std::vector<CDNSKEYRecord>>>
AsyncDNSClient::queryTypedAD<CDNSKEYRecord>(const Context&, std::string_view, uint16_t) const;

asio::awaitable<Result<std::vector<DSRecord>>> AsyncDNSClient::QueryDS(
    const Context& ctx, const std::string& zone) const {
  co_return co_await queryTypedAD<DSRecord>(ctx, zone, kTypeDS);
}

// The && operator cancels the other side when one throws. A failed query here is an ordinary
// Result value, so it leaves the other running, and desiredKeySet receives both outcomes, failures
// included.
asio::awaitable<Result<FetchResult>> AsyncDNSClient::FetchZoneKeys(const Context& ctx,
                                                                   const std::string& zone) const {
  using asio::experimental::awaitable_operators::operator&&;
  // Both queries are made, even when one fails; the order of the errors is
  // desiredKeySet's, not the order of the answers.
  auto [cdnskey, cds] = co_await (queryTypedAD<CDNSKEYRecord>(ctx, zone, kTypeCDNSKEY) &&
                                  queryTypedAD<DSRecord>(ctx, zone, kTypeCDS));
  co_return desiredKeySet(zone, cdnskey, cds);
}

namespace {

class LoopDNS final : public AsyncZoneDNS {
 public:
  LoopDNS(asio::io_context& io, std::vector<std::string> servers, Duration timeout,
          InflightLimit* limit)
      : outbound_(io, std::move(servers), kDefaultSocketsPerServer, limit),
        client_(outbound_, timeout) {}

  // Not a coroutine itself: it hands on the client's awaitable, which refers to ctx and zone, so
  // both must live until that awaitable completes.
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
  void CancelAll() override { outbound_.CancelAll(); }

 private:
  // Declared before client_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  Outbound outbound_;
  AsyncDNSClient client_;
};

}  // namespace

std::unique_ptr<AsyncZoneDNS> NewLoopDNS(asio::io_context& io, std::vector<std::string> servers,
                                         Duration timeout, InflightLimit* limit) {
  return std::make_unique<LoopDNS>(io, std::move(servers), timeout, limit);
}

}  // namespace keyferry::dns
