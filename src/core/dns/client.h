// The daemon's view of the live DNS: validated queries to the host's
// recursive resolvers, and the desired key set of a zone (desired_keys.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "dns/records.h"
#include "model/key_record.h"

namespace keyferry::dns {

struct FetchResult {
  std::vector<model::KeyRecord> keys;  // the desired key set; empty with the sentinel
  bool sentinel = false;               // the zone asks for DNSSEC removal (RFC 8078)
};

// One address of one of a zone's nameservers.
struct Nameserver {
  std::string Name;     // as the NS record gives it, fully qualified, lower case
  std::string Address;  // numeric host:port

  // "NAME@ADDRESS", as log records name the server.
  std::string Label() const { return Name + "@" + Address; }
  bool operator==(const Nameserver&) const = default;
};

// What a zone runner needs from DNS; DNSClient implements it, tests fake it.
class ZoneDNSClient {
 public:
  virtual ~ZoneDNSClient() = default;
  virtual Result<FetchResult> FetchZoneKeys(const Context& ctx, const std::string& zone) const = 0;
  virtual Result<std::vector<DSRecord>> QueryDS(const Context& ctx,
                                                const std::string& zone) const = 0;
};

// Queries the resolvers in order over UDP and accepts only NOERROR answers
// carrying AD. Immutable: one client serves every zone runner of a run, each
// call with its own message and socket.
class DNSClient final : public ZoneDNSClient {
 public:
  // servers: dialable numeric host:port addresses, tried in this order.
  DNSClient(Duration timeout, std::vector<std::string> servers)
      : timeout_(timeout), servers_(std::move(servers)) {}

  Duration timeout() const { return timeout_; }
  const std::vector<std::string>& servers() const { return servers_; }

  Result<std::vector<CDNSKEYRecord>> QueryCDNSKEY(const Context& ctx,
                                                  const std::string& zone) const;
  Result<std::vector<DSRecord>> QueryCDS(const Context& ctx, const std::string& zone) const;
  // The DS records the zone's parent serves: the current DS set.
  Result<std::vector<DSRecord>> QueryDS(const Context& ctx, const std::string& zone) const override;
  // The desired key set from the zone's CDNSKEY and CDS records.
  Result<FetchResult> FetchZoneKeys(const Context& ctx, const std::string& zone) const override;

  // The whole answer section of the first acceptable response: NOERROR and,
  // when ad_required, AD set. Otherwise the error of the last server tried.
  Result<std::vector<RR>> queryInternal(const Context& ctx, std::string_view name, uint16_t type,
                                        bool ad_required) const;
  // queryInternal with AD required, keeping the records of the type in order
  // as T. Instantiated for DSRecord (DS and CDS) and CDNSKEYRecord.
  template <class T>
  Result<std::vector<T>> queryTypedAD(const Context& ctx, std::string_view name,
                                      uint16_t type) const;

 private:
  Duration timeout_;
  std::vector<std::string> servers_;
};

// The query for the name, made fully qualified, and the type, under the ID.
// Fails for a name that is not a domain name, then when there is no server
// to ask ("no DNS servers configured for NAME TYPE").
Result<std::vector<uint8_t>> prepareQuery(uint16_t id, std::string_view name, uint16_t type,
                                          size_t servers);
// The answer section of the server's raw response when it is acceptable: it
// decodes, its rcode is NOERROR and, when ad_required, AD is set. Otherwise
// the error that names the server ("SERVER: rcode NAME", "SERVER: AD flag
// not set"). DNSClient and AsyncDNSClient judge every response by it.
Result<std::vector<RR>> acceptAnswer(const std::string& server, std::span<const uint8_t> raw,
                                     bool ad_required);

// The resolver addresses of a resolv.conf file in dialable form, in file
// order: the second field of every line whose first field is "nameserver",
// with the port. A line that does not fit in 64 KiB with its line end, or a
// read error, ends the reading there without an error. Fails with
// "reading <path>: open <path>: <reason>" when the file cannot be opened.
Result<std::vector<std::string>> ReadResolvConf(const std::string& path, uint16_t port = 53);

// A client over the resolvers of the file. The path and the port exist for
// tests (a resolver on a loopback port other than 53); the daemon passes
// neither.
Result<DNSClient> NewDNSClient(Duration timeout,
                               const std::string& resolv_conf_path = "/etc/resolv.conf",
                               uint16_t port = 53);

}  // namespace keyferry::dns
