/*
 * Turns the settings tree that a loader builds from a main file, conf.d, defaults and environment
 * into typed records, then checks them. Load drives the work: decode fills a Config, zero
 * intervals get their defaults, zone files are read into their groups, and validate stops at the
 * first broken rule. Only after that are the keys of the loaded layers compared with a tree of
 * known keys, and strays are collected in the Config rather than failing the load, for LogWarnings
 * to report. Zones must be unique across all groups in canonical form, which a flat hash set
 * checks. The remaining functions work out effective values and parse listen addresses for
 * callers.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "base/sys.h"
#include "base/text.h"
#include "config/loader.h"
#include "dns/name.h"
#include "dns/tsig.h"

namespace keyferry::config {

namespace {

// Decoding of the settings tree into the records. Errors name the key path.

std::unexpected<Error> wrongType(const std::string& key, const char* want, const Value& v) {
  // Gives the type found, not the value, so a secret put under the wrong type does not end up in
  // the message.
  return Failf(ErrorKind::kInvalidArgument, "{}: expected {}, got {}", key, want, v.type_name());
}

// Takes strings only: a number or boolean is refused, not turned into text, so a setting such as
// log_level = 5 fails here with its key.
Result<std::string> decodeText(const std::string& key, const Value& v) {
  if (!v.is_string()) return wrongType(key, "a string", v);
  return v.as_string();
}

// Accepts three forms: text for ParseDuration such as "5s", an integer as nanoseconds, and a float
// truncated toward zero to nanoseconds, so 1500.9 gives 1500. Signs are not checked here; validate
// rejects what must be positive.
Result<Duration> decodeDuration(const std::string& key, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: {
      auto d = ParseDuration(v.as_string());
      if (!d) return Failf(ErrorKind::kInvalidArgument, "{}: {}", key, d.error().message());
      return *d;
    }
    case Value::Kind::kInt:
      return Duration(v.as_int());  // a count of nanoseconds
    case Value::Kind::kDouble: {
      // The upper bound is exclusive because 2^63 itself does not fit in int64_t, while the
      // largest int64_t has no exact double. The lower bound, -2^63, is exact and does fit.
      // Casting a value outside the range would be undefined behaviour, so the test has to come
      // before the cast; it also catches NaN and the infinities.
      const double f = std::trunc(v.as_double());
      // Only values that fit in 64 bits can be truncated to nanoseconds.
      if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return Failf(ErrorKind::kInvalidArgument, "{}: duration {} out of range", key,
                     v.as_double());
      }
      return Duration(static_cast<int64_t>(f));
    }
    default:
      return wrongType(key, "a duration", v);
  }
}

// Floats are refused even when whole, so 4.0 is an error where 4 and "4" are not.
Result<int64_t> decodeInt(const std::string& key, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kString: {
      // Text too: environment variables give nothing else.
      auto n = ParseDecimal(v.as_string());
      if (!n) return Failf(ErrorKind::kInvalidArgument, "{}: {}", key, n.error().message());
      return *n;
    }
    default:
      return wrongType(key, "an integer", v);
  }
}

Result<bool> decodeBool(const std::string& key, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kString:
      // Text too, as environment variables give it; only the TOML spellings.
      if (v.as_string() == "true") return true;
      if (v.as_string() == "false") return false;
      return Failf(ErrorKind::kInvalidArgument, "{}: expected true or false, got {}", key,
                   Quote(v.as_string()));
    default:
      return wrongType(key, "a boolean", v);
  }
}

Result<std::vector<std::string>> decodeTextList(const std::string& key, const Value& v) {
  // A list and a comma-separated string give the same result, which lets one environment variable
  // carry a whole list.
  std::vector<std::string> out;
  if (v.is_string()) {
    // One text is a comma-separated list; the empty text is an empty list.
    const std::string& s = v.as_string();
    // Without this return the loop would push one empty item, since splitting an empty text still
    // yields its last part.
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
      const size_t comma = s.find(',', start);
      // The last part has no comma after it and runs to the end. Parts are neither trimmed nor
      // dropped: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Judging an empty item is
      // left to the checks on the setting concerned.
      if (comma == std::string::npos) {
        out.push_back(s.substr(start));
        return out;
      }
      out.push_back(s.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (!v.is_list()) return wrongType(key, "a list of strings", v);
  const ValueList& list = v.as_list();
  for (size_t i = 0; i < list.size(); ++i) {
    // The index goes into the key path, so a wrong third item of group main is reported as
    // group.main.zones[2].
    auto s = decodeText(fmt::format("{}[{}]", key, i), list[i]);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Returns a copy of the table with its values undecoded, as plugin options have no fixed types
// here.
Result<ValueMap> decodeMap(const std::string& key, const Value& v) {
  if (!v.is_map()) return wrongType(key, "a table", v);
  return v.as_map();
}

// An absent key leaves the record's own default in place, so optional fields stay unset and can be
// told from ones set to an empty value. The first bad key ends the decoding. A key added here must
// also be added to groupNode, or findUnknownKeys will report it as unknown.
Result<GroupConfig> decodeGroup(const std::string& key, const Value& v) {
  if (!v.is_map()) return wrongType(key, "a table", v);
  GroupConfig g;
  const ValueMap& m = v.as_map();
  if (const Value* p = Lookup(m, "plugin")) {
    auto s = decodeText(key + ".plugin", *p);
    if (!s) return std::unexpected(s.error());
    g.Plugin = std::move(*s);
  }
  if (const Value* p = Lookup(m, "check_interval")) {
    auto d = decodeDuration(key + ".check_interval", *p);
    if (!d) return std::unexpected(d.error());
    g.CheckInterval = *d;
  }
  if (const Value* p = Lookup(m, "error_retry_interval")) {
    auto d = decodeDuration(key + ".error_retry_interval", *p);
    if (!d) return std::unexpected(d.error());
    g.ErrorRetryInterval = *d;
  }
  // Holds only the names written in the configuration itself. readZonesFile later appends those of
  // zones_file behind them, and validate counts on that order.
  if (const Value* p = Lookup(m, "zones")) {
    auto z = decodeTextList(key + ".zones", *p);
    if (!z) return std::unexpected(z.error());
    g.Zones = std::move(*z);
  }
  if (const Value* p = Lookup(m, "zones_file")) {
    auto f = decodeText(key + ".zones_file", *p);
    if (!f) return std::unexpected(f.error());
    g.ZonesFile = std::move(*f);
  }
  if (const Value* p = Lookup(m, "safety")) {
    auto s = decodeText(key + ".safety", *p);
    if (!s) return std::unexpected(s.error());
    g.Safety = std::move(*s);
  }
  if (const Value* p = Lookup(m, "on_change")) {
    auto c = decodeTextList(key + ".on_change", *p);
    if (!c) return std::unexpected(c.error());
    g.OnChange = std::move(*c);
  }
  if (const Value* p = Lookup(m, "confirm_timeout")) {
    auto d = decodeDuration(key + ".confirm_timeout", *p);
    if (!d) return std::unexpected(d.error());
    g.ConfirmTimeout = *d;
  }
  if (const Value* p = Lookup(m, "bootstrap")) {
    auto s = decodeText(key + ".bootstrap", *p);
    if (!s) return std::unexpected(s.error());
    g.Bootstrap = std::move(*s);
  }
  if (const Value* p = Lookup(m, "bootstrap_delay")) {
    auto d = decodeDuration(key + ".bootstrap_delay", *p);
    if (!d) return std::unexpected(d.error());
    g.BootstrapDelay = *d;
  }
  if (const Value* p = Lookup(m, "allow_delete")) {
    auto b = decodeBool(key + ".allow_delete", *p);
    if (!b) return std::unexpected(b.error());
    g.AllowDelete = *b;
  }
  if (const Value* p = Lookup(m, "plugin_config")) {
    auto pc = decodeMap(key + ".plugin_config", *p);
    if (!pc) return std::unexpected(pc.error());
    g.PluginConfig = std::move(*pc);
  }
  return g;
}

Result<std::optional<std::string>> decodeOptionalText(const ValueMap& m, const std::string& key,
                                                      std::string_view name) {
  // Separates an absent key, which gives no value and no error, from one that is present but
  // empty. validateCluster needs the difference to refuse an empty etcd_user.
  const Value* p = Lookup(m, std::string(name));
  if (p == nullptr) return std::nullopt;
  auto s = decodeText(key + "." + std::string(name), *p);
  if (!s) return std::unexpected(s.error());
  return std::move(*s);
}

// Only types are checked here; limits and settings that depend on one another are left to
// validateCluster. The accepted keys are listed a second time in knownKeys, and the two lists have
// to agree.
Result<ClusterConfig> decodeCluster(const std::string& key, const Value& v) {
  if (!v.is_map()) return wrongType(key, "a table", v);
  ClusterConfig c;
  const ValueMap& m = v.as_map();
  if (const Value* p = Lookup(m, "etcd_endpoints")) {
    auto l = decodeTextList(key + ".etcd_endpoints", *p);
    if (!l) return std::unexpected(l.error());
    c.EtcdEndpoints = std::move(*l);
  }
  if (const Value* p = Lookup(m, "name")) {
    auto s = decodeText(key + ".name", *p);
    if (!s) return std::unexpected(s.error());
    c.Name = std::move(*s);
  }
  if (const Value* p = Lookup(m, "member")) {
    auto s = decodeText(key + ".member", *p);
    if (!s) return std::unexpected(s.error());
    c.Member = std::move(*s);
  }
  if (const Value* p = Lookup(m, "lease_ttl")) {
    auto d = decodeDuration(key + ".lease_ttl", *p);
    if (!d) return std::unexpected(d.error());
    c.LeaseTTL = *d;
  }
  // Pairs a key with the field it fills, so these optional texts share one decoding path. The
  // pointers refer to the local c, which is returned only after the loop has finished with them.
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"etcd_user", &c.EtcdUser},        {"etcd_password", &c.EtcdPassword},
      {"etcd_ca_file", &c.EtcdCAFile},   {"etcd_cert_file", &c.EtcdCertFile},
      {"etcd_key_file", &c.EtcdKeyFile},
  };
  for (const auto& [name, field] : texts) {
    auto s = decodeOptionalText(m, key, name);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  return c;
}

// Reads known keys and passes over the others without complaint; unknown keys are found later from
// the loader's layers, where the file they came from is still known.
Result<Config> decode(const ValueMap& settings) {
  Config cfg;
  if (const Value* v = Lookup(settings, "status_file")) {
    auto s = decodeText("status_file", *v);
    if (!s) return std::unexpected(s.error());
    cfg.StatusFile = std::move(*s);
  }
  if (const Value* v = Lookup(settings, "dns_timeout")) {
    auto d = decodeDuration("dns_timeout", *v);
    if (!d) return std::unexpected(d.error());
    cfg.DNSTimeout = *d;
  }
  if (const Value* v = Lookup(settings, "dns_max_inflight")) {
    auto n = decodeInt("dns_max_inflight", *v);
    if (!n) return std::unexpected(n.error());
    cfg.DNSMaxInflight = *n;
  }
  if (const Value* v = Lookup(settings, "log_level")) {
    auto s = decodeText("log_level", *v);
    if (!s) return std::unexpected(s.error());
    cfg.LogLevel = std::move(*s);
  }
  if (const Value* v = Lookup(settings, "http_listen")) {
    auto s = decodeText("http_listen", *v);
    if (!s) return std::unexpected(s.error());
    cfg.HTTPListen = std::move(*s);
  }
  if (const Value* v = Lookup(settings, "http_token")) {
    auto s = decodeText("http_token", *v);
    if (!s) return std::unexpected(s.error());
    cfg.HTTPToken = std::move(*s);
  }
  if (const Value* v = Lookup(settings, "notify_listen")) {
    auto l = decodeTextList("notify_listen", *v);
    if (!l) return std::unexpected(l.error());
    cfg.NotifyListen = std::move(*l);
  }
  if (const Value* v = Lookup(settings, "notify_min_interval")) {
    auto d = decodeDuration("notify_min_interval", *v);
    if (!d) return std::unexpected(d.error());
    cfg.NotifyMinInterval = *d;
  }
  if (const Value* v = Lookup(settings, "notify_tsig")) {
    if (!v->is_map()) return wrongType("notify_tsig", "a table", *v);
    // Built on the side and assigned whole, so an empty notify_tsig table still sets the field, to
    // an empty map. Missing algorithm or secret texts are left to validateNotify.
    std::map<std::string, NotifyKey> keys;
    for (const auto& [name, k] : v->as_map()) {
      const std::string key = "notify_tsig." + name;
      if (!k.is_map()) return wrongType(key, "a table", k);
      NotifyKey nk;
      if (const Value* p = Lookup(k.as_map(), "algorithm")) {
        auto a = decodeText(key + ".algorithm", *p);
        if (!a) return std::unexpected(a.error());
        nk.Algorithm = std::move(*a);
      }
      if (const Value* p = Lookup(k.as_map(), "secret")) {
        auto sec = decodeText(key + ".secret", *p);
        if (!sec) return std::unexpected(sec.error());
        nk.Secret = std::move(*sec);
      }
      keys[name] = std::move(nk);
    }
    cfg.NotifyTSIG = std::move(keys);
  }
  if (const Value* v = Lookup(settings, "cluster")) {
    auto c = decodeCluster("cluster", *v);
    if (!c) return std::unexpected(c.error());
    cfg.Cluster = std::move(*c);
  }
  if (const Value* v = Lookup(settings, "group")) {
    if (!v->is_map()) return wrongType("group", "a table", *v);
    for (const auto& [name, g] : v->as_map()) {
      auto group = decodeGroup("group." + name, g);
      if (!group) return std::unexpected(group.error());
      cfg.Groups[name] = std::move(*group);
    }
  }
  if (const Value* v = Lookup(settings, "plugins")) {
    if (!v->is_map()) return wrongType("plugins", "a table", *v);
    std::map<std::string, ValueMap> plugins;
    for (const auto& [name, opts] : v->as_map()) {
      auto m = decodeMap("plugins." + name, opts);
      if (!m) return std::unexpected(m.error());
      plugins[name] = std::move(*m);
    }
    // Unlike notify_tsig, an empty plugins table counts as not set at all.
    if (!plugins.empty()) cfg.Plugins = std::move(plugins);
  }
  return cfg;
}

// Whether the hook's command can be started: a program given by an absolute
// path, a regular file this process may execute. Checked at every load, so
// that a hook removed or made unexecutable shows at start or reload rather
// than at the first change.
Status checkOnChange(const std::string& q, const std::vector<std::string>& cmd) {
  if (cmd.empty()) {
    return Failf(ErrorKind::kInvalidArgument,
                 "group {}: on_change must list the program and its arguments", q);
  }
  // The first item is the program and the rest are its arguments, which are not checked. An
  // absolute path keeps the result independent of the working directory and of PATH.
  const std::string& program = cmd.front();
  if (program.empty() || program.front() != '/') {
    return Failf(ErrorKind::kInvalidArgument,
                 "group {}: on_change program must be an absolute path, got {}", q, Quote(program));
  }
  // stat follows symbolic links, so a link to a regular file is accepted. The type is tested
  // before the execute permission because a directory usually has execute bits too and would pass
  // access.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return Failf(ErrorKind::kInvalidArgument, "group {}: on_change program {}: {}", q,
                 Quote(program), ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Failf(ErrorKind::kInvalidArgument, "group {}: on_change program {}: not a regular file",
                 q, Quote(program));
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return Failf(ErrorKind::kInvalidArgument, "group {}: on_change program {}: not executable", q,
                 Quote(program));
  }
  return Ok();
}

// Whether the text is empty or holds only white space, Unicode spaces included.
bool isBlank(std::string_view s) {
  // Walks by character, not by byte, as a Unicode space takes several bytes. A negative code point
  // counts as content, so such text is not blank. The empty text never enters the loop and is
  // blank.
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.cp < 0 || !IsSpaceRune(r.cp)) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

// A group's bootstrap and bootstrap_delay; q is its quoted name.
Status validateBootstrap(const std::string& q, const GroupConfig& g) {
  // An unset bootstrap is allowed; a set one must match one of the three constants exactly, case
  // included.
  if (g.Bootstrap && *g.Bootstrap != kBootstrapOff && *g.Bootstrap != kBootstrapSignal &&
      *g.Bootstrap != kBootstrapSignalOrDelay) {
    return Failf(ErrorKind::kInvalidArgument, "group {}: bootstrap must be one of: {}, {}, {}", q,
                 kBootstrapOff, kBootstrapSignal, kBootstrapSignalOrDelay);
  }
  if (!g.BootstrapDelay) return Ok();
  // A delay that nothing waits for would only mislead whoever reads the file.
  if (!BootstrapsByDelay(g)) {
    return Failf(ErrorKind::kInvalidArgument,
                 "group {}: bootstrap_delay is only valid with bootstrap = \"{}\"", q,
                 kBootstrapSignalOrDelay);
  }
  // Both limits are themselves allowed. The message prints them in whole hours, and duration_cast
  // drops any remainder, so limits that are not whole hours would be shown wrongly.
  if (*g.BootstrapDelay < kMinBootstrapDelay || *g.BootstrapDelay > kMaxBootstrapDelay) {
    return Failf(ErrorKind::kInvalidArgument,
                 "group {}: bootstrap_delay must be at least {}h and at most {}h", q,
                 std::chrono::duration_cast<std::chrono::hours>(kMinBootstrapDelay).count(),
                 std::chrono::duration_cast<std::chrono::hours>(kMaxBootstrapDelay).count());
  }
  return Ok();
}

// The NOTIFY listener's settings.
Status validateNotify(const Config& cfg) {
  if (cfg.NotifyListen) {
    if (cfg.NotifyListen->empty())
      return Fail("notify_listen must list at least one address", ErrorKind::kInvalidArgument);
    std::set<std::pair<std::string, uint16_t>> seen;
    for (const auto& text : *cfg.NotifyListen) {
      auto addr = ParseListenAddress(text, "notify_listen");
      if (!addr) return std::unexpected(addr.error());
      if (!seen.emplace(addr->host, addr->port).second) {
        return Failf(ErrorKind::kInvalidArgument, "notify_listen {}: listed twice", Quote(text));
      }
    }
  }
  if (cfg.NotifyMinInterval && *cfg.NotifyMinInterval <= Duration(0))
    return Fail("notify_min_interval must be greater than zero", ErrorKind::kInvalidArgument);
  if (cfg.NotifyTSIG) {
    for (const auto& [name, key] : *cfg.NotifyTSIG) {
      const std::string q = Quote(name);
      if (isBlank(name))
        return Fail("notify_tsig: key name must not be empty", ErrorKind::kInvalidArgument);
      if (key.Secret.empty())
        return Failf(ErrorKind::kInvalidArgument, "notify_tsig {}: secret must be set", q);
      // An empty algorithm passes, so the setting may be left out; only a name that was given has
      // to be in the list.
      if (!key.Algorithm.empty() && !dns::IsTSIGAlgorithm(key.Algorithm)) {
        return Failf(ErrorKind::kInvalidArgument, "notify_tsig {}: algorithm must be one of: {}", q,
                     fmt::join(dns::kTSIGAlgorithms, ", "));
      }
    }
  }
  return Ok();
}

// Whether the text can stand as one segment of an etcd key path: not empty,
// not "." or "..", without '/', white space or control characters, at most
// kMaxClusterSegment bytes. what names it in the error ("name", "member").
Status checkKeySegment(std::string_view what, std::string_view text) {
  // Puts the setting's name and the quoted text in front of the reason. The empty text is handled
  // apart below, where there is nothing to quote.
  const auto fail = [&](std::string_view why) -> std::unexpected<Error> {
    return Failf(ErrorKind::kInvalidArgument, "cluster: {} {} {}", what, Quote(text), why);
  };
  if (text.empty())
    return Failf(ErrorKind::kInvalidArgument, "cluster: {} must not be empty", what);
  if (text == "." || text == "..") return fail("cannot be a segment of a key path");
  // Counts bytes, not characters: a name of ten two-byte letters counts as 20.
  if (text.size() > kMaxClusterSegment) {
    return fail(fmt::format("is longer than {} bytes", kMaxClusterSegment));
  }
  if (text.find('/') != std::string_view::npos) return fail("must not contain '/'");
  for (size_t i = 0; i < text.size();) {
    // Decoding first matters for the C1 range 0x80 to 0x9f, whose byte values also occur inside
    // ordinary multi-byte characters. A byte-wise test would refuse those letters.
    const Rune r = DecodeRune(text, i);
    // C0 and C1 controls and DEL, and every space, Unicode ones included.
    const bool control = r.cp >= 0 && (r.cp < 0x20 || (r.cp >= 0x7f && r.cp < 0xa0));
    if (control || (r.cp >= 0 && IsSpaceRune(r.cp))) {
      return fail("must not contain white space or control characters");
    }
    i += static_cast<size_t>(r.size);
  }
  return Ok();
}

// Whether an etcd endpoint is an http or https URL with a host part.
bool isEndpointURL(std::string_view url) {
  // Stays empty when neither scheme matches, which makes the authority empty as well, so one test
  // below covers both a missing scheme and a missing host.
  std::string_view rest;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (url.size() >= scheme.size() && EqualFold(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the comparison with 0x20; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Whether a file the cluster's TLS needs can be read now, so that a missing
// or unreadable one fails the load rather than the first connection.
Status checkReadable(std::string_view key, const std::string& path) {
  // The type is checked before opening because opening a FIFO for reading blocks until a writer
  // appears, which would hang the load.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Failf(ErrorKind::kInvalidArgument, "cluster: {} {}: {}", key, Quote(path),
                 ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Failf(ErrorKind::kInvalidArgument, "cluster: {} {}: not a regular file", key,
                 Quote(path));
  }
  // Opening is itself the permission test; nothing is read and the descriptor is closed again at
  // once. O_CLOEXEC keeps it from leaking into a program started by another thread in the
  // meantime.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failf(ErrorKind::kInvalidArgument, "cluster: {} {}: {}", key, Quote(path),
                 ErrnoText(errno));
  }
  ::close(fd);
  return Ok();
}

// Whether the text is a domain name as a zone list may hold it: ASCII
// letters, digits, hyphens and underscores in labels of 1 to 63 characters,
// at most 253 in all, a final dot allowed; the reason when it is not.
std::optional<std::string> badZoneName(std::string_view name) {
  // Removes one final dot only. "example.com." is checked as "example.com", while "example.com.."
  // still ends in a dot and is reported as having an empty label. A lone "." becomes empty and is
  // the root.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return "the root is not a zone of a group";
  if (name.size() > 253) return "longer than 253 characters";
  // Length of the label being read, reset at a dot. A dot met at zero means a leading dot or two
  // in a row.
  size_t label = 0;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return "an empty label";
      label = 0;
      continue;
    }
    // Tested before isalnum, whose answer for bytes above 0x7f depends on the locale. It also
    // gives internationalised names a message that says how to write them.
    if (u >= 0x80) return "not ASCII (write an internationalised name as its A-label, xn--...)";
    if (!std::isalnum(u) && c != '-' && c != '_')
      return fmt::format("the character {}", Quote(std::string(1, c)));
    if (++label > 63) return "a label longer than 63 characters";
  }
  // The loop checks a label only when it meets a dot, so the last one, which has no dot after it,
  // is checked here.
  if (label == 0) return "an empty label";
  return std::nullopt;
}

// Appends the file's names to g.Zones and records the line of each. ZonesFile must be set. The
// file counters are reset but Zones is not, so this is to run once on a freshly decoded group.
// After an error the group may hold part of the file, and Load then drops the whole Config.
Status readZonesFile(const std::string& q, GroupConfig& g) {
  const std::string& path = *g.ZonesFile;
  const auto fail = [&](const std::string& what) {
    return Failf(ErrorKind::kInvalidArgument, "group {}: zones_file {}: {}", q, Quote(path), what);
  };
  if (path.empty() || path.front() != '/') return fail("must be an absolute path");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrnoText(errno));
  const UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto text = ReadAll(fd, path);
  if (!text) return fail(text.error().message());
  const std::string_view all(*text);
  g.ZonesFromFile = 0;
  g.ZoneFileLines.clear();
  // An upper bound on the names, as a line holds at most one: "a\nb" has one newline and two
  // lines. Reserving once avoids repeated growth when a file lists very many zones.
  const size_t lines = static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
  g.Zones.reserve(g.Zones.size() + lines);
  g.ZoneFileLines.reserve(lines);
  uint32_t line = 0;
  for (size_t at = 0; at < all.size();) {
    // On a last line without a newline, find returns npos, the largest size_t, and min turns it
    // into the end of the text. Then at becomes all.size() + 1, which ends the loop.
    const size_t end = std::min(all.find('\n', at), all.size());
    std::string_view l = all.substr(at, end - at);
    at = end + 1;
    ++line;
    // A comment may follow a name on the same line. No valid zone name contains '#', so cutting
    // there loses nothing.
    if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    // The carriage return is trimmed as well, so files with CRLF line ends give the same names.
    const size_t b = l.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) continue;
    l = l.substr(b, l.find_last_not_of(" \t\r") - b + 1);
    // Looked for before badZoneName so that two names on a line get a message of their own instead
    // of a complaint about the space character.
    if (l.find_first_of(" \t") != std::string_view::npos) {
      return fail(fmt::format("line {}: more than one name on the line", line));
    }
    if (auto why = badZoneName(l)) {
      return fail(fmt::format("line {}: {} is not a zone name: {}", line, Quote(l), *why));
    }
    g.Zones.emplace_back(l);
    // Grows in step with ZonesFromFile: entry k belongs to the k-th name from the file, which is
    // how validate finds the line to print.
    g.ZoneFileLines.push_back(line);
    ++g.ZonesFromFile;
  }
  return Ok();
}

// The [cluster] table.
Status validateCluster(const ClusterConfig& c) {
  // Cheap checks on the text come first and the TLS files, which need system calls, last. An error
  // in the settings is thus reported before the state of the disk.
  if (c.EtcdEndpoints.empty()) {
    return Fail("cluster: etcd_endpoints must hold at least one URL", ErrorKind::kInvalidArgument);
  }
  for (const std::string& url : c.EtcdEndpoints) {
    if (!isEndpointURL(url)) {
      return Failf(ErrorKind::kInvalidArgument,
                   "cluster: etcd_endpoints: {} is not an http or https URL", Quote(url));
    }
  }
  if (c.Name.empty()) return Fail("cluster: name is required", ErrorKind::kInvalidArgument);
  if (auto st = checkKeySegment("name", c.Name); !st) return st;
  // An unset member falls back to the host name, which must pass the same test because it becomes
  // a key segment too. If the host name cannot be read, EffectiveMember gives an empty text and
  // the check fails here.
  if (!c.Member.empty()) {
    if (auto st = checkKeySegment("member", c.Member); !st) return st;
  } else if (auto st = checkKeySegment("member (the host name)", EffectiveMember(c)); !st) {
    return st;
  }
  if (c.LeaseTTL && (*c.LeaseTTL < kMinLeaseTTL || *c.LeaseTTL > kMaxLeaseTTL)) {
    return Failf(ErrorKind::kInvalidArgument,
                 "cluster: lease_ttl must be at least {}s and at most {}m",
                 std::chrono::duration_cast<std::chrono::seconds>(kMinLeaseTTL).count(),
                 std::chrono::duration_cast<std::chrono::minutes>(kMaxLeaseTTL).count());
  }
  if (c.EtcdUser && c.EtcdUser->empty())
    return Fail("cluster: etcd_user must not be empty", ErrorKind::kInvalidArgument);
  if (c.EtcdPassword && c.EtcdPassword->empty())
    return Fail("cluster: etcd_password must not be empty", ErrorKind::kInvalidArgument);
  if (c.EtcdPassword && !c.EtcdUser)
    return Fail("cluster: etcd_password requires etcd_user", ErrorKind::kInvalidArgument);
  if (c.EtcdUser && !c.EtcdPassword)
    return Fail("cluster: etcd_user requires etcd_password", ErrorKind::kInvalidArgument);
  // The certificate and its key are useful only together, so setting one without the other is
  // refused in both directions. The CA file stands alone.
  if (c.EtcdCertFile && !c.EtcdKeyFile)
    return Fail("cluster: etcd_cert_file requires etcd_key_file", ErrorKind::kInvalidArgument);
  if (c.EtcdKeyFile && !c.EtcdCertFile)
    return Fail("cluster: etcd_key_file requires etcd_cert_file", ErrorKind::kInvalidArgument);
  const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
      {"etcd_ca_file", &c.EtcdCAFile},
      {"etcd_cert_file", &c.EtcdCertFile},
      {"etcd_key_file", &c.EtcdKeyFile},
  };
  for (const auto& [key, path] : files) {
    // The pair holds a pointer to an optional: the first star reaches the optional, which is false
    // when unset, and the second below reaches its path.
    if (!*path) continue;
    if (auto st = checkReadable(key, **path); !st) return st;
  }
  return Ok();
}

// The keys a configuration may hold, as a tree. A node is either open (a
// setting's value, or a table whose keys are not checked) or a table of known
// keys, where any_key, when set, stands for keys the user names (groups,
// plugins, TSIG keys).
struct KeyNode {
  bool open = false;
  std::map<std::string, KeyNode> keys;
  // Null means that only the names in keys are accepted. Being a pointer, it also lets a node
  // refer to its own type without containing itself, and copies of a node share the same read-only
  // subtree.
  std::shared_ptr<const KeyNode> any_key;
};

KeyNode openNode() {
  KeyNode n;
  n.open = true;
  return n;
}

// Entries are open nodes, so nothing beneath them is looked at. Names must be in lower case, as
// findUnknownKeys lowers a key before looking it up.
KeyNode tableNode(std::initializer_list<std::string_view> settings) {
  KeyNode t;
  for (const std::string_view k : settings) t.keys.emplace(k, openNode());
  return t;
}

// A table of the options at the key paths ("server", "tsig.key_name").
KeyNode optionTable(const std::vector<std::string>& paths) {
  KeyNode t;
  for (const std::string& path : paths) {
    KeyNode* n = &t;
    // Indexing creates missing nodes and reuses existing ones, so paths with a common start share
    // a table: "tsig.key_name" and "tsig.secret" give one tsig node with two leaves. Only the last
    // node of a path is opened; tsig itself stays closed and its other keys are reported.
    for (const std::string& part : SplitPath(ToLower(path))) n = &n->keys[part];
    n->open = true;
  }
  return t;
}

// Repeats the keys decodeGroup reads; a name missing here would be reported as unknown although it
// takes effect.
KeyNode groupNode(KeyNode plugin_config) {
  KeyNode g = tableNode({"plugin", "check_interval", "error_retry_interval", "zones", "zones_file",
                         "safety", "on_change", "confirm_timeout", "bootstrap", "bootstrap_delay",
                         "allow_delete"});
  g.keys.emplace("plugin_config", std::move(plugin_config));
  return g;
}

// The keys of this configuration: a group's plugin_config as its plugin
// reads it, when the plugin is known.
KeyNode knownKeys(const Config& cfg, const PluginOptionNames& plugins) {
  KeyNode root = tableNode({"status_file", "dns_timeout", "dns_max_inflight", "log_level",
                            "http_listen", "http_token", "notify_listen", "notify_min_interval"});
  KeyNode tsig_keys;
  tsig_keys.any_key = std::make_shared<KeyNode>(tableNode({"algorithm", "secret"}));
  root.keys.emplace("notify_tsig", std::move(tsig_keys));
  root.keys.emplace(
      "cluster", tableNode({"etcd_endpoints", "name", "member", "lease_ttl", "etcd_user",
                            "etcd_password", "etcd_ca_file", "etcd_cert_file", "etcd_key_file"}));

  KeyNode groups;
  for (const auto& [name, g] : cfg.Groups) {
    // For a plugin without registered option names the options cannot be judged, so its
    // plugin_config is left open and nothing in it is reported.
    auto it = plugins.Group.find(g.Plugin);
    groups.keys.emplace(
        name, groupNode(it == plugins.Group.end() ? openNode() : optionTable(it->second)));
  }
  // A group of the files that a variable hid.
  groups.any_key = std::make_shared<KeyNode>(groupNode(openNode()));
  root.keys.emplace("group", std::move(groups));

  KeyNode globals;
  // Once any global names are given, a plugins entry for another name is itself reported as
  // unknown. With none given, the line after the loop accepts any name and any options.
  for (const auto& [name, paths] : plugins.Global) {
    globals.keys.emplace(ToLower(name), optionTable(paths));
  }
  if (plugins.Global.empty()) globals.any_key = std::make_shared<KeyNode>(openNode());
  root.keys.emplace("plugins", std::move(globals));
  return root;
}

// Where a table stands, for a record: "top level", "group \"main\"",
// "group \"main\" plugin_config.tsig", "plugins \"ovh-v1\"".
std::string tableText(const std::vector<std::string>& path) {
  if (path.empty()) return "top level";
  std::string out = path[0];
  size_t i = 1;
  // In these three tables the second part is a name chosen by the user, so it is quoted and set
  // apart from the fixed key names.
  if (path.size() > 1 && (path[0] == "group" || path[0] == "plugins" || path[0] == "notify_tsig")) {
    out += " " + Quote(path[1]);
    i = 2;
  }
  // The separator is a space before the first part and a dot from then on: group, main,
  // plugin_config, tsig becomes group "main" plugin_config.tsig.
  for (std::string sep = " "; i < path.size(); ++i, sep = ".") out += sep + path[i];
  return out;
}

// Adds to out the keys of one file's table that known does not have, each
// once; path is where the table stands.
void findUnknownKeys(const ValueMap& table, const KeyNode& known, std::vector<std::string>& path,
                     const std::string& file, std::set<std::pair<std::string, std::string>>& seen,
                     std::vector<UnknownKey>& out) {
  for (const auto& [key, value] : table) {
    // path serves as one shared stack for the whole recursion. Its depth is noted here and
    // restored after each key, however many parts the key pushed.
    const size_t depth = path.size();
    const KeyNode* node = &known;
    // A quoted key with dots names nested tables, as everywhere in the settings.
    for (const std::string& part : SplitPath(key)) {
      // Everything below an open node is accepted. The node stays open and non-null, which also
      // prevents the descent below.
      if (node->open) break;
      const std::string lower = ToLower(part);
      auto it = node->keys.find(lower);
      // A listed name is preferred to any_key, so a group present in the Config is checked against
      // its own plugin's options and only other names get the general node.
      const KeyNode* next = it != node->keys.end() ? &it->second : node->any_key.get();
      if (next == nullptr) {
        std::string where = tableText(path);
        // The record keeps the key as it was written, while duplicates are matched in lower case.
        // For the key "tsig.colour" in a closed plugin_config, the first part is found and pushed,
        // so "colour" is reported under plugin_config.tsig.
        if (seen.emplace(where, lower).second) out.push_back({part, std::move(where), file});
        // Marks the key as done, so an unknown table is reported once and not again for the keys
        // inside it.
        node = nullptr;
        break;
      }
      path.push_back(lower);
      node = next;
    }
    if (node != nullptr && !node->open && value.is_map()) {
      findUnknownKeys(value.as_map(), *node, path, file, seen, out);
    }
    path.resize(depth);
  }
}
}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    // No variable can have such a name; getenv would match a prefix of one.
    if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return std::nullopt;
    // Copied into a string straight away because a later setenv or putenv may change what the
    // pointer refers to. A variable that is set but empty gives an empty text, not an absent one.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<Config> Load(const std::string& path) { return Load(path, ProcessEnv()); }

// The steps depend on their order. Sources are merged before decoding, zone files are read before
// validate so that its rules cover their names, and unknown keys are sought last, in a Config
// known to be valid. The flag behind zones_file_failed tells the caller whether a zones_file was
// behind the failure; it is cleared on entry and may be null.
Result<Config> Load(const std::string& path, const EnvLookup& env, const PluginOptionNames& plugins,
                    bool* zones_file_failed) {
  // Gives the pointer a target when the caller passed none, so the code below can write through it
  // without testing.
  bool from_file = false;
  if (zones_file_failed == nullptr) zones_file_failed = &from_file;
  *zones_file_failed = false;
  Loader loader;
  // Defaults are given as text and take the same decoding path as a user's values; "5s" goes
  // through ParseDuration.
  loader.SetDefault("status_file", std::string("/var/lib/keyferry/status.json"));
  loader.SetDefault("dns_timeout", std::string("5s"));
  loader.SetDefault("log_level", std::string("info"));
  // No default, so that a dump leaves it out unless it is set.
  loader.BindEnv("dns_max_inflight");
  loader.BindEnv("http_listen");
  loader.BindEnv("http_token");
  loader.SetEnvPrefix(kEnvPrefix);

  if (auto st = loader.ReadConfigFile(path); !st) {
    return WrapFail(fmt::format("reading config {}", path), st.error());
  }

  // For a path without a directory part this is conf.d in the working directory.
  const std::string conf_dir =
      (std::filesystem::path(path).parent_path() / kConfDirName).lexically_normal().string();
  // conf.d is merged after the main file and before Settings is called, so decode sees one
  // combined tree.
  if (auto st = mergeConfD(loader, conf_dir); !st) {
    return WrapFail("loading conf.d", st.error());
  }

  auto cfg = decode(loader.Settings(env));
  if (!cfg) return WrapFail("parsing config", cfg.error());

  for (auto& [name, g] : cfg->Groups) {
    // Zero always means the default; negative values are left for validate.
    if (g.CheckInterval == Duration(0)) g.CheckInterval = kDefaultCheckInterval;
    if (g.ErrorRetryInterval == Duration(0)) g.ErrorRetryInterval = kDefaultErrorRetryInterval;
    // Read before validate because a group may name its zones in the file alone: with Zones still
    // empty it would be refused as having no zones.
    if (g.ZonesFile) {
      if (auto st = readZonesFile(Quote(name), g); !st) {
        *zones_file_failed = true;
        return std::unexpected(st.error());
      }
    }
  }

  if (auto st = validate(*cfg, zones_file_failed); !st) return std::unexpected(st.error());

  // Needs the decoded groups, since the options allowed in a plugin_config depend on the plugin
  // that the group names.
  const KeyNode known = knownKeys(*cfg, plugins);
  // Goes through the layers one by one instead of the merged settings, as only a layer still knows
  // its source. The seen set starts afresh for each, so a key misspelt in two files is recorded
  // for both.
  for (const Layer& layer : loader.layers()) {
    std::vector<std::string> where;
    std::set<std::pair<std::string, std::string>> seen;
    findUnknownKeys(layer.keys, known, where, layer.source, seen, cfg->UnknownKeys);
  }
  return cfg;
}

// Kept apart from Load, which has no logger, so the caller decides when and where the warnings go.
void LogWarnings(const Config& cfg, const logging::Logger& log) {
  for (const UnknownKey& k : cfg.UnknownKeys) {
    log.Warn("unknown configuration key", {{"key", k.Key}, {"table", k.Table}, {"file", k.File}});
  }
  for (const auto& [name, g] : cfg.Groups) {
    const std::pair<const char*, Duration> intervals[] = {
        {"check_interval", g.CheckInterval}, {"error_retry_interval", g.ErrorRetryInterval}};
    for (const auto& [key, interval] : intervals) {
      // Allowed but unusual, such as 500ms. Zero and negative intervals do not get this far in a
      // Config from Load, as validate refuses them.
      if (interval < std::chrono::seconds(1)) {
        log.Warn("interval under one second", {{"group", name}, {key, interval}});
      }
    }
  }
}

std::string CanonicalZone(std::string_view name) { return dns::CanonicalName(name); }

namespace {

// Zone names by their canonical form (ASCII letters in any case, a final dot
// or none), in one flat open-addressing table of hashes and indices.
class CanonicalSet {
 public:
  explicit CanonicalSet(size_t n) {
    // The smallest power of two, from 16 up, that is at least 2n + 1: 7 names fit in 16 slots, 8
    // names need 17 and get 32. More than half the slots therefore stay free.
    size_t size = 16;
    while (size < 2 * n + 1) size *= 2;
    slots_.assign(size, Slot{0, kEmpty});
  }
  // The index stored for the name's canonical form, storing `index` when
  // the form is new; name_of(k) gives the name stored under index k.
  template <class NameOf>
  size_t Insert(std::string_view name, size_t index, const NameOf& name_of) {
    const uint64_t h = hash(name);
    // The mask replaces a modulo and works only because the size is a power of two. A taken slot
    // sends the search to the next one, wrapping at the end. The table does not grow, so no more
    // than n distinct names may be stored; the free slots that remain are what ends the search for
    // a new name.
    for (size_t s = h & (slots_.size() - 1);; s = (s + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[s];
      if (slot.index == kEmpty) {
        slot = Slot{h, index};
        return index;
      }
      // The stored hash rules out nearly all other names without fetching their text. The names
      // are still compared, since two different ones can share a hash.
      if (slot.hash == h && same(name_of(slot.index), name)) return slot.index;
    }
  }

 private:
  // Marks a free slot, so SIZE_MAX itself cannot be stored as an index.
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    uint64_t hash;
    size_t index;
  };
  static std::string_view trimmed(std::string_view n) {
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    return n;
  }
  // Folds ASCII letters only and does not depend on the locale, unlike std::tolower.
  static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  // Has to ignore whatever same ignores, the final dot and ASCII case; otherwise equal names would
  // start at different slots and a duplicate would be missed. The cast to unsigned char keeps a
  // negative char from being sign-extended into the upper bits.
  static uint64_t hash(std::string_view n) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (const char c : trimmed(n))
      h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211ULL;
    return h;
  }
  static bool same(std::string_view a, std::string_view b) {
    return EqualFold(trimmed(a), trimmed(b));
  }
  std::vector<Slot> slots_;
};

}  // namespace

// Returns at the first broken rule, so later checks can rely on earlier ones. zones_file_failed
// may be null and is written only for a duplicate zone, the one error here that can stem from a
// zones_file.
Status validate(const Config& cfg, bool* zones_file_failed) {
  if (cfg.StatusFile.empty())
    return Fail("status_file must not be empty", ErrorKind::kInvalidArgument);
  if (cfg.DNSTimeout <= Duration(0))
    return Fail("dns_timeout must be greater than zero", ErrorKind::kInvalidArgument);
  if (cfg.DNSMaxInflight) {
    if (*cfg.DNSMaxInflight <= 0)
      return Fail("dns_max_inflight must be greater than zero", ErrorKind::kInvalidArgument);
    if (*cfg.DNSMaxInflight > kMaxDNSMaxInflight) {
      return Failf(ErrorKind::kInvalidArgument, "dns_max_inflight must be at most {}",
                   kMaxDNSMaxInflight);
    }
  }
  if (cfg.LogLevel.empty()) return Fail("log_level must not be empty", ErrorKind::kInvalidArgument);
  const std::string level = ToLower(cfg.LogLevel);
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return Fail("log_level must be one of: debug, info, warn, error", ErrorKind::kInvalidArgument);
  }
  if (cfg.HTTPListen) {
    if (auto addr = ParseListenAddress(*cfg.HTTPListen); !addr)
      return std::unexpected(addr.error());
  }
  // An empty token would make "Bearer " a password.
  if (cfg.HTTPToken && cfg.HTTPToken->empty())
    return Fail("http_token must not be empty", ErrorKind::kInvalidArgument);
  if (auto st = validateNotify(cfg); !st) return st;
  if (cfg.Cluster) {
    if (auto st = validateCluster(*cfg.Cluster); !st) return st;
  }
  if (cfg.Groups.empty())
    return Fail("no groups defined in configuration", ErrorKind::kInvalidArgument);

  // " (FILE line N)" for a zone read from a zones_file, "" for another.
  const auto where = [](const GroupConfig& g, size_t i) {
    // Names from the file sit at the end of Zones. With 5 zones of which 3 are from the file,
    // indices 0 and 1 are written in the configuration, and index 3 is the second name from the
    // file, whose line is ZoneFileLines[1].
    const size_t first_from_file = g.Zones.size() - g.ZonesFromFile;
    if (i < first_from_file) return std::string();
    return fmt::format(" ({} line {})", Quote(*g.ZonesFile), g.ZoneFileLines[i - first_from_file]);
  };
  // Where the walk met each canonical name first: a table of every zone
  // there is, flat, so that a million zones cost no allocation each.
  struct FirstSeen {
    // Points into cfg, which does not change during the walk, so no name is copied.
    const std::string* group;
    const GroupConfig* config;
    size_t index;  // in config->Zones
  };
  // Summed beforehand because CanonicalSet has a fixed size and must have room for all names,
  // including the case where none repeats.
  size_t total = 0;
  for (const auto& [name, g] : cfg.Groups) total += g.Zones.size();
  CanonicalSet seen(total);
  std::vector<FirstSeen> first_seen;
  first_seen.reserve(total);
  for (const auto& [name, g] : cfg.Groups) {
    if (name.empty()) return Fail("group with empty name", ErrorKind::kInvalidArgument);
    const std::string q = Quote(name);
    if (g.Plugin.empty())
      return Failf(ErrorKind::kInvalidArgument, "group {}: plugin not specified", q);
    if (g.CheckInterval <= Duration(0)) {
      return Failf(ErrorKind::kInvalidArgument,
                   "group {}: check_interval must be greater than zero", q);
    }
    // A zone must never be retried without a pause.
    if (g.ErrorRetryInterval <= Duration(0)) {
      return Failf(ErrorKind::kInvalidArgument,
                   "group {}: error_retry_interval must be greater than zero", q);
    }
    if (g.Safety && *g.Safety != kSafetyStandard && *g.Safety != kSafetyStrict) {
      return Failf(ErrorKind::kInvalidArgument, "group {}: safety must be one of: {}, {}", q,
                   kSafetyStandard, kSafetyStrict);
    }
    if (g.OnChange) {
      if (auto st = checkOnChange(q, *g.OnChange); !st) return st;
    }
    if (g.ConfirmTimeout && *g.ConfirmTimeout <= Duration(0)) {
      return Failf(ErrorKind::kInvalidArgument,
                   "group {}: confirm_timeout must be greater than zero", q);
    }
    if (auto st = validateBootstrap(q, g); !st) return st;
    if (g.Zones.empty()) return Failf(ErrorKind::kInvalidArgument, "group {}: no zones defined", q);
    if (!g.PluginConfig || g.PluginConfig->empty()) {
      return Failf(ErrorKind::kInvalidArgument, "group {}: plugin_config must be set", q);
    }
    for (size_t i = 0; i < g.Zones.size(); ++i) {
      const std::string& zone = g.Zones[i];
      if (isBlank(zone))
        return Failf(ErrorKind::kInvalidArgument, "group {}: zone must not be empty", q);
      // Used as the index offered to Insert. Getting the same number back means the name is new,
      // and the record must be pushed right then, so that indices in the set and positions in
      // first_seen stay equal. A smaller number is the position of the earlier zone.
      const size_t next = first_seen.size();
      const size_t at = seen.Insert(zone, next, [&](size_t k) -> const std::string& {
        return first_seen[k].config->Zones[first_seen[k].index];
      });
      if (at == next) {
        first_seen.push_back(FirstSeen{&name, &g, i});
      } else {
        const FirstSeen& first = first_seen[at];
        const std::string& first_zone = first.config->Zones[first.index];
        // With "example.com" in one group and "Example.com." in another, the message names the
        // first and adds the second spelling, since the user could not otherwise find it by
        // searching. Identical spellings need no addition.
        const std::string spelling = first_zone == zone ? "" : fmt::format(" (as {})", Quote(zone));
        if (zones_file_failed != nullptr) {
          *zones_file_failed = !where(*first.config, first.index).empty() || !where(g, i).empty();
        }
        return Failf(ErrorKind::kInvalidArgument, "zone {} defined in both group {}{} and {}{}{}",
                     Quote(first_zone), Quote(*first.group), where(*first.config, first.index), q,
                     spelling, where(g, i));
      }
    }
  }
  return Ok();
}

std::string EffectiveMember(const ClusterConfig& c) {
  if (!c.Member.empty()) return c.Member;
  // One byte more than the longest host name, so that a name cut short
  // still ends in a zero byte.
  char host[256] = {};
  // An empty result means the host name is unknown; validateCluster turns it into an error when no
  // member is set.
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

std::optional<Duration> EffectiveConfirmTimeout(const Config& cfg, const GroupConfig& g) {
  // The group's own setting wins. Without one, the default applies only when a NOTIFY listener is
  // configured; otherwise there is no timeout and the caller gets no value.
  if (g.ConfirmTimeout) return g.ConfirmTimeout;
  if (cfg.NotifyListen) return kDefaultConfirmTimeout;
  return std::nullopt;
}

// Accepts a numeric IPv4 address with a port, or an IPv6 address in brackets with one. Host names
// are not resolved, and an empty host as in ":5300" is refused, so listening on all IPv4 addresses
// has to be written 0.0.0.0. key only names the setting in errors.
Result<ListenAddress> ParseListenAddress(std::string_view text, std::string_view key) {
  const auto fail = [text, key](std::string_view what) -> std::unexpected<Error> {
    return Failf(ErrorKind::kInvalidArgument, "{} {}: {}", key, Quote(text), what);
  };
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ] after the IPv6 address");
    // For "[::1]:5300" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":5300". Whatever follows the bracket must begin with the port's colon.
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port");
    port = rest.substr(1);
    v6 = true;
  } else {
    // Searched from the right so that the port is split off first; a colon still left in the host
    // then reveals an IPv6 address without brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address needs brackets: its colons would hide the port's.
    if (host.find(':') != std::string_view::npos) {
      return fail(key == "http_listen"
                      ? "an IPv6 address must be written in brackets, as [::1]:9253"
                      : "an IPv6 address must be written in brackets, as [::1]:5300");
    }
  }
  if (port.empty()) return fail("missing port");
  int64_t number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return fail("port must be a number from 1 to 65535");
    number = number * 10 + (c - '0');
    // Stops before a long run of digits can overflow the integer; the number is already too large
    // and the range check below refuses it.
    if (number > 65535) break;
  }
  if (number < 1 || number > 65535) return fail("port must be a number from 1 to 65535");
  // inet_pton needs a terminated string, which a view into the middle of the text is not. It
  // serves only as a check here: the bytes it writes are not used, and the buffer of an IPv6
  // address is large enough for either family.
  const std::string host_text(host);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1) {
    return fail(v6 ? "not a numeric IPv6 address" : "not a numeric IPv4 address");
  }
  return ListenAddress{host_text, static_cast<uint16_t>(number)};
}

// Compares exact text and does not fold case or a final dot, so a zone must be given as the
// configuration spells it. An empty selection passes. The error names the first zone that no group
// lists.
Status CheckSelectedZones(const Config& cfg, const std::vector<std::string>& zones) {
  for (const auto& zone : zones) {
    const bool listed = std::any_of(cfg.Groups.begin(), cfg.Groups.end(), [&](const auto& g) {
      return std::find(g.second.Zones.begin(), g.second.Zones.end(), zone) != g.second.Zones.end();
    });
    if (!listed) {
      return Failf(ErrorKind::kInvalidArgument, "zone {} is not in any group", Quote(zone));
    }
  }
  return Ok();
}

}  // namespace keyferry::config
