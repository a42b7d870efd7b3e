// The NOTIFY listener: generalized notifications (NOTIFY for CDS or CDNSKEY)
// from children's signers, received over UDP and TCP on a thread of its own,
// judged by dns::HandleNotify, answered and logged. What an accepted one
// triggers is the caller's: the trigger runs on the listener's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "dns/notify.h"
#include "dns/tsig.h"

namespace keyferry::listen {

inline constexpr size_t kMaxConnections = 32;            // TCP, beyond them a new one is closed
inline constexpr size_t kMaxMessagesPerConnection = 16;  // then the connection is closed
inline constexpr Duration kDefaultTCPTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxRecordsPerSecond = 100;

struct Options {
  // Numeric addresses with their port ("192.0.2.1:53", "[2001:db8::1]:53");
  // UDP and TCP are bound on each. Port 0 takes a port the kernel picks,
  // the same for both (tests).
  std::vector<std::string> addresses;
  // With keys, only NOTIFY messages signed by one of them are accepted.
  std::vector<dns::TSIGKey> keys;
  dns::NotifyTrigger trigger;
  // How long a TCP connection may take to send a whole message, and the
  // listener to write an answer.
  Duration tcp_timeout = kDefaultTCPTimeout;
};

// Counts since the start, each read on its own.
struct Stats {
  uint64_t accepted = 0;
  uint64_t refused = 0;  // answered with an error (or, for an answer too long, not at all)
  uint64_t dropped = 0;  // not judged: shorter than a header, or a response
};

// At most `per_second` records in each second from the first record logged
// in it; the others are counted until TakeSuppressed. Not thread-safe.
class RecordBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RecordBudget(size_t per_second) : per_second_(per_second) {}

  // Whether a record may be logged now; when not, it is counted.
  bool Take(TimePoint now);
  // The end of the current second.
  TimePoint window_end() const { return window_start_ + std::chrono::seconds(1); }
  // The records counted since the last call.
  uint64_t TakeSuppressed();

 private:
  size_t per_second_;
  TimePoint window_start_{};
  size_t taken_ = 0;
  uint64_t suppressed_ = 0;
};

class NotifyListener {
 public:
  // Binds UDP and TCP on every address, then serves them on a thread of its
  // own. Fails with "listen udp ADDRESS: REASON" (or tcp) when a socket
  // cannot be bound; nothing stays bound then.
  static Result<std::unique_ptr<NotifyListener>> Start(Options options);

  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // The addresses bound, in the order given, with the ports taken.
  const std::vector<std::string>& addresses() const;

  Stats stats() const;

  // Closes the sockets and connections, logs the count of suppressed
  // records if any, and joins the thread. Idempotent; never from the
  // trigger, which runs on that thread.
  void Stop();

 private:
  struct Impl;
  explicit NotifyListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keyferry::listen
