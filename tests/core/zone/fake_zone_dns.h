// A scripted view of DNS for the zone tests: what the resolvers answer
// (keys, DS, signing keys, nameservers) and what the servers of the zone and
// of its parent serve, with counts of what was asked.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/resolver/client.h"

namespace keyferry::zone {

class FakeDNS : public resolver::ZoneDNSClient {
 public:
  // The first of the scripted results, taken, but the last stays.
  template <class T>
  static T Next(std::vector<T>& script, T none) {
    if (script.empty()) return none;
    T out = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return out;
  }

  asio::awaitable<Result<resolver::FetchResult>> FetchZoneKeys(const Context&,
                                                               const std::string&) const override {
    ++fetches;
    if (fetch_error) co_return Fail(*fetch_error);
    co_return resolver::FetchResult{keys, sentinel, removal, inception};
  }
  asio::awaitable<Result<std::vector<dns::DSRecord>>> QueryDS(const Context&,
                                                              const std::string&) const override {
    ++ds_queries;
    if (ds_error) co_return Fail(*ds_error);
    co_return ds;
  }
  asio::awaitable<Result<std::vector<dns::SigningKey>>> ZoneSigningKeys(
      const Context&, const std::string&) const override {
    ++signing_queries;
    if (signing_error) co_return Fail(*signing_error);
    if (signing) co_return *signing;
    // Unless told otherwise, the zone signs with every key it asks for.
    std::vector<dns::SigningKey> out;
    for (const auto& k : keys) out.push_back({k.Tag, k.Algorithm, {{k.DigestType, k.Digest}}});
    co_return out;
  }
  asio::awaitable<Result<std::vector<resolver::Nameserver>>> ZoneNameservers(
      const Context&, const std::string&, size_t limit) const override {
    asked_limit = limit;
    if (nameservers_error) co_return Fail(*nameservers_error);
    co_return nameservers;
  }
  asio::awaitable<std::vector<Result<dns::ServerKeys>>> AskNameservers(
      const Context&, const std::string&, const std::vector<resolver::Nameserver>& servers,
      const std::vector<dns::DSRecord>& current) const override {
    ++nameserver_rounds;
    asked_servers = servers;
    asked_current = current;
    co_return served;
  }
  // The parent's servers, one result a call, the last one again once
  // they run out; a failure when none is given.
  asio::awaitable<Result<resolver::ParentServers>> ParentNameservers(const Context&,
                                                                     const std::string& zone,
                                                                     size_t limit) const override {
    ++parent_lookups;
    parent_zone_asked = zone;
    parent_limit = limit;
    co_return Next(parents, Result<resolver::ParentServers>(Fail("no parent in this test")));
  }
  // One round of answers a call, the last one again once they run out; a
  // failure of every server when none is given.
  asio::awaitable<std::vector<Result<std::vector<dns::DSRecord>>>> AskDS(
      const Context&, const std::string& zone,
      const std::vector<resolver::Nameserver>& servers) const override {
    ++ds_rounds;
    ds_zone_asked = zone;
    ds_servers_asked = servers;
    if (on_ask_ds) on_ask_ds();
    co_return Next(rounds, std::vector<Result<std::vector<dns::DSRecord>>>(
                               servers.size(), Fail("no answer in this test")));
  }
  // The delegation each parent server serves: its place's answer in
  // delegation_answers, else delegation.
  asio::awaitable<std::vector<Result<std::vector<std::string>>>> AskDelegation(
      const Context&, const std::string&,
      const std::vector<resolver::Nameserver>& servers) const override {
    ++delegation_rounds;
    std::vector<Result<std::vector<std::string>>> out;
    for (size_t i = 0; i < servers.size(); ++i) {
      out.push_back(i < delegation_answers.size() ? delegation_answers[i]
                                                  : Result<std::vector<std::string>>(delegation));
    }
    co_return out;
  }
  // The addresses of each host as host_addresses gives them; a host it
  // does not name has none.
  asio::awaitable<Result<std::vector<resolver::Nameserver>>> HostAddresses(
      const Context&, const std::vector<std::string>& names, size_t) const override {
    std::vector<resolver::Nameserver> out;
    for (const auto& name : names) {
      const auto it = host_addresses.find(name);
      if (it == host_addresses.end()) co_return Fail(name + ": no address");
      for (const auto& address : it->second) out.push_back({name, address});
    }
    co_return out;
  }
  // What each address serves at the apex, as apex gives it; an address it
  // does not name times out.
  asio::awaitable<std::vector<Result<dns::ServerResponses>>> AskApex(
      const Context&, const std::string&,
      const std::vector<resolver::Nameserver>& servers) const override {
    ++apex_rounds;
    std::vector<Result<dns::ServerResponses>> out;
    for (const auto& s : servers) {
      const auto it = apex.find(s.Address);
      out.push_back(it != apex.end() ? it->second
                                     : Result<dns::ServerResponses>(Fail("i/o timeout")));
    }
    co_return out;
  }
  // The signal at each name as signals gives it; none (validated) elsewhere.
  asio::awaitable<Result<resolver::Signal>> QuerySignal(const Context&,
                                                        const std::string& name) const override {
    signal_names.push_back(name);
    const auto it = signals.find(name);
    co_return it != signals.end() ? it->second : Result<resolver::Signal>(resolver::Signal{});
  }
  void CancelAll() override {}

  std::vector<std::string> delegation;
  std::vector<Result<std::vector<std::string>>> delegation_answers;
  std::map<std::string, std::vector<std::string>> host_addresses;
  std::map<std::string, Result<dns::ServerResponses>> apex;
  std::map<std::string, Result<resolver::Signal>> signals;
  mutable int delegation_rounds = 0;
  mutable int apex_rounds = 0;
  mutable std::vector<std::string> signal_names;
  std::optional<int64_t> inception;  // of the keys FetchZoneKeys gives

  mutable std::vector<Result<resolver::ParentServers>> parents;
  mutable std::vector<std::vector<Result<std::vector<dns::DSRecord>>>> rounds;
  mutable int parent_lookups = 0;
  mutable std::string parent_zone_asked;
  mutable std::optional<size_t> parent_limit;
  mutable int ds_rounds = 0;
  mutable std::string ds_zone_asked;
  mutable std::vector<resolver::Nameserver> ds_servers_asked;
  std::function<void()> on_ask_ds;  // called as a round asks

  mutable int fetches = 0;
  std::vector<resolver::Nameserver> nameservers;
  std::optional<std::string> nameservers_error;
  std::vector<Result<dns::ServerKeys>> served;
  mutable std::optional<size_t> asked_limit;
  mutable std::vector<resolver::Nameserver> asked_servers;
  mutable int nameserver_rounds = 0;
  mutable std::vector<dns::DSRecord> asked_current;
  mutable int signing_queries = 0;
  std::optional<std::vector<dns::SigningKey>> signing;
  std::optional<std::string> signing_error;
  mutable int ds_queries = 0;
  std::vector<model::KeyRecord> keys;
  bool sentinel = false;
  resolver::RemovalRequest removal = resolver::RemovalRequest::kNone;
  std::vector<dns::DSRecord> ds;
  std::optional<std::string> fetch_error;
  std::optional<std::string> ds_error;
};

}  // namespace keyferry::zone
