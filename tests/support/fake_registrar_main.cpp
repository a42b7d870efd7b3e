// The fake registrar as a program, for the end-to-end scenarios and the demo.
//
//   keyferry-fake-registrar --port P (--domain D --keys FILE | --domains FILE --keys-dir DIR)
//                           --apply CMD [--listen ADDRESS] [--show-client]
//                           [--hold FILE] [--app-key K --app-secret S --consumer-key C]
//                           [--task DOMAIN]... [--stall FILE]
//
// With --domain, FILE holds the domain's current keys, one "FLAGS PROTOCOL ALGORITHM PUBLICKEY"
// per line (the DNSKEY fields; the key tag is computed). When a DS update task reaches "done",
// the task's key list is written to FILE and CMD runs with the domain and FILE as arguments (it
// applies the list to the parent zone). With --domains, FILE holds the keys of many domains,
// one "DOMAIN FLAGS PROTOCOL ALGORITHM PUBLICKEY" per line (a final dot of DOMAIN is dropped),
// and a finished task's list is written to DIR/DOMAIN instead. --listen sets the address to
// listen on (default 127.0.0.1); with --show-client, each request printed ends with " host=" and
// its Host header, which tells apart clients that were given different addresses, and " at=" and
// the time it came in, in milliseconds since the epoch. While the --hold file
// exists, tasks stay where they are: all of them when it is empty, otherwise those of the
// domains it lists, one per line. Each --task adds a DS update task already under way for the
// domain (its id is printed). While the --stall file exists, every request for a task is held
// unanswered. Each request is printed to standard output.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dns/wire.h"
#include "support/fake_registrar.h"

using keyferry::testing::FakeKey;
using keyferry::testing::FakeRegistrar;

namespace {

// One key from DNSKEY fields, or nothing when they do not make one.
std::optional<FakeKey> ParseKey(std::istringstream& fields, int64_t id) {
  FakeKey k;
  int protocol = 0;
  if (!(fields >> k.flags >> protocol >> k.algorithm >> k.public_key)) return std::nullopt;
  const auto raw = keyferry::dns::Base64Decode(k.public_key);
  if (!raw) return std::nullopt;
  k.tag = keyferry::dns::KeyTag(static_cast<uint16_t>(k.flags), static_cast<uint8_t>(protocol),
                                static_cast<uint8_t>(k.algorithm), *raw);
  k.id = id;
  return k;
}

// The keys of many domains: "DOMAIN FLAGS PROTOCOL ALGORITHM PUBLICKEY" lines.
std::map<std::string, std::vector<FakeKey>> ReadDomains(const std::string& path) {
  std::map<std::string, std::vector<FakeKey>> out;
  std::ifstream in(path);
  std::string line, domain;
  int64_t id = 1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> domain)) continue;
    if (domain.size() > 1 && domain.back() == '.') domain.pop_back();
    if (auto k = ParseKey(fields, id)) {
      out[domain].push_back(*k);
      ++id;
    }
  }
  return out;
}

std::vector<FakeKey> ReadKeys(const std::string& path) {
  std::vector<FakeKey> keys;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (auto k = ParseKey(fields, static_cast<int64_t>(keys.size()) + 1)) keys.push_back(*k);
  }
  return keys;
}

// One line of standard output, whole, whichever thread prints it.
void Print(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether the hold file holds the task that the request target names.
bool Held(const std::string& hold, const std::string& target) {
  if (hold.empty() || !std::filesystem::exists(hold)) return false;
  std::ifstream in(hold);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    any = true;
    if (target.find("/domain/" + line + "/") != std::string::npos) return true;
  }
  return !any;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8080;
  std::string domain, keys_file, domains_file, keys_dir, apply, hold, stall;
  std::string listen = "127.0.0.1";
  bool show_client = false;
  std::vector<std::string> task_domains;
  keyferry::testing::Credentials creds;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--show-client") {
      show_client = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << flag << " needs a value\n";
      return 2;
    }
    const std::string value = argv[i + 1];
    if (flag == "--port")
      port = std::atoi(value.c_str());
    else if (flag == "--domain")
      domain = value;
    else if (flag == "--keys")
      keys_file = value;
    else if (flag == "--domains")
      domains_file = value;
    else if (flag == "--keys-dir")
      keys_dir = value;
    else if (flag == "--listen")
      listen = value;
    else if (flag == "--apply")
      apply = value;
    else if (flag == "--hold")
      hold = value;
    else if (flag == "--stall")
      stall = value;
    else if (flag == "--task")
      task_domains.push_back(value);
    else if (flag == "--app-key")
      creds.app_key = value;
    else if (flag == "--app-secret")
      creds.app_secret = value;
    else if (flag == "--consumer-key")
      creds.consumer_key = value;
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  const bool many = !domains_file.empty();
  if (many ? keys_dir.empty() || !domain.empty() : domain.empty() || keys_file.empty()) {
    std::cerr
        << "usage: keyferry-fake-registrar --port P (--domain D --keys FILE | --domains "
           "FILE --keys-dir DIR) --apply CMD [--listen ADDRESS] [--show-client] [--hold FILE]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakeRegistrar r(creds);
  r.listen_address = listen;
  if (many) {
    r.keys = ReadDomains(domains_file);
    if (r.keys.empty()) {
      std::cerr << domains_file << ": no domain with a key\n";
      return 2;
    }
  } else {
    r.keys[domain] = ReadKeys(keys_file);
  }
  r.on_request = [&](const std::string& target) {
    // on_request runs under r.mu
    if (show_client) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      Print(r.requests.back() + " host=" + r.last_host + " at=" + std::to_string(ms.count()));
    } else {
      Print(r.requests.back());
    }
    r.auto_progress = !Held(hold, target);
    if (!stall.empty() && target.find("/task/") != std::string::npos &&
        std::filesystem::exists(stall)) {
      Print("stalling " + target);
      // Holds r.mu too: nothing else is answered while a task request stalls.
      while (std::filesystem::exists(stall)) ::usleep(10000);
      Print("released " + target);
    }
  };
  for (const auto& d : task_domains) {
    keyferry::testing::FakeTask t;
    t.status = "doing";
    t.is_update = true;
    t.keys = r.keys[many ? d : domain];
    std::cout << "task " << r.AddTask(d, t) << " for " << d << std::endl;
  }
  r.on_done = [&](const std::string& d, const std::vector<FakeKey>& keys) {
    // Tasks of different domains may end at once, each on its own thread.
    const std::string file = many ? keys_dir + "/" + d : keys_file;
    std::ofstream out(file, std::ios::trunc);
    for (const auto& k : keys)
      out << k.flags << " 3 " << k.algorithm << " " << k.public_key << "\n";
    out.close();
    Print("task done for " + d + ": " + std::to_string(keys.size()) + " keys");
    if (!apply.empty()) {
      const int rc = std::system((apply + " " + Quoted(d) + " " + Quoted(file)).c_str());
      Print("apply exited with " + std::to_string(rc) + (many ? " for " + d : ""));
    }
  };
  r.Start(port);
  std::cout << "listening on " << r.BaseURL() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  r.Stop();
  return 0;
}
