// DNS views for tests of the engine: every zone quiet, or every zone asking
// for a key its parent does not serve yet.
#pragma once

#include <string>
#include <vector>

#include "core/resolver/client.h"
#include "support/key_records.h"

namespace keyferry::testing {

// A DNS view where every zone publishes nothing: runners check and sleep.
class QuietDNS : public resolver::ZoneDNSClient {
 public:
  // The arguments are unnamed because they are ignored: every zone gets the same answer and the
  // class keeps no state. A default FetchResult is still a success, so the caller sees a zone that
  // was reached and asks for nothing, not a failed lookup.
  asio::awaitable<Result<resolver::FetchResult>> FetchZoneKeys(const Context&,
                                                               const std::string&) const override {
    co_return resolver::FetchResult{};
  }
  // An empty set inside a successful Result means the parent holds no DS. Tests that need a
  // failing lookup must override this.
  asio::awaitable<Result<std::vector<dns::DSRecord>>> QueryDS(const Context&,
                                                              const std::string&) const override {
    co_return std::vector<dns::DSRecord>{};
  }
  asio::awaitable<Result<std::vector<dns::SigningKey>>> ZoneSigningKeys(
      const Context&, const std::string&) const override {
    co_return std::vector<dns::SigningKey>{};
  }
  // Unlike the record lookups above, this fails instead of returning an empty list, so a caller
  // gets an error and no servers to pass to AskNameservers or AskApex.
  asio::awaitable<Result<std::vector<resolver::Nameserver>>> ZoneNameservers(
      const Context&, const std::string&, size_t) const override {
    co_return Fail("no nameservers in this test");
  }
  // There is no outer Result here, since each entry carries its own success or error. The list is
  // empty even when servers are passed in, so callers cannot count on one entry per server.
  asio::awaitable<std::vector<Result<dns::ServerKeys>>> AskNameservers(
      const Context&, const std::string&, const std::vector<resolver::Nameserver>&,
      const std::vector<dns::DSRecord>&) const override {
    co_return std::vector<Result<dns::ServerKeys>>{};
  }
  asio::awaitable<Result<resolver::ParentServers>> ParentNameservers(const Context&,
                                                                     const std::string&,
                                                                     size_t) const override {
    co_return Fail("no parent in this test");
  }
  asio::awaitable<std::vector<Result<std::vector<dns::DSRecord>>>> AskDS(
      const Context&, const std::string&, const std::vector<resolver::Nameserver>&) const override {
    co_return std::vector<Result<std::vector<dns::DSRecord>>>{};
  }
  asio::awaitable<std::vector<Result<std::vector<std::string>>>> AskDelegation(
      const Context&, const std::string&, const std::vector<resolver::Nameserver>&) const override {
    co_return std::vector<Result<std::vector<std::string>>>{};
  }
  asio::awaitable<Result<std::vector<resolver::Nameserver>>> HostAddresses(
      const Context&, const std::vector<std::string>&, size_t) const override {
    co_return Fail("no nameservers in this test");
  }
  asio::awaitable<std::vector<Result<dns::ServerResponses>>> AskApex(
      const Context&, const std::string&, const std::vector<resolver::Nameserver>&) const override {
    co_return std::vector<Result<dns::ServerResponses>>{};
  }
  asio::awaitable<Result<resolver::Signal>> QuerySignal(const Context&,
                                                        const std::string&) const override {
    co_return resolver::Signal{};
  }
  // Nothing to cancel: the lookups above finish without waiting on a socket or timer, so none is
  // ever pending.
  void CancelAll() override {}
};

// A DNS view where every zone asks for a key its parent does not serve yet.
class MisalignedDNS : public QuietDNS {
 public:
  // Only this lookup and ZoneSigningKeys differ from QuietDNS. The inherited QueryDS keeps
  // returning an empty set, so the key asked for here stays absent at the parent however often it
  // is checked.
  asio::awaitable<Result<resolver::FetchResult>> FetchZoneKeys(const Context&,
                                                               const std::string&) const override {
    co_return resolver::FetchResult{{Desired(2, "beef")}, false};
  }
  // The zone signs with the key it asks for.
  asio::awaitable<Result<std::vector<dns::SigningKey>>> ZoneSigningKeys(
      const Context&, const std::string&) const override {
    // The 2 and "beef" must match those in FetchZoneKeys. If they drift apart, the zone would ask
    // for a key that is not among its signing keys.
    co_return std::vector<dns::SigningKey>{{2, 13, {{2, "beef"}}}};
  }
};

}  // namespace keyferry::testing
