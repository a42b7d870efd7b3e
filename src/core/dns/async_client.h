// The validated resolver client of an event loop: DNSClient's queries and
// answers, sent through the loop's dns::Outbound. Like the Outbound, it is
// used on the loop's thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/dns/client.h"
#include "dns/outbound.h"
#include "dns/records.h"

namespace keyferry::dns {

// Gives the results and error texts of DNSClient: the resolvers (the
// Outbound's servers) tried in order with timeout each, only NOERROR with AD
// accepted, the last server's error otherwise. The arguments of a call are
// used until it completes: co_await it at once.
class AsyncDNSClient {
 public:
  // The Outbound must outlive the client.
  AsyncDNSClient(Outbound& outbound, Duration timeout) : outbound_(outbound), timeout_(timeout) {}

  Duration timeout() const { return timeout_; }
  const std::vector<std::string>& servers() const { return outbound_.servers(); }

  // The DS records the zone's parent serves: the current DS set.
  asio::awaitable<Result<std::vector<DSRecord>>> QueryDS(const Context& ctx,
                                                         const std::string& zone) const;
  // The desired key set from the zone's CDNSKEY and CDS records, both asked
  // at once; a failed CDNSKEY query is reported before a failed CDS query.
  asio::awaitable<Result<FetchResult>> FetchZoneKeys(const Context& ctx,
                                                     const std::string& zone) const;

  // As DNSClient::queryInternal.
  asio::awaitable<Result<std::vector<RR>>> queryInternal(const Context& ctx, std::string_view name,
                                                         uint16_t type, bool ad_required) const;
  // queryInternal with AD required, keeping the records of the type as T.
  template <class T>
  asio::awaitable<Result<std::vector<T>>> queryTypedAD(const Context& ctx, std::string_view name,
                                                       uint16_t type) const;

 private:
  Outbound& outbound_;
  Duration timeout_;
};

}  // namespace keyferry::dns
