// The fake registrar as a program, for the end-to-end scenarios and the demo.
//
//   keyferry-fake-registrar --port P --domain D --keys FILE --apply CMD
//                           [--hold FILE] [--app-key K --app-secret S --consumer-key C]
//                           [--task DOMAIN]... [--stall FILE]
//
// FILE holds the domain's current keys, one "FLAGS PROTOCOL ALGORITHM PUBLICKEY" per line (the
// DNSKEY fields; the key tag is computed). When a DS
// update task reaches "done", the task's key list is written to FILE and CMD runs with the
// domain and FILE as arguments (it applies the list to the parent zone). While the --hold file
// exists, tasks stay where they are: all of them when it is empty, otherwise those of the
// domains it lists, one per line. Each --task adds a DS update task already under way for the
// domain (its id is printed). While the --stall file exists, every request for a task is held
// unanswered. Each request is printed to standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/wire.h"
#include "support/fake_registrar.h"

using keyferry::testing::FakeKey;
using keyferry::testing::FakeRegistrar;

namespace {

std::vector<FakeKey> ReadKeys(const std::string& path) {
  std::vector<FakeKey> keys;
  std::ifstream in(path);
  std::string line;
  int64_t id = 1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    FakeKey k;
    int protocol = 0;
    if (fields >> k.flags >> protocol >> k.algorithm >> k.public_key) {
      const auto raw = keyferry::dns::Base64Decode(k.public_key);
      if (!raw) continue;
      k.tag = keyferry::dns::KeyTag(static_cast<uint16_t>(k.flags), static_cast<uint8_t>(protocol),
                                    static_cast<uint8_t>(k.algorithm), *raw);
      k.id = id++;
      keys.push_back(k);
    }
  }
  return keys;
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
  std::string domain, keys_file, apply, hold, stall;
  std::vector<std::string> task_domains;
  keyferry::testing::Credentials creds;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port")
      port = std::atoi(value.c_str());
    else if (flag == "--domain")
      domain = value;
    else if (flag == "--keys")
      keys_file = value;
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
  if (domain.empty() || keys_file.empty()) {
    std::cerr << "usage: keyferry-fake-registrar --port P --domain D --keys FILE --apply CMD "
                 "[--hold FILE]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakeRegistrar r(creds);
  r.keys[domain] = ReadKeys(keys_file);
  r.on_request = [&](const std::string& target) {
    std::cout << r.requests.back() << std::endl;  // on_request runs under r.mu
    r.auto_progress = !Held(hold, target);
    if (!stall.empty() && target.find("/task/") != std::string::npos &&
        std::filesystem::exists(stall)) {
      std::cout << "stalling " << target << std::endl;
      // Holds r.mu too: nothing else is answered while a task request stalls.
      while (std::filesystem::exists(stall)) ::usleep(10000);
      std::cout << "released " << target << std::endl;
    }
  };
  for (const auto& d : task_domains) {
    keyferry::testing::FakeTask t;
    t.status = "doing";
    t.is_update = true;
    t.keys = r.keys[domain];
    std::cout << "task " << r.AddTask(d, t) << " for " << d << std::endl;
  }
  r.on_done = [&](const std::string& d, const std::vector<FakeKey>& keys) {
    std::ofstream out(keys_file, std::ios::trunc);
    for (const auto& k : keys)
      out << k.flags << " 3 " << k.algorithm << " " << k.public_key << "\n";
    out.close();
    std::cout << "task done for " << d << ": " << keys.size() << " keys" << std::endl;
    if (!apply.empty()) {
      const int rc = std::system((apply + " " + Quoted(d) + " " + Quoted(keys_file)).c_str());
      std::cout << "apply exited with " << rc << std::endl;
    }
  };
  r.Start(port);
  std::cout << "listening on " << r.BaseURL() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  r.Stop();
  return 0;
}
