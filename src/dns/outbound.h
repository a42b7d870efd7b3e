// Outgoing DNS: over UDP, queries matched to their answers by source
// address and port, message ID and question; to a resolver on this host many
// queries in flight on a few long-lived sockets, to any other server a fresh
// socket on a random port per query; over TCP, a short conversation on a
// connection of its own with any server (a zone's authoritative servers,
// a parent's primary), every answer matched by ID and question too; and a cap
// on exchanges in flight shared by every loop. The one DNS transport of the
// process: event loops use Outbound, threads without a loop (a plugin's
// workers) the blocking calls at the end, which run an Outbound of their own.
//
// One Outbound belongs to one asio::io_context run by a single thread: it is
// built, used (Exchange, ExchangeTCP, CancelAll) and destroyed on that
// thread. Only InflightLimit is shared between loops.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "dns/exchange_observer.h"

namespace keyferry::dns {

inline constexpr size_t kDefaultInflightLimit = 1000;

inline constexpr size_t kDefaultSocketsPerServer = 4;

// The most queries Outbound::ExchangeTogether takes at once.
inline constexpr size_t kMaxExchangeBatch = 4;

// A cap on the queries in flight across every loop of the process. Slots
// are handed out in order of request; a waiter is resumed on its own loop.
// Thread-safe.
class InflightLimit {
 public:
  // Holds one slot and gives it back when it goes, on whatever thread.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class InflightLimit;
    explicit Permit(InflightLimit* owner) : owner_(owner) {}
    InflightLimit* owner_ = nullptr;
  };

  explicit InflightLimit(size_t limit = kDefaultInflightLimit);
  InflightLimit(const InflightLimit&) = delete;
  InflightLimit& operator=(const InflightLimit&) = delete;
  // Every permit must be gone and nobody waiting.
  ~InflightLimit() = default;

  // Waits for a slot behind every earlier waiter. Ends with the token's
  // error when it is cancelled or reaches its deadline first; a cancelled
  // waiter leaves the queue. Must be awaited on a loop run by one thread.
  asio::awaitable<Result<Permit>> Acquire(const Context& ctx);

  size_t limit() const { return limit_; }
  size_t in_use() const;
  size_t waiting() const;

 private:
  struct Waiter;
  void release();

  const size_t limit_;
  mutable std::mutex mu_;
  size_t in_use_ = 0;                         // guarded by mu_
  std::list<std::shared_ptr<Waiter>> queue_;  // guarded by mu_, oldest first
};

// Whether the numeric host:port names an address of this host (127.0.0.0/8,
// ::1, or an IPv4-mapped 127.0.0.0/8): no off-host spoofer reaches the path
// to it. False for text that does not parse.
bool IsLoopbackServer(const std::string& server);

// How a TCP exchange treats its queries.
struct TCPOptions {
  // Sends each query under its own message ID instead of a fresh random one:
  // for a query signed as it stands (TSIG covers the ID). Its caller chose
  // the ID at random.
  bool keep_ids = false;
  // The time allowed to connect, the wait for an InflightLimit slot
  // included; the exchange's timeout when not given.
  std::optional<Duration> connect_timeout = std::nullopt;
  // Set to true once the connection is made: a failure before that point
  // leaves it false, so a caller may try another address of the server.
  bool* connected = nullptr;
};

// The owner of one loop's outgoing DNS. A resolver on this host
// (IsLoopbackServer) gets a few UDP sockets, each opened once, bound to a
// port the kernel picks at random and connected to the resolver; each socket
// keeps one receive outstanding. Any other server gets a fresh socket for
// each query, on a port the kernel picks at random from its ephemeral range
// and connected to the server, closed when the exchange ends: an off-path
// spoofer must then guess the port as well as the ID, and cannot learn it
// from a socket that outlives the query. A TCP exchange opens its own
// connection and closes it when it ends.
class Outbound {
 public:
  // servers: numeric host:port addresses, parsed here once. A server whose
  // address does not parse fails every exchange with its dial error; one
  // whose sockets cannot be opened tries again at its next exchange. limit
  // and observer, when given, must outlive the Outbound; the observer hears
  // how each Exchange and ExchangeTCP ended and how long it took.
  Outbound(asio::io_context& io, std::vector<std::string> servers,
           size_t sockets_per_server = kDefaultSocketsPerServer, InflightLimit* limit = nullptr,
           ExchangeObserver* observer = nullptr);
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;
  // Closes the sockets. Every exchange must have ended before (CancelAll,
  // then let the loop run).
  ~Outbound();

  const std::vector<std::string>& servers() const { return names_; }

  // Sends the query to servers()[server] and completes with the raw answer:
  // the first datagram on the socket used whose message ID and question
  // (name in any letter case, type, class) are the query's; the socket is
  // connected, so the kernel passes on only datagrams from the server's
  // address and port. The query is sent under a message ID drawn at random
  // among those free on that socket, which the answer carries instead of the
  // query's own. Other datagrams are
  // dropped, with two exceptions that fail the query whose ID they carry, as
  // they would end a one-socket exchange: one longer than kMaxUDPSize with
  // the query's question ("oversized datagram of N bytes"), and one shorter
  // than a header but holding an ID ("short datagram of N bytes"); shorter
  // ones are dropped. A network error reported on the socket (an ICMP
  // unreachable: "connection refused") fails every query pending on it.
  //
  // Ends by ExchangeDeadline(ctx, timeout), the wait for an InflightLimit
  // slot included, with "read udp HOST:PORT: i/o timeout", or with the
  // token's error once it is cancelled or past its deadline. A token that
  // is already done fails before anything is sent. The arguments are used
  // until the exchange completes: co_await it at once.
  asio::awaitable<Result<std::vector<uint8_t>>> Exchange(const Context& ctx, size_t server,
                                                         std::span<const uint8_t> query,
                                                         Duration timeout);

  // Up to kMaxExchangeBatch queries to servers()[server] at once, in one
  // coroutine: each is an Exchange of its own (its ID, its socket, its
  // answer or error in out[i], told to the observer), all are sent before
  // any is waited for, and they share the deadline. out must hold a result
  // for each query; more queries than that fail each with an error.
  asio::awaitable<void> ExchangeTogether(const Context& ctx, size_t server,
                                         std::span<const std::span<const uint8_t>> queries,
                                         Duration timeout,
                                         std::span<Result<std::vector<uint8_t>>> out);

  // Asks the server (a numeric host:port; any server, not only one of
  // servers()) each query in turn over one TCP connection of its own and
  // completes with the raw answers in the order of the queries. Each query is
  // sent, with its two-byte length in front, under a fresh message ID drawn
  // at random (or its own with options.keep_ids), which its answer carries
  // instead of the query's own; the answer, read whole, must carry that ID
  // and the query's question (name in any letter case, type, class) before
  // the next query goes out. The answer to an UPDATE may instead carry no
  // question at all, with the opcode UPDATE, as servers may answer one.
  //
  // The first failure ends the call, with one of:
  //   "dial tcp HOST:PORT: ..."   an address that does not parse
  //                               (kInvalidArgument); a connection refused or
  //                               failing otherwise (kind after the errno);
  //                               "i/o timeout" when no InflightLimit slot or
  //                               no connection came by the connect deadline
  //                               (kDeadlineExceeded)
  //   "write tcp HOST:PORT: ..."  before connecting, a query too short, one
  //                               without a whole question section, or one
  //                               too long to frame (kInvalidArgument); a
  //                               send that fails or times out
  //   "read tcp HOST:PORT: ..."   "i/o timeout" (kDeadlineExceeded);
  //                               "connection closed before the whole
  //                               response" (kUnavailable); "short message of N
  //                               bytes" for an answer shorter than a header,
  //                               "response ID X does not match query ID Y",
  //                               "response question does not match the
  //                               query's" (kDataLoss)
  // or the token's error once it is cancelled or past its deadline, and
  // "context canceled" after CancelAll. A token that is already done fails
  // before connecting. Without queries the call makes no connection and
  // completes at once with no answers.
  //
  // The wait for an InflightLimit slot (one, held for the whole call) and
  // the connect end by ExchangeDeadline(ctx, options.connect_timeout or
  // timeout) taken at the start;
  // each query and its answer by ExchangeDeadline(ctx, timeout) taken when
  // that query is sent. The connection is closed when the call ends,
  // whatever the outcome. ctx and server are used until the call
  // completes: co_await it at once.
  asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> ExchangeTCP(
      const Context& ctx, const std::string& server, std::vector<std::vector<uint8_t>> queries,
      Duration timeout, TCPOptions options = {});

  // Ends every exchange under way, UDP and TCP, with "context canceled".
  // They complete when the loop next runs.
  void CancelAll();

 private:
  struct Server;
  struct Socket;

  // The TCP exchange itself; ExchangeTCP tells the observer.
  asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> exchangeTCP(
      const Context& ctx, const std::string& server, std::vector<std::vector<uint8_t>> queries,
      Duration timeout, TCPOptions options);

  // Opens the shared sockets of a loopback server unless they are open.
  Status open(Server& s);
  // One socket bound to a random port and connected to the server, with its
  // receive outstanding; shared sockets get a large receive buffer.
  Result<std::shared_ptr<Socket>> openSocket(const Server& s, bool shared);
  uint16_t randomID();
  // A random ID free on the socket; nothing when all 65536 are in use.
  std::optional<uint16_t> drawID(const Socket& s);
  std::shared_ptr<Socket> pickSocket(Server& s);

  asio::io_context& io_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Server>> servers_;
  InflightLimit* limit_;
  ExchangeObserver* observer_;
  size_t sockets_per_server_;
  std::list<Context> active_;  // one token per exchange under way, for CancelAll
  std::vector<uint16_t> ids_;  // random IDs not yet used, refilled in batches
};

// One exchange for a thread without an event loop (a plugin's worker): an
// Outbound of its own on a loop run by the calling thread until the exchange
// ends, with the results and error texts of Outbound::Exchange to the one
// server and of Outbound::ExchangeTCP. Safe to call from many threads at once.
// No observer hears of these: a plugin's exchanges are its own, not those of
// the loops that the daemon's figures count.
Result<std::vector<uint8_t>> BlockingExchange(const Context& ctx, const std::string& server,
                                              std::span<const uint8_t> query, Duration timeout);
Result<std::vector<std::vector<uint8_t>>> BlockingExchangeTCP(
    const Context& ctx, const std::string& server, std::vector<std::vector<uint8_t>> queries,
    Duration timeout, TCPOptions options = {});

}  // namespace keyferry::dns
