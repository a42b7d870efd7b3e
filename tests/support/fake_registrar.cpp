/*
 * Serves the registrar's API from an HTTP server on its own thread and keeps domains' keys and
 * tasks in maps under one mutex. A request first passes the pre-routing hook, which records it and
 * may answer it with a scripted reply; otherwise a route checks its signature and then reads or
 * changes the maps. A posted key list becomes a task and replaces the domain's keys only after
 * polls have moved that task to done. Handlers run on pool threads, so the mutex is taken anew for
 * each step.
 */
#include "support/fake_registrar.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace keyferry::testing {

namespace {

using json = nlohmann::json;

// Lowercase hex with two digits per byte, so 0x0a gives "0a"; the signature is compared as text
// and depends on this form.
std::string Sha1Hex(const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

json KeyJSON(const FakeKey& k) {
  return json{{"id", k.id},       {"algorithm", k.algorithm},
              {"flags", k.flags}, {"publicKey", k.public_key},
              {"tag", k.tag},     {"status", k.status}};
}

json TaskJSON(const FakeTask& t) {
  return json{{"id", t.id},
              {"function", t.function},
              {"status", t.status},
              {"todoDate", t.todo_date ? json(*t.todo_date) : json(nullptr)},
              {"canAccelerate", t.can_accelerate},
              {"canCancel", false},
              {"canRelaunch", false}};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FakeRegistrar::FakeRegistrar(Credentials creds) : creds_(std::move(creds)) {}

// Stopping here joins the listening thread; destroying a std::thread that is still joinable would
// end the process.
FakeRegistrar::~FakeRegistrar() { Stop(); }

std::string FakeRegistrar::BaseURL() const { return fmt::format("http://127.0.0.1:{}/1.0", port_); }

// Takes mu, so the caller must not hold it. An id of 0 asks for the next free number, 1001 on a
// new object; another id is kept as given, with no check for duplicates.
int64_t FakeRegistrar::AddTask(const std::string& domain, FakeTask t) {
  std::lock_guard lock(mu);
  if (t.id == 0) t.id = ++next_id_;
  tasks[domain].push_back(t);
  return t.id;
}

void FakeRegistrar::Start(int port) {
  server_ = std::make_unique<httplib::Server>();
  // A kept-alive connection holds a thread: enough of them that the clients of
  // several daemons never wait for one.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Routes go in before the thread starts, so no request can arrive ahead of them. Binding also
  // happens on this thread, which is why BaseURL() knows the port once Start returns.
  Install();
  if (port == 0) {
    port_ = server_->bind_to_any_port(listen_address);
  } else {
    server_->bind_to_port(listen_address, port);
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeRegistrar::Stop() {
  // The order matters: stop() makes listen_after_bind return, the join waits for that, and only
  // then may the server that the thread was using be destroyed.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// Locks mu, which is not recursive, so handlers call this before taking the lock themselves. On
// false the 403 reply is already filled in and the handler just returns.
bool FakeRegistrar::Authorized(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu);
  // Every other call must be signed with our credentials and a timestamp
  // within a few seconds of our clock.
  const std::string ts = req.get_header_value("X-Ovh-Timestamp");
  // The URL signed is the one the client asked for, whichever of our
  // addresses or names it used.
  const std::string host = req.get_header_value("Host");
  const std::string url = host.empty() ? fmt::format("http://127.0.0.1:{}{}", port_, req.target)
                                       : "http://" + host + req.target;
  // The signed text joins its parts with "+". For a GET the body is empty, which leaves two in a
  // row: SECRET+CONSUMER+GET+URL++TIMESTAMP.
  const std::string want = "$1$" + Sha1Hex(creds_.app_secret + "+" + creds_.consumer_key + "+" +
                                           req.method + "+" + url + "+" + req.body + "+" + ts);
  std::string problem;
  // The first mismatch is the one reported, so a "timestamp" failure means that both keys and the
  // signature were right.
  if (req.get_header_value("X-Ovh-Application") != creds_.app_key)
    problem = "application key";
  else if (req.get_header_value("X-Ovh-Consumer") != creds_.consumer_key)
    problem = "consumer key";
  else if (req.get_header_value("X-Ovh-Signature") != want)
    problem = "signature";
  else if (ts.empty() || ts.find_first_not_of("0123456789") != std::string::npos ||
           std::llabs(std::stoll(ts) - (UnixNow() + clock_skew.load())) > 2) {
    // With our clock at 100 and no skew, 98 to 102 pass and 97 or 103 fail. The digit test comes
    // first because std::stoll throws on text that is not a number.
    problem = "timestamp";
  }
  if (!problem.empty()) {
    failures.push_back(req.method + " " + req.target + ": " + problem + " body=" + req.body);
    res.status = 403;
    res.set_content(json{{"message", "Invalid " + problem}}.dump(), "application/json");
    return false;
  }
  return true;
}

void FakeRegistrar::Install() {
  auto& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    requests.push_back(req.method + " " + req.target);
    last_host = req.get_header_value("Host");
    // Runs after the request is recorded, so the callback can read requests.back() and last_host.
    // It must not lock mu, which is held here.
    if (on_request) on_request(req.target);
    ++in_flight_;
    max_in_flight = std::max(max_in_flight, in_flight_);
    // Scripted failures win over raw replies, and both are answered before any signature check.
    // The key is the whole target, including a query string.
    auto fail = fail_with.find(req.target);
    if (fail != fail_with.end()) {
      res.status = fail->second;
      res.set_content(R"({"message":"scripted failure"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    auto raw = raw_reply.find(req.target);
    if (raw != raw_reply.end()) {
      res.status = 200;
      res.set_content(raw->second, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Answered unsigned, since a client needs this time before it can sign. The skew is the one
    // Authorized applies, so a client that corrects its clock by this reply is accepted.
    if (req.target.ends_with("/auth/time")) {
      ++auth_time_calls;
      res.set_content(std::to_string(UnixNow() + clock_skew.load()), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_post_routing_handler([this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mu);
    --in_flight_;
  });

  s.Get("/1.0/me", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    res.set_content(R"({"nichandle":"kf1234-ovh","email":"x@example.org"})", "application/json");
  });
  s.Get(R"(/1.0/domain/([^/]+)/task)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    std::lock_guard lock(mu);
    json ids = json::array();
    // Indexing the map creates an empty entry, so an unknown domain gets [] rather than a 404.
    for (const auto& t : tasks[req.matches[1]]) ids.push_back(t.id);
    res.set_content(ids.dump(), "application/json");
  });
  s.Get(R"(/1.0/domain/([^/]+)/task/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorized(req, res)) return;
          // A copy of the finished list, so that on_done can run after mu is released; it may then
          // take mu or be slow without blocking other requests.
          std::vector<FakeKey> apply;
          std::string domain = req.matches[1];
          bool done = false;
          {
            std::lock_guard lock(mu);
            for (auto& t : tasks[domain]) {
              if (std::to_string(t.id) != req.matches[2].str()) continue;
              res.set_content(TaskJSON(t).dump(), "application/json");
              if (t.is_update && auto_progress) {
                if (t.status == "todo") {
                  t.status = "doing";
                } else if (t.status == "doing") {
                  t.status = "done";
                  keys[domain] = t.keys;
                  apply = t.keys;
                  done = true;
                }
              }
              break;
            }
            // A task's JSON is never empty, so an empty body here means that no id matched.
            if (res.body.empty()) {
              res.status = 404;
              res.set_content(R"({"message":"The requested object (id) does not exist"})",
                              "application/json");
              return;
            }
          }
          if (done && on_done) on_done(domain, apply);
        });
  s.Post(R"(/1.0/domain/([^/]+)/task/([^/]+)/accelerate)",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (!Authorized(req, res)) return;
           std::lock_guard lock(mu);
           for (auto& t : tasks[req.matches[1]]) {
             if (std::to_string(t.id) == req.matches[2].str() && t.can_accelerate) {
               // Acceleration works once per task: a second call falls through to the same 403 as
               // an unknown id. The task's status does not change.
               t.can_accelerate = false;
               res.set_content("null", "application/json");
               return;
             }
           }
           res.status = 403;
           res.set_content(R"({"message":"This task cannot be accelerated"})", "application/json");
         });
  s.Get(R"(/1.0/domain/([^/]+)/dsRecord)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorized(req, res)) return;
          std::lock_guard lock(mu);
          json ids = json::array();
          for (const auto& k : keys[req.matches[1]]) ids.push_back(k.id);
          res.set_content(ids.dump(), "application/json");
        });
  s.Get(R"(/1.0/domain/([^/]+)/dsRecord/(\d+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorized(req, res)) return;
          std::lock_guard lock(mu);
          for (const auto& k : keys[req.matches[1]]) {
            if (std::to_string(k.id) == req.matches[2].str()) {
              res.set_content(KeyJSON(k).dump(), "application/json");
              return;
            }
          }
          res.status = 404;
          res.set_content(R"({"message":"no such key"})", "application/json");
        });
  s.Post(R"(/1.0/domain/([^/]+)/dsRecord)",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (!Authorized(req, res)) return;
           std::lock_guard lock(mu);
           // Stored before parsing, so a malformed body can be inspected as well.
           posted_bodies.push_back(req.body);
           json body;
           try {
             body = json::parse(req.body);
           } catch (const json::exception&) {
             res.status = 400;
             res.set_content(R"({"message":"bad body"})", "application/json");
             return;
           }
           FakeTask t;
           t.id = ++next_id_;
           t.is_update = true;
           for (const auto& k : body.at("keys")) {
             FakeKey fk;
             // A key sent with an id keeps it; a new one draws from the counter that tasks use. A
             // first post with two new keys makes task 1001 with keys 1002 and 1003.
             fk.id = k.contains("id") ? k.at("id").get<int64_t>() : ++next_id_;
             fk.algorithm = k.at("algorithm").get<int64_t>();
             fk.flags = k.at("flags").get<int64_t>();
             fk.public_key = k.at("publicKey").get<std::string>();
             fk.tag = k.at("tag").get<int64_t>();
             t.keys.push_back(fk);
           }
           // The domain's current keys stay untouched here; the dsRecord routes keep showing the
           // old list until the task is done.
           tasks[req.matches[1]].push_back(t);
           res.set_content(TaskJSON(t).dump(), "application/json");
         });
  // Anything else is unknown, but only once the request proved who sent it.
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    res.status = 404;
    res.set_content(R"({"message":"Got an invalid (or empty) URL"})", "application/json");
  };
  // Registered last, because httplib takes the first route that matches and these patterns match
  // every path.
  s.Get(".*", unknown);
  s.Post(".*", unknown);
}

}  // namespace keyferry::testing
