// The EPP registry stand-in as a program, for the end-to-end scenarios.
//
//   keyferry-fake-epp --port P --cert FILE --key FILE [--client-ca FILE]
//                     --client-id ID --password-file FILE [--interface ds|key]
//                     --domain NAME... [--ds NAME "TAG ALG TYPE DIGEST"]...
//                     [--dnskey NAME "FLAGS PROTOCOL ALG PUBKEY"]...
//                     [--status NAME STATUS]... [--session-limit N]
//                     [--state FILE] [--apply CMD]
//
// Each --domain starts with the status ok and no secDNS data; --ds and
// --dnskey give it records, and --status statuses (the first replaces ok).
// The password is the first line of its file, so that it shows in no process
// list; it is never printed. After each change of a domain's secDNS data,
// FILE is written with the data of the registry's interface, one record a
// line ("NAME. IN DS TAG ALG TYPE DIGEST" or "NAME. IN DNSKEY FLAGS PROTOCOL
// ALG PUBKEY"), and CMD runs through the shell with the domain and FILE as
// arguments. It prints "listening on PORT" once it accepts connections, then
// "VERB DOMAIN CODE" for each command ("-" for no domain, "unknown" for a
// command it does not serve, code 0 when nothing was answered). SIGTERM and
// SIGINT stop it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/epp_registry.h"

using keyferry::plugin::epp::DSData;
using keyferry::plugin::epp::Interface;
using keyferry::plugin::epp::KeyData;
using keyferry::testing::EppCommand;
using keyferry::testing::EppDomainState;
using keyferry::testing::EppRegistry;
using keyferry::testing::EppRegistryOptions;

extern char** environ;

namespace {

// One line of standard output, whole, whichever thread prints it.
void print(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string domainName(std::string name) {
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

bool parseDS(const std::string& fields, DSData& d) {
  std::istringstream in(fields);
  unsigned tag = 0, alg = 0, type = 0;
  if (!(in >> tag >> alg >> type >> d.digest) || tag > 65535 || alg > 255 || type > 255) {
    return false;
  }
  d.key_tag = static_cast<uint16_t>(tag);
  d.alg = static_cast<uint8_t>(alg);
  d.digest_type = static_cast<uint8_t>(type);
  return true;
}

bool parseKey(const std::string& fields, KeyData& k) {
  std::istringstream in(fields);
  unsigned flags = 0, protocol = 0, alg = 0;
  if (!(in >> flags >> protocol >> alg >> k.pub_key) || flags > 65535 || protocol > 255 ||
      alg > 255) {
    return false;
  }
  k.flags = static_cast<uint16_t>(flags);
  k.protocol = static_cast<uint8_t>(protocol);
  k.alg = static_cast<uint8_t>(alg);
  return true;
}

// Runs the command through the shell, as system(3) does, but with no
// signal blocked: this process blocks SIGTERM and SIGINT for sigwait, and
// the registry's threads SIGPIPE, which a child would inherit.
int runShell(const std::string& command) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the data of the interface, then renames the file into place, so
// that a reader never sees half of it.
void writeState(const std::string& file, const std::string& domain, const EppDomainState& state,
                Interface iface) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (iface == Interface::kDS) {
      for (const auto& d : state.ds) {
        out << domain << ". IN DS " << d.key_tag << " " << int{d.alg} << " " << int{d.digest_type}
            << " " << d.digest << "\n";
      }
    } else {
      for (const auto& k : state.keys) {
        out << domain << ". IN DNSKEY " << k.flags << " " << int{k.protocol} << " " << int{k.alg}
            << " " << k.pub_key << "\n";
      }
    }
  }
  std::filesystem::rename(tmp, file);
}

int usage() {
  std::cerr << "usage: keyferry-fake-epp --port P --cert FILE --key FILE [--client-ca FILE] "
               "--client-id ID --password-file FILE [--interface ds|key] --domain NAME... "
               "[--ds NAME \"TAG ALG TYPE DIGEST\"]... [--dnskey NAME \"FLAGS PROTOCOL ALG "
               "PUBKEY\"]... [--status NAME STATUS]... [--session-limit N] [--state FILE] "
               "[--apply CMD]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  EppRegistryOptions options;
  std::string password_file, state_file, apply;
  std::vector<std::string> domains;
  std::vector<std::pair<std::string, std::string>> ds, keys, statuses;
  for (int i = 1; i < argc;) {
    const std::string flag = argv[i];
    const bool pair = flag == "--ds" || flag == "--dnskey" || flag == "--status";
    const int values = pair ? 2 : 1;
    if (i + values >= argc) {
      std::cerr << flag << " needs " << values << (values == 1 ? " value\n" : " values\n");
      return usage();
    }
    const std::string value = argv[i + 1];
    const std::string second = pair ? argv[i + 2] : "";
    i += 1 + values;
    if (flag == "--port") {
      port = std::atoi(value.c_str());
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--client-ca") {
      options.client_ca_file = value;
    } else if (flag == "--client-id") {
      options.client_id = value;
    } else if (flag == "--password-file") {
      password_file = value;
    } else if (flag == "--interface") {
      if (value != "ds" && value != "key") return usage();
      options.iface = value == "ds" ? Interface::kDS : Interface::kKey;
    } else if (flag == "--domain") {
      domains.push_back(domainName(value));
    } else if (flag == "--ds") {
      ds.emplace_back(domainName(value), second);
    } else if (flag == "--dnskey") {
      keys.emplace_back(domainName(value), second);
    } else if (flag == "--status") {
      statuses.emplace_back(domainName(value), second);
    } else if (flag == "--session-limit") {
      options.session_limit = std::atoi(value.c_str());
    } else if (flag == "--state") {
      state_file = value;
    } else if (flag == "--apply") {
      apply = value;
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return usage();
    }
  }
  if (options.cert_file.empty() || options.key_file.empty() || password_file.empty() ||
      domains.empty() || (!apply.empty() && state_file.empty())) {
    return usage();
  }
  {
    std::ifstream in(password_file);
    if (!std::getline(in, options.password) || options.password.empty()) {
      std::cerr << "cannot read a password from " << password_file << "\n";
      return 2;
    }
    if (options.password.back() == '\r') options.password.pop_back();
  }

  const Interface iface = options.iface;
  EppRegistry r(std::move(options));
  {
    std::lock_guard lock(r.mu);
    for (const auto& d : domains) r.domains[d] = EppDomainState{};
    auto held = [&](const std::string& d) -> EppDomainState* {
      auto it = r.domains.find(d);
      if (it == r.domains.end()) std::cerr << d << " is not given with --domain\n";
      return it == r.domains.end() ? nullptr : &it->second;
    };
    std::vector<std::string> restated;  // domains whose statuses were given
    for (const auto& [d, fields] : ds) {
      EppDomainState* s = held(d);
      DSData data;
      if (s == nullptr || !parseDS(fields, data)) {
        std::cerr << "--ds " << d << " \"" << fields << "\" is not TAG ALG TYPE DIGEST\n";
        return 2;
      }
      s->ds.push_back(data);
    }
    for (const auto& [d, fields] : keys) {
      EppDomainState* s = held(d);
      KeyData data;
      if (s == nullptr || !parseKey(fields, data)) {
        std::cerr << "--dnskey " << d << " \"" << fields << "\" is not FLAGS PROTOCOL ALG PUBKEY\n";
        return 2;
      }
      s->keys.push_back(data);
    }
    for (const auto& [d, status] : statuses) {
      EppDomainState* s = held(d);
      if (s == nullptr) return 2;
      if (std::find(restated.begin(), restated.end(), d) == restated.end()) {
        s->statuses.clear();
        restated.push_back(d);
      }
      s->statuses.push_back(status);
    }
    r.on_command = [](const EppCommand& c) {
      print((c.verb.empty() ? std::string("unknown") : c.verb) + " " +
            (c.domain.empty() ? std::string("-") : c.domain) + " " + std::to_string(c.code));
    };
    if (!state_file.empty()) {
      r.on_change = [&, iface](const std::string& d, const EppDomainState& s) {
        // Changes of different sessions may come at once.
        static std::mutex mu;
        std::lock_guard change_lock(mu);
        writeState(state_file, d, s, iface);
        print("change " + d + ": " +
              std::to_string(iface == Interface::kDS ? s.ds.size() : s.keys.size()) +
              (iface == Interface::kDS ? " DS" : " DNSKEY"));
        if (!apply.empty()) {
          const int rc = runShell(apply + " " + shellQuoted(d) + " " + shellQuoted(state_file));
          print("apply exited with " + std::to_string(rc));
        }
      };
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    r.Start(port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  print("listening on " + std::to_string(r.port()));
  int sig = 0;
  sigwait(&set, &sig);
  r.Stop();
  return 0;
}
