/*
 * Builds a small DNS hierarchy on loopback for tests: a signed parent zone and its children,
 * served by named and, when asked, validated by unbound. The constructor makes a temporary
 * directory and runs Setup, which writes and signs the children first, gathers their DS records
 * into the parent's text, signs the parent and passes its key to StartServers as unbound's trust
 * anchor. GenerateKey must run before SignZone for a zone, since it records the key file that
 * SignZone looks up. Tools and servers alike start through Spawn; Run waits for a tool to end,
 * while server pids are kept until Stop. Failures are thrown by Fail.
 */
#include "support/peers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "dns/name.h"
#include "dns/outbound.h"
#include "dns/wire.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace keyferry::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("peers: " + what); }

// Searches PATH in order, then a fixed list of system directories, because an ordinary user's PATH
// may leave out the sbin directories where servers are installed. Returns an empty string when
// nothing executable is found.
std::string FindTool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin"}) {
    dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    const std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Available checks these names, so a tool newly passed to Run or StartServers belongs here too.
// unbound is required even when the options do not start it.
const char* const kTools[] = {"named",           "unbound",          "dnssec-keygen",
                              "dnssec-signzone", "dnssec-dsfromkey", "tsig-keygen"};

std::string Tool(const std::string& name) {
  std::string p = FindTool(name);
  if (p.empty()) Fail(name + " is not installed");
  return p;
}

// Starts exe with args in cwd, its standard output and error going to
// out_fd. The child dies with the process that started it, and gets a
// clean signal mask whatever the test process has blocked.
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
            int out_fd) {
  // argv_s owns the characters that argv points into, so it must be complete before the pointers
  // are taken. Both are built before the fork: in a threaded test process, the child could block
  // on a heap lock that another thread held.
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork so that the child can compare it with its own parent. Linux ties the
  // death signal to the thread that forks, so that thread must outlive the servers.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the signal would never come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // A blocked mask survives both fork and exec. With SIGTERM blocked, a server would ignore
    // StopProcess's request and last until the SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    // The child leaves by _exit, so it neither runs the test process's exit handlers nor flushes
    // its copied stdio buffers. Run sees the 127 as an ordinary tool failure.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a tool to its end and returns its output; throws when it fails.
std::string Run(const std::string& tool, const std::vector<std::string>& args,
                const std::string& cwd) {
  // Each run truncates the same file, so two runs must not overlap in one directory.
  const std::string out_path = cwd + "/.tool-output";
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot write " + out_path);
  const pid_t pid = Spawn(Tool(tool), args, cwd, fd);
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  // A tool killed by a signal has no exit status, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd = tool;
    for (const auto& a : args) cmd += " " + a;
    Fail(cmd + " failed:\n" + ss.str());
  }
  return ss.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  if (!out) Fail("cannot write " + path);
}

std::vector<std::string> Fields(const std::string& line) {
  std::stringstream ss(line);
  std::vector<std::string> out;
  for (std::string f; ss >> f;) out.push_back(f);
  return out;
}

// The first non-comment line of a tool's output or a key file that holds
// the record type, as fields.
std::vector<std::string> RecordFields(const std::string& text, const std::string& type,
                                      size_t* type_index) {
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    if (line.empty() || line[0] == ';') continue;
    auto f = Fields(line);
    // Compares whole fields, so DS does not match CDS. The index matters because a TTL may or may
    // not precede the class: in "a.example. IN DNSKEY 257 3 13 KEY" it is 2, and the flags are at
    // 3.
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == type) {
        *type_index = i;
        return f;
      }
    }
  }
  Fail("no " + type + " record in:\n" + text);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A port free for both UDP and TCP on 127.0.0.1 at the moment of asking.
uint16_t FreePort(const std::set<uint16_t>& taken) {
  // The kernel picks a UDP port, getsockname writes it into addr, and the TCP bind then tries that
  // same number. If any step fails, port stays 0 and the next attempt gets a new pair of sockets.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (::bind(u, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(u, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::bind(t, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(u);
    ::close(t);
    // Both sockets are closed by now, so the kernel may offer a port again that was chosen earlier
    // but not yet bound by its server; taken rules that out.
    if (port != 0 && !taken.contains(port)) return port;
  }
  Fail("no free loopback port");
}

// Asks with SIGTERM, polls 100 times at 50 ms (about 5 seconds), then kills. The pid is reset to
// -1 through the reference, which makes a repeated call do nothing.
void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was reaped elsewhere, as WaitUntilAnswering does when a server exits
    // early.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// The parent name must end in a dot, or the zone file would read ns and hostmaster relative to the
// origin. The TTL of 2 seconds keeps cached answers short-lived, and the last SOA field bounds how
// long a negative answer may be cached.
std::string Soa(const std::string& parent, uint32_t minimum = 2) {
  return fmt::format("$TTL 2\n@ IN SOA ns.{0} hostmaster.{0} 1 60 60 600 {1}\n@ IN NS ns.{0}\n",
                     parent, minimum);
}

// The key as a DNSKEY-layout record (DNSKEY, CDNSKEY).
std::string KeyText(const ZoneKey& k, std::string_view type) {
  return fmt::format("{} IN {} {} {} {} {}\n", k.zone, type, k.flags, k.protocol, k.algorithm,
                     k.public_key);
}

// The key's SHA-256 digest as a DS-layout record (DS, CDS).
std::string DSText(const ZoneKey& k, std::string_view type) {
  return fmt::format("{} IN {} {} {} 2 {}\n", k.zone, type, k.tag, k.algorithm, k.ds_digest);
}

}  // namespace

GeneratedTSIGKey TSIGKeygen(const std::string& algorithm, const std::string& name) {
  char tmpl[] = "/tmp/kf-tsig-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp failed");
  const std::string dir = tmpl;
  std::string out;
  try {
    out = Run("tsig-keygen", {"-a", algorithm, name}, dir);
  } catch (...) {
    // The error_code form does not throw, so a failed clean-up cannot replace the tool's own
    // error.
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // key "name" {
  //         algorithm hmac-sha256;
  //         secret "base64";
  // };
  const size_t open = out.find("secret \"");
  // The 8 is the length of the text searched for, including its opening quote. When that text is
  // absent, close becomes npos too, so one check covers both cases.
  const size_t close = open == std::string::npos ? open : out.find('"', open + 8);
  if (close == std::string::npos) Fail("no secret in tsig-keygen output:\n" + out);
  return {name, algorithm, out.substr(open + 8, close - open - 8), out};
}

bool Peers::Available(std::string* missing) {
  for (const char* t : kTools) {
    if (FindTool(t).empty()) {
      if (missing != nullptr) *missing = t;
      return false;
    }
  }
  return true;
}

Peers::Peers(PeersOptions opts) : opts_(std::move(opts)) {
  parent_ = dns::Qualify(opts_.parent);
  char tmpl[] = "/tmp/kf-peers-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  try {
    Setup();
  } catch (const std::exception& e) {
    // A constructor that throws gets no destructor call, so this handler does the clean-up itself.
    // The logs must be read before the directory that holds them is removed.
    std::string logs;
    if (named_pid_ > 0 || fs::exists(dir_ + "/named.log")) logs += "\nnamed log:\n" + NamedLog();
    if (unbound_pid_ > 0 || fs::exists(dir_ + "/unbound.log")) {
      logs += "\nunbound log:\n" + UnboundLog();
    }
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error(e.what() + logs);
  }
}

Peers::~Peers() {
  Stop();
  // Setting the variable to any value, even an empty one, keeps the directory for inspection.
  if (std::getenv("KEYFERRY_KEEP_PEERS") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// unbound goes first because it depends on named. Setup also calls this between attempts.
void Peers::Stop() {
  StopProcess(unbound_pid_);
  StopProcess(named_pid_);
}

// Holds keys for the parent and the served children only; any other name throws.
const ZoneKey& Peers::Key(const std::string& zone) const {
  const auto it = keys_.find(dns::Qualify(zone));
  if (it == keys_.end()) Fail("no key for " + zone);
  return it->second;
}

std::string Peers::NamedLog() const { return ReadFile(dir_ + "/named.log"); }
std::string Peers::UnboundLog() const { return ReadFile(dir_ + "/unbound.log"); }

ZoneKey Peers::GenerateKey(const std::string& zone) {
  // The tool prints the base name of the files it wrote, which is the first field of its output.
  const std::string base =
      Fields(Run("dnssec-keygen",
                 {"-q", "-K", dir_, "-a", "ECDSAP256SHA256", "-f", "KSK", "-n", "ZONE", zone},
                 dir_))
          .at(0);
  const std::string key_text = ReadFile(dir_ + "/" + base + ".key");
  size_t i = 0;
  const auto f = RecordFields(key_text, "DNSKEY", &i);
  // Four fields must follow the type: flags, protocol, algorithm and at least one piece of the
  // public key.
  if (f.size() < i + 5) Fail("unexpected key file " + base);
  ZoneKey k;
  k.zone = zone;
  k.flags = static_cast<uint16_t>(std::stoi(f[i + 1]));
  k.protocol = static_cast<uint8_t>(std::stoi(f[i + 2]));
  k.algorithm = static_cast<uint8_t>(std::stoi(f[i + 3]));
  // The base64 text may be split by spaces, so the remaining fields are joined.
  for (size_t j = i + 4; j < f.size(); ++j) k.public_key += f[j];
  // The file is named K<zone>+<alg>+<tag>.
  k.tag = static_cast<uint16_t>(std::stoi(base.substr(base.rfind('+') + 1)));
  // Here i is set again, to the position of DS. Tag, algorithm and digest type follow it, so the
  // digest starts at i + 4; it too may come in pieces, and is stored in lower case.
  const std::string ds = Run("dnssec-dsfromkey", {"-2", base + ".key"}, dir_);
  const auto d = RecordFields(ds, "DS", &i);
  for (size_t j = i + 4; j < d.size(); ++j) k.ds_digest += Lower(d[j]);
  // Key looks names up in qualified form, so zone has to be passed in that form.
  keys_[zone] = k;
  key_files_[zone] = base;
  return k;
}

void Peers::SignZone(const std::string& zone, const std::string& file, bool expired) {
  const std::string& base = key_files_.at(zone);
  // With -z the tool ignores the KSK flag and signs every record set with the key, which lets a
  // single key serve the whole zone.
  std::vector<std::string> args = {"-q", "-z", "-K", dir_, "-o", zone};
  if (expired) {
    // Signatures valid in January 2000 only; -P skips the check that would
    // refuse them.
    args.insert(args.end(), {"-P", "-s", "20000101000000", "-e", "20000201000000"});
  }
  args.insert(args.end(), {"-f", file + ".signed", file, base + ".key"});
  Run("dnssec-signzone", args, dir_);
}

void Peers::Setup() {
  std::set<std::string> labels;
  // The label names the child's zone and its file, so a duplicate would overwrite the first
  // child's data.
  for (const auto& c : opts_.children) {
    if (c.label.empty() || !labels.insert(c.label).second) Fail("bad child label " + c.label);
  }

  // Children first: the parent needs their DS records.
  std::string parent_zone = Soa(parent_, opts_.parent_soa_minimum) + "ns IN A 127.0.0.1\n";
  for (const auto& c : opts_.children) {
    const std::string zone = c.label + "." + parent_;
    // An unserved child is only a delegation: it has no key or zone file, and StartServers
    // configures nothing for it. Its parent_records can still add a DS.
    if (!c.served) {
      parent_zone += c.label + " IN NS ns." + parent_ + "\n";
      for (const auto& r : c.parent_records) parent_zone += r + "\n";
      continue;
    }
    const ZoneKey key = GenerateKey(zone);
    const bool is_signed = c.signing != ChildZone::Signing::kUnsigned;
    // The key stands in unsigned zones too: named refuses CDS and CDNSKEY
    // records without the DNSKEY they describe.
    std::string text = Soa(parent_) + KeyText(key, "DNSKEY");
    if (c.publish_cds) text += DSText(key, "CDS") + KeyText(key, "CDNSKEY");
    for (const auto& r : c.extra_records) text += r + "\n";
    // The zone name's final dot doubles as the separator: "a.example." gives "a.example.zone".
    // StartServers builds the same name with ".signed" added.
    const std::string file = zone + "zone";
    WriteFile(dir_ + "/" + file, text);
    if (is_signed) {
      SignZone(zone, file, c.signing == ChildZone::Signing::kExpired);
    } else {
      // Unsigned zones get the .signed name as well, so named's configuration needs one pattern
      // only.
      fs::copy_file(dir_ + "/" + file, dir_ + "/" + file + ".signed");
    }
    parent_zone += c.label + " IN NS ns." + parent_ + "\n";
    if (is_signed && c.ds_at_parent) {
      if (c.ds_digest_type == 2) {
        parent_zone += DSText(key, "DS");
      } else {
        const std::string flag = "-" + std::to_string(c.ds_digest_type);
        // The tool may add a warning ("WARNING: DS digest type ...") to its
        // output: keep the record's line alone.
        std::stringstream out(Run("dnssec-dsfromkey", {flag, key_files_.at(zone) + ".key"}, dir_));
        std::string line;
        while (std::getline(out, line) && line.find(" IN DS ") == std::string::npos) {
        }
        if (line.find(" IN DS ") == std::string::npos) Fail("no DS in dnssec-dsfromkey output");
        // When there is no warning, find returns npos and substr keeps the whole line.
        parent_zone += line.substr(0, line.find("WARNING")) + "\n";
      }
    }
    for (const auto& r : c.parent_records) parent_zone += r + "\n";
  }
  // The parent is signed last, once its text holds all the DS records; one added afterwards would
  // have no signature.
  const ZoneKey pkey = GenerateKey(parent_);
  parent_zone += KeyText(pkey, "DNSKEY");
  WriteFile(dir_ + "/" + parent_ + "zone", parent_zone);
  SignZone(parent_, parent_ + "zone", false);

  // Another process may take a port between our probe and the server's bind:
  // start again on other ports.
  for (int attempt = 1;; ++attempt) {
    try {
      // Only the servers are started again, with newly probed ports; the signed zones are reused.
      // Any runtime_error counts as a failed attempt, and the third is passed on.
      StartServers(pkey);
      return;
    } catch (const std::runtime_error&) {
      Stop();
      if (attempt == 3) throw;
    }
  }
}

void Peers::StartServers(const ZoneKey& pkey) {
  std::set<uint16_t> taken;
  named_port_ = FreePort(taken);
  taken.insert(named_port_);
  unbound_port_ = FreePort(taken);

  std::vector<std::string> zones = {parent_};
  for (const auto& c : opts_.children) {
    if (c.served) zones.push_back(c.label + "." + parent_);
  }

  // Doubled braces are fmt's escape for single ones. The pid and session key files are kept in the
  // test's directory, and the empty controls block turns off the control channel, so instances do
  // not compete for system paths or its fixed port.
  std::string named_conf = fmt::format(R"(options {{
  directory "{dir}";
  listen-on port {port} {{ 127.0.0.1; }};
  listen-on-v6 {{ none; }};
  pid-file "{dir}/named.pid";
  session-keyfile "{dir}/session.key";
  managed-keys-directory "{dir}";
  recursion no;
  dnssec-validation no;
  notify no;
  allow-query {{ any; }};
}};
controls {{ }};
)",
                                       fmt::arg("dir", dir_), fmt::arg("port", named_port_));
  for (const auto& zone : zones) {
    named_conf += fmt::format("zone \"{}\" {{\n  type primary;\n  file \"{}zone.signed\";\n{}}};\n",
                              zone, zone, zone == parent_ ? opts_.parent_zone_extra + "\n" : "");
  }
  named_conf += opts_.named_extra + "\n";
  WriteFile(dir_ + "/named.conf", named_conf);

  WriteFile(dir_ + "/parent.anchor", KeyText(pkey, "DNSKEY"));
  // unbound refuses to query loopback addresses by default, hence do-not-query-localhost: no. The
  // one-second cache limits let a test see changed data soon, and the parent's key as anchor means
  // that validation needs no root zone.
  std::string unbound_conf = fmt::format(R"(server:
  interface: 127.0.0.1
  port: {port}
  do-ip6: no
  do-daemonize: no
  use-syslog: no
  logfile: ""
  chroot: ""
  username: ""
  directory: "{dir}"
  pidfile: "{dir}/unbound.pid"
  num-threads: 1
  so-reuseport: no
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "validator iterator"
  trust-anchor-file: "{dir}/parent.anchor"
  trust-anchor-signaling: no
  cache-max-ttl: 1
  cache-max-negative-ttl: 1
  infra-host-ttl: 1
  qname-minimisation: no
  val-log-level: 2
  verbosity: 1
)",
                                         fmt::arg("dir", dir_), fmt::arg("port", unbound_port_));
  // NS records carry no port, so without a stub for each served zone unbound would follow the
  // delegation to port 53 rather than to named.
  for (const auto& zone : zones) {
    unbound_conf +=
        fmt::format("stub-zone:\n  name: \"{}\"\n  stub-addr: 127.0.0.1@{}\n", zone, named_port_);
  }
  WriteFile(dir_ + "/unbound.conf", unbound_conf);
  WriteFile(dir_ + "/resolv.conf", "nameserver 127.0.0.1\n");

  // Both servers run in the foreground (-g and -d), so the spawned pid is the server's own and its
  // messages reach the log file. The log is truncated on each attempt and shows only the latest.
  auto start = [&](const std::string& tool, const std::vector<std::string>& args,
                   const std::string& log) {
    const std::string path = dir_ + "/" + log;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot write " + path);
    const pid_t pid = Spawn(Tool(tool), args, dir_, fd);
    ::close(fd);
    return pid;
  };
  named_pid_ = start("named", {"-g", "-4", "-c", dir_ + "/named.conf"}, "named.log");
  // named must answer before unbound starts, since unbound fetches the zones from it. Only unbound
  // is asked for the AD flag, which shows that it has validated the parent's SOA against the
  // anchor.
  WaitUntilAnswering(named_port_, parent_, false, named_pid_, "named");
  if (opts_.start_unbound) {
    unbound_pid_ = start("unbound", {"-d", "-c", dir_ + "/unbound.conf"}, "unbound.log");
    WaitUntilAnswering(unbound_port_, parent_, true, unbound_pid_, "unbound");
  }
}

void Peers::WaitUntilAnswering(uint16_t port, const std::string& name, bool need_ad, pid_t pid,
                               const std::string& who) {
  const std::string server = "127.0.0.1:" + std::to_string(port);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // Notices at once a server that gave up, for instance because its port was taken, instead of
    // waiting out the 30 seconds.
    if (::waitpid(pid, &status, WNOHANG) == pid) Fail(who + " exited during start-up");
    auto query = dns::BuildQuery(dns::RandomID(), name, dns::kTypeSOA);
    if (!query) Fail(query.error().message());
    auto raw = dns::BlockingExchange(Context::Background(), server, *query, 200ms);
    if (raw) {
      auto m = dns::ParseMessage(*raw);
      // An error code, an empty answer or a missing AD flag counts as not ready yet, and the query
      // is repeated.
      if (m && m->Rcode == 0 && !m->Answer.empty() && (!need_ad || m->AD)) return;
    }
    std::this_thread::sleep_for(50ms);
  }
  Fail(who + " did not answer on " + server);
}

}  // namespace keyferry::testing
