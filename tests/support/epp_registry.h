// A stand-in for a domain registry's EPP server (RFC 5730-5734 with the
// secDNS-1.1 extension of RFC 5910) on loopback, for the EPP plugin's tests
// and the end-to-end scenario. It speaks EPP over TLS (1.2 or newer), may
// ask for a client certificate, greets, runs the login state machine, and
// serves domain:info, domain:update with secDNS:update, poll and hello for
// the domains it holds. What it does can be scripted: statuses, the secDNS
// interface it offers, session limits, pending actions (1001 with a poll
// message), failures, a connection dropped after an update was applied, and
// delays. It records every command it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/epp/epp_change.h"
#include "plugin/epp/epp_xml.h"

namespace keyferry::testing {

struct EppDomainState {
  std::vector<std::string> statuses = {"ok"};
  std::vector<plugin::epp::DSData> ds;
  std::vector<plugin::epp::KeyData> keys;
};

// One command as the registry received it.
struct EppCommand {
  std::string verb;     // "login", "logout", "hello", "info", "update", "poll", or "" when unknown
  std::string cl_trid;  // empty for hello
  std::string domain;   // for info and update
  std::string xml;      // the whole message, as received
  int code = 0;         // the result code answered (0 for hello, or when nothing was answered)
  int session = 0;      // which connection, numbered from 1 in the order they were accepted
  // What the EPP schemas found wrong with it, empty when it is valid. An
  // invalid command is answered 2001 unless the stand-in's own reading
  // already refused it with a code of its own.
  std::string schema_errors;
};

struct EppRegistryOptions {
  std::string cert_file;       // the server's certificate chain (PEM)
  std::string key_file;        // its key (PEM)
  std::string client_ca_file;  // when set, a client must present a certificate it signed
  std::string client_id = "kf-registrar";
  std::string password = "kf-password-1";
  // Offered in the greeting's svcMenu.
  std::vector<std::string> objects = {"urn:ietf:params:xml:ns:domain-1.0",
                                      "urn:ietf:params:xml:ns:host-1.0",
                                      "urn:ietf:params:xml:ns:contact-1.0"};
  std::vector<std::string> extensions = {"urn:ietf:params:xml:ns:secDNS-1.1"};
  // The one secDNS interface the registry takes: an update with data of the
  // other is answered 2306, and domain:info shows only this one.
  plugin::epp::Interface iface = plugin::epp::Interface::kDS;
  // Logged-in sessions at once; a login beyond is answered 2502 and the
  // connection closed.
  int session_limit = 4;
};

class EppRegistry {
 public:
  explicit EppRegistry(EppRegistryOptions options);
  ~EppRegistry();  // stops it

  // Listens on 127.0.0.1 with an ephemeral port (or the given one); each
  // connection is served by a thread of its own.
  void Start(int port = 0);
  // Closes the listener and every connection, and joins their threads.
  void Stop();
  int port() const { return port_; }

  // ---- scripting; every member below is guarded by mu ----
  mutable std::mutex mu;
  std::map<std::string, EppDomainState> domains;  // by name, lower case, no final dot
  std::vector<EppCommand> commands;
  // Greetings and responses the stand-in sent that its schemas do not
  // accept, each with the message: a fault of the stand-in.
  std::vector<std::string> sent_schema_errors;
  // Updates are answered 1001 (action pending) instead of 1000: the change is
  // held, and domain:info shows the data as it was, with the status
  // pendingUpdate (an update while it is pending is answered 2304).
  // CompletePending applies it and queues a poll message (domain:panData,
  // paResult="1", the update's clTRID and svTRID).
  bool pending_updates = false;
  // The next update of a domain is applied, then the connection is closed
  // without an answer.
  std::set<std::string> drop_after_apply;
  // The next command of this verb is answered with this code (2400, 2500,
  // ...) and a message naming it; 2500 and 2501 also close the connection.
  // A domain whose statuses hold clientUpdateProhibited, serverUpdateProhibited
  // or pendingUpdate has its updates answered 2304 with those statuses as the
  // reason; a domain the registry does not hold is answered 2303.
  std::map<std::string, int> fail_next;
  // Each answer waits this long first.
  std::chrono::milliseconds delay{0};
  // When set, called after each change of a domain's secDNS data, with its
  // name and its state (outside the lock).
  std::function<void(const std::string& domain, const EppDomainState&)> on_change;
  // When set, called with each command once it is recorded, before its
  // answer is sent (outside the lock).
  std::function<void(const EppCommand&)> on_command;

  // Applies the pending update of the domain and queues its poll message;
  // false when none is pending.
  bool CompletePending(const std::string& domain);
  // Commands received so far with this verb (for the domain, when given).
  std::vector<EppCommand> Commands(const std::string& verb, const std::string& domain = "") const;
  // Waits until a command with the verb has been answered count times, or
  // the time runs out.
  bool WaitFor(const std::string& verb, size_t count, std::chrono::milliseconds timeout) const;
  // Logged-in sessions now.
  int sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace keyferry::testing
