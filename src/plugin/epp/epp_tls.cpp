/*
 * Gives EPP sessions a TLS stream over a non-blocking TCP socket, with socket waits bounded by a
 * Context. TLSClient::New builds one SSL_CTX holding the trust store and the client certificate,
 * and Connect makes connections from it: connectTCP, a BIO of its own kind, then the handshake.
 * When OpenSSL wants to read or write, the code waits in waitFd and repeats the same call. A
 * TLSConnection owns its socket and its SSL object and serves one thread at a time, while the
 * context is shared.
 */
#include "plugin/epp/epp_tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/sys.h"
#include "base/text.h"

namespace keyferry::plugin::epp {
namespace {

using std::chrono::milliseconds;

// What OpenSSL queued on this thread, as one text, and the queue emptied.
std::string openSSLErrors() {
  std::string out;
  // The oldest entry comes first, and 0 means the queue is empty. Two entries come out joined as
  // "first; second".
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// Waits until the socket is ready for the events, the context ends, or its
// deadline passes; looks at the context at least every 100 ms.
Status waitFd(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    int slice = 100;
    if (const auto d = ctx.Deadline()) {
      // Whole milliseconds, cut off: with less than one left the deadline counts as passed.
      const auto left = std::chrono::duration_cast<milliseconds>(*d - Context::Clock::now());
      if (left.count() <= 0) return std::unexpected(Context::DeadlineError());
      // The added millisecond makes up for that cut, so poll does not wake just before the
      // deadline. With 40 ms left the slice is 41, with 250 ms left it is 100.
      slice = static_cast<int>(std::min<int64_t>(slice, left.count() + 1));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, slice);
    if (r > 0) return Ok();  // an error or a hang-up shows at the next read or write
    // A result of 0 is a slice that ran out and EINTR a signal; both go round again and look at
    // the context first.
    if (r < 0 && errno != EINTR) return Fail("poll: " + ErrnoText(errno), KindFromErrno(errno));
  }
}

// Socket I/O for OpenSSL through send and recv, so that a write to a closed
// connection is an error (MSG_NOSIGNAL), never a SIGPIPE.
int bioWrite(BIO* b, const char* in, int size) {
  BIO_clear_retry_flags(b);
  // Connect stored the descriptor itself in the BIO's data pointer, so there is no memory to free
  // with it.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  const ssize_t n = ::send(fd, in, static_cast<size_t>(size), MSG_NOSIGNAL);
  // Without the retry flag SSL_get_error would report a failure instead of SSL_ERROR_WANT_WRITE
  // when the socket's buffer is full.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// A 0 from recv is the end of the stream. It is passed on without a retry flag, so that OpenSSL
// does not take it for a wait.
int bioRead(BIO* b, char* out, int size) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  const ssize_t n = ::recv(fd, out, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO during the handshake and takes 0 for a failure. Nothing is buffered
// here, so a flush has no work to do and reports success; other requests are answered 0.
long bioCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Built at first use and kept for the life of the process; a static local is initialised once even
// when threads arrive together. No destroy callback is set, so freeing the BIO leaves the socket
// open for its owner to close.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "keyferry socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

bool isAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A TCP connection to one of the host's addresses, made within the context.
Result<int> connectTCP(const Context& ctx, const std::string& host, uint16_t port,
                       const std::string& peer) {
  addrinfo hints{};
  // Takes IPv4 and IPv6 alike; the addresses are tried in the resolver's order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Failf(ErrorKind::kUnavailable, "resolving {}: {}", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(list, freeaddrinfo);
  std::string last = "no address";
  ErrorKind kind = ErrorKind::kUnavailable;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can follow the
    // context. Close-on-exec keeps the socket out of programs the process starts.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A failed wait ends the whole attempt; the remaining addresses are not tried.
        if (auto st = waitFd(ctx, fd, POLLOUT); !st) {
          ::close(fd);
          return WrapFail(fmt::format("connecting to {}", peer), st.error());
        }
        // The socket turns writable when a connection fails as well, so SO_ERROR has to tell the
        // outcome: 0 for connected, otherwise the errno value.
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    // The caller owns the descriptor from here on.
    if (err == 0) return fd;
    ::close(fd);
    last = ErrnoText(err);
    kind = KindFromErrno(err);
  }
  // Of several failed addresses only the last one's error is reported.
  return Failf(kind, "connecting to {}: {}", peer, last);
}

}  // namespace

TLSConnection::TLSConnection(int fd, SSL* ssl, std::string peer)
    : fd_(fd), ssl_(ssl), peer_(std::move(peer)) {}

TLSConnection::~TLSConnection() {
  // Frees the BIO as well, so it goes before the socket is closed.
  SSL_free(ssl_);
  ::close(fd_);
}

Status TLSConnection::Write(const Context& ctx, std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_get_error looks at this thread's error queue too, so an old entry left there would be
    // mistaken for this call's failure.
    ERR_clear_error();
    const int n =
        SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      // bytes is left as it was, so the retry passes the same data and length, which OpenSSL
      // requires. Either direction can be wanted, since TLS may have to read before it can write.
      if (auto st = waitFd(ctx, fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN); !st) {
        return WrapFail(fmt::format("writing to {}", peer_), st.error());
      }
      continue;
    }
    const std::string why = err == SSL_ERROR_SYSCALL && errno != 0 ? ErrnoText(errno)
                            : err == SSL_ERROR_ZERO_RETURN         ? "connection closed"
                                                                   : openSSLErrors();
    return Failf(ErrorKind::kUnavailable, "writing to {}: {}", peer_, why);
  }
  return Ok();
}

// Returns as soon as some bytes are there, often fewer than size. A result of 0 means the stream
// ended, which Session::readMessage turns into an error.
Result<size_t> TLSConnection::Read(const Context& ctx, char* data, size_t size) {
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = waitFd(ctx, fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN); !st) {
        return WrapFail(fmt::format("reading from {}", peer_), st.error());
      }
      continue;
    }
    // A system call error with no errno is a connection that ended without TLS's close
    // notification, and is treated as an end too.
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
    const std::string why = err == SSL_ERROR_SYSCALL ? ErrnoText(errno) : openSSLErrors();
    return Failf(ErrorKind::kUnavailable, "reading from {}: {}", peer_, why);
  }
}

// Called once, this sends the close notification without waiting for the peer's. The result does
// not matter, but the queue is emptied so that nothing is left for the next call on this thread.
void TLSConnection::Shutdown() {
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

Result<std::shared_ptr<TLSClient>> TLSClient::New(const TLSSettings& settings) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr)
    return Failf(ErrorKind::kInternal, "making a TLS context: {}", openSSLErrors());
  // The client owns the context from here, so the error returns below free it.
  std::shared_ptr<TLSClient> client(new TLSClient(raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // With no callback, a certificate chain that does not verify fails the handshake. The host's
  // name or address is set for each connection in Connect.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // A server that closes without TLS's close notification ends the stream;
  // EPP's frames tell a whole message from a cut one.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  ERR_clear_error();
  // A ca_file replaces the system's store; the two are not combined.
  if (!settings.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(raw, settings.ca_file.c_str(), nullptr) != 1) {
      return Failf(ErrorKind::kInvalidArgument, "ca_file {}: {}", Quote(settings.ca_file),
                   openSSLErrors());
    }
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return Failf(ErrorKind::kInternal, "the system's CA store: {}", openSSLErrors());
  }
  // With no cert_file the client presents no certificate, and key_file is not looked at.
  if (!settings.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, settings.cert_file.c_str()) != 1) {
      return Failf(ErrorKind::kInvalidArgument, "certificate_file {}: {}",
                   Quote(settings.cert_file), openSSLErrors());
    }
    if (SSL_CTX_use_PrivateKey_file(raw, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Failf(ErrorKind::kInvalidArgument, "private_key_file {}: {}", Quote(settings.key_file),
                   openSSLErrors());
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
      return Failf(ErrorKind::kInvalidArgument,
                   "private_key_file {} is not the key of certificate_file {}",
                   Quote(settings.key_file), Quote(settings.cert_file));
    }
  }
  // OpenSSL decodes a certificate's extensions (its key identifiers among
  // them) the first time a check needs them and keeps them in the shared
  // certificate, which sessions opened at once on several threads would
  // otherwise do together. Done here once, before any session.
  if (X509* own = SSL_CTX_get0_certificate(raw)) (void)X509_check_purpose(own, -1, 0);
  if (X509_STORE* store = SSL_CTX_get_cert_store(raw)) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      // The store can hold revocation lists as well, for which this returns null.
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
        (void)X509_check_purpose(cert, -1, 0);
      }
    }
  }
  ERR_clear_error();
  return client;
}

TLSClient::~TLSClient() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<TLSConnection>> TLSClient::Connect(const Context& ctx,
                                                          const std::string& host,
                                                          uint16_t port) const {
  // An IPv6 address gets brackets to keep its colons apart from the port's: "2001:db8::1" and 700
  // give "[2001:db8::1]:700".
  const std::string peer = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
  auto fd = connectTCP(ctx, host, port, peer);
  if (!fd) return std::unexpected(fd.error());
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    ::close(*fd);
    return Failf(ErrorKind::kInternal, "making a TLS session: {}", openSSLErrors());
  }
  // From here conn owns the socket and the SSL object, and the returns below must not close or
  // free them.
  auto conn = std::make_unique<TLSConnection>(*fd, ssl, peer);
  BIO* bio = BIO_new(socketMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*fd)));
  // One BIO serves both directions, and the SSL object takes over the only reference to it.
  SSL_set_bio(ssl, bio, bio);
  // TLS's server name extension takes host names only, so for an address none is sent and the
  // certificate is matched against the IP address instead.
  if (isAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) return conn;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = waitFd(ctx, *fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN); !st) {
        return WrapFail(fmt::format("TLS handshake with {}", peer), st.error());
      }
      continue;
    }
    // Stays X509_V_OK when the handshake failed for another reason. A refused certificate gets the
    // unauthenticated kind, which Session::Open passes on, so SessionPool::Take holds back new
    // sessions as it does after a refused login.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Failf(ErrorKind::kUnauthenticated, "TLS handshake with {}: certificate refused: {}",
                   peer, X509_verify_cert_error_string(verify));
    }
    const std::string why = err == SSL_ERROR_SYSCALL
                                ? (errno != 0 ? ErrnoText(errno) : "connection closed")
                                : openSSLErrors();
    return Failf(ErrorKind::kUnavailable, "TLS handshake with {}: {}", peer, why);
  }
}

}  // namespace keyferry::plugin::epp
