// A fake of the registrar's REST API on loopback for tests and the demo. It
// checks every request's signature and timestamp, serves accounts, tasks and
// DNSSEC key lists, and turns a posted key list into a task that moves
// todo -> doing -> done as it is polled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace keyferry::testing {

struct FakeKey {
  int64_t id = 0;
  int64_t algorithm = 13;
  int64_t flags = 257;
  std::string public_key;
  int64_t tag = 0;
  std::string status = "enabled";
};

struct FakeTask {
  int64_t id = 0;
  std::string function = "DomainDnssecUpdate";
  std::string status = "todo";
  std::optional<std::string> todo_date;  // RFC 3339, or null
  bool can_accelerate = false;
  std::vector<FakeKey> keys;  // the list a DS update task applies when done
  bool is_update = false;
};

struct Credentials {
  std::string app_key = "app-key";
  std::string app_secret = "app-secret";
  std::string consumer_key = "consumer-key";
};

class FakeRegistrar {
 public:
  explicit FakeRegistrar(Credentials creds = {});
  ~FakeRegistrar();

  // Starts listening on the address (127.0.0.1 unless set) with an ephemeral
  // port (or the given one).
  void Start(int port = 0);
  std::string listen_address = "127.0.0.1";
  void Stop();
  std::string BaseURL() const;  // http://127.0.0.1:PORT/1.0
  int port() const { return port_; }

  // The registrar's clock runs this many seconds ahead of the local one.
  std::atomic<int64_t> clock_skew{0};
  // Automatically advance DS update tasks one status per poll.
  std::atomic<bool> auto_progress{true};
  // Applied when a DS update task reaches "done", with the domain and keys.
  std::function<void(const std::string& domain, const std::vector<FakeKey>&)> on_done;
  // Called with each request's target before it is handled (under mu).
  std::function<void(const std::string& target)> on_request;

  // State, guarded by mu.
  mutable std::mutex mu;
  std::map<std::string, std::vector<FakeKey>> keys;    // per domain
  std::map<std::string, std::vector<FakeTask>> tasks;  // per domain
  std::vector<std::string> requests;                   // "METHOD target"
  std::string last_host;  // the Host header of the request last received
  std::vector<std::string> posted_bodies;
  std::vector<std::string> failures;  // signature/timestamp problems
  int auth_time_calls = 0;
  int max_in_flight = 0;
  std::map<std::string, int> fail_with;          // target -> status code to answer
  std::map<std::string, std::string> raw_reply;  // target -> body served with 200

  int64_t AddTask(const std::string& domain, FakeTask t);

 private:
  void Install();
  bool Authorized(const httplib::Request& req, httplib::Response& res);
  Credentials creds_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int in_flight_ = 0;
  int64_t next_id_ = 1000;
};

}  // namespace keyferry::testing
