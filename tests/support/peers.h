// Real DNS peers for integration tests: BIND's named serving a signed parent
// zone and its child zones, and Unbound validating them with the parent's key
// as trust anchor. Everything lives in a fresh temporary directory; both
// servers listen on 127.0.0.1 at free ports, run in the foreground under the
// fixture and are stopped by their pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyferry::testing {

struct ChildZone {
  enum class Signing {
    kValid,    // signed with a fresh key
    kExpired,  // signed, but every signature expired long ago: bogus to a validator
    kUnsigned,
  };
  std::string label = {};  // the zone is label.<parent>
  // false: a bare delegation in the parent, with no zone, key or DS of its
  // own (a name whose DS records tests change at the parent).
  bool served = true;
  Signing signing = Signing::kValid;
  bool ds_at_parent = true;    // the parent serves the DS of the child's key (signed zones)
  uint8_t ds_digest_type = 2;  // of that DS: 1 (SHA-1), 2 (SHA-256) or 4 (SHA-384)
  bool publish_cds = true;     // CDS (SHA-256) and CDNSKEY of the child's key at the apex
  // More zone-file lines at the apex (before signing), for example
  // "@ IN CDS 0 0 0 00".
  std::vector<std::string> extra_records = {};
  // More zone-file lines for the parent, owners relative to it (a stale DS
  // of the child and the like).
  std::vector<std::string> parent_records = {};
};

struct PeersOptions {
  std::string parent = "parent.example";
  std::vector<ChildZone> children;
  // Appended to named.conf (key statements and the like).
  std::string named_extra;
  // Inside the parent's zone statement (allow-update and the like).
  std::string parent_zone_extra;
  // The MINIMUM field of the parent's SOA (its records keep a 2-second TTL).
  uint32_t parent_soa_minimum = 2;
  bool start_unbound = true;
};

// A zone's key as generated, with the DS the parent holds for it.
struct ZoneKey {
  std::string zone;  // fully qualified
  uint16_t tag = 0;
  uint16_t flags = 0;
  uint8_t protocol = 0;
  uint8_t algorithm = 0;
  std::string public_key;  // base64, without blanks
  std::string ds_digest;   // SHA-256, lowercase hexadecimal
};

// A TSIG key made by tsig-keygen.
struct GeneratedTSIGKey {
  std::string name;       // as given to tsig-keygen
  std::string algorithm;  // hmac-sha256 and the like
  std::string secret;     // base64
  std::string statement;  // the key statement for named.conf
};

// Runs tsig-keygen -a algorithm name. Throws std::runtime_error when it fails.
GeneratedTSIGKey TSIGKeygen(const std::string& algorithm, const std::string& name);

class Peers {
 public:
  // Whether named, unbound and the DNSSEC tools are installed; names the
  // first missing one otherwise.
  static bool Available(std::string* missing);

  // Generates keys, signs the zones, writes the configurations and starts
  // the servers, waiting until they answer. Throws std::runtime_error, with
  // the servers' logs, when anything fails.
  explicit Peers(PeersOptions opts);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  void Stop();

  const std::string& dir() const { return dir_; }
  const std::string& parent() const { return parent_; }  // fully qualified
  uint16_t named_port() const { return named_port_; }
  uint16_t unbound_port() const { return unbound_port_; }
  std::string named_address() const { return "127.0.0.1:" + std::to_string(named_port_); }
  std::string unbound_address() const { return "127.0.0.1:" + std::to_string(unbound_port_); }
  // A resolver file naming 127.0.0.1 (the port is unbound_port()).
  std::string resolv_conf() const { return dir_ + "/resolv.conf"; }
  // The key of the parent or of a signed child, by fully qualified name.
  const ZoneKey& Key(const std::string& zone) const;
  std::string NamedLog() const;
  std::string UnboundLog() const;

 private:
  PeersOptions opts_;
  std::string dir_;
  std::string parent_;
  uint16_t named_port_ = 0;
  uint16_t unbound_port_ = 0;
  pid_t named_pid_ = -1;
  pid_t unbound_pid_ = -1;
  std::map<std::string, ZoneKey> keys_;
  std::map<std::string, std::string> key_files_;  // zone -> K<zone>+<alg>+<tag>

  void Setup();
  void StartServers(const ZoneKey& parent_key);
  ZoneKey GenerateKey(const std::string& zone);
  void SignZone(const std::string& zone, const std::string& file, bool expired);
  void WaitUntilAnswering(uint16_t port, const std::string& name, bool need_ad, pid_t pid,
                          const std::string& who);
};

}  // namespace keyferry::testing
