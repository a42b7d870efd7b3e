#include "core/zone/confirm.h"

#include <algorithm>

#include "core/runtime/sleep.h"
#include "core/zone/decide.h"
#include "dns/compare.h"

namespace keyferry::zone {

namespace {

// What one round found: either the servers' verdict or why they could not
// be asked.
struct Round {
  bool published = false;
  size_t servers = 0;
  std::string lagging{};  // "; "-joined
  std::optional<Error> error{};
};

Round failed(std::string_view what, const Error& cause) {
  return Round{.error = Error::Wrap(what, cause)};
}

// Fills req.expected, when it is not known yet, with the zone's desired key
// set as comparison keys.
asio::awaitable<Status> learnExpected(const Context& ctx, const resolver::ZoneDNSClient& dns,
                                      ConfirmRequest& req) {
  if (req.expected) co_return Ok();
  auto keys = co_await dns.FetchZoneKeys(ctx, req.zone);
  if (!keys) co_return std::unexpected(keys.error());
  if (CheckKeySet(*keys, false) != KeySetVerdict::kUsable) {
    co_return Fail("no usable CDS/CDNSKEY records", ErrorKind::kFailedPrecondition);
  }
  std::vector<model::KeyRecord> expected;
  for (const auto& k : keys->keys) expected.push_back(dns::NormKeyRecord(k));
  req.expected = std::move(expected);
  co_return Ok();
}

// servers: the parent's, once a round has found them; later rounds keep
// them.
asio::awaitable<Round> askRound(const Context& ctx, const resolver::ZoneDNSClient& dns,
                                ConfirmRequest& req,
                                std::optional<std::vector<resolver::Nameserver>>& servers) {
  if (auto st = co_await learnExpected(ctx, dns, req); !st) {
    co_return failed("fetching the zone's keys", st.error());
  }
  if (!servers) {
    auto parent = co_await dns.ParentNameservers(ctx, req.zone, kMaxNameserverAddresses);
    if (!parent) co_return failed("finding the parent zone's servers", parent.error());
    // Unlike the strict checks, which refuse such a zone, a parent with more
    // addresses (a top-level domain, the root) is asked at the first of them.
    if (parent->Servers.size() > kMaxNameserverAddresses) {
      parent->Servers.resize(kMaxNameserverAddresses);
    }
    servers = std::move(parent->Servers);
  }
  const auto answers = co_await dns.AskDS(ctx, req.zone, *servers);
  const PublicationVerdict v = CheckPublication(*req.expected, *servers, answers);
  std::string lagging;
  for (const auto& l : v.Lagging) lagging += (lagging.empty() ? "" : "; ") + l;
  co_return Round{v.Published, servers->size(), std::move(lagging), std::nullopt};
}

}  // namespace

asio::awaitable<std::optional<ConfirmOutcome>> ConfirmPublication(
    const Context& ctx, const resolver::ZoneDNSClient& dns, const Clock& clock, logging::Logger log,
    ConfirmRequest req) {
  Duration wait = kFirstConfirmWait;
  std::optional<std::vector<resolver::Nameserver>> servers;
  for (;;) {
    const Round r = co_await askRound(ctx, dns, req, servers);
    // The round's errors may be the cancellation's own.
    if (ctx.Cancelled()) co_return std::nullopt;
    const Duration took = clock.Now() - req.finished;
    if (r.published) {
      log.Info("DS set published at every parent server", {{"servers", r.servers}, {"took", took}});
      co_return ConfirmOutcome{true, took};
    }
    if (took >= req.timeout) {
      if (r.error) {
        log.Warn("DS set not published at every parent server",
                 {{"timeout", req.timeout}, {"error", *r.error}});
      } else {
        log.Warn("DS set not published at every parent server",
                 {{"timeout", req.timeout}, {"lagging", r.lagging}});
      }
      co_return ConfirmOutcome{false, took};
    }
    if (!co_await runtime::SleepFor(clock, ctx, std::min(wait, req.timeout - took))) {
      co_return std::nullopt;
    }
    wait = std::min(wait * 2, kMaxConfirmWait);
  }
}

}  // namespace keyferry::zone
