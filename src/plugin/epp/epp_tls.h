// A TLS client connection for EPP (RFC 5734) over OpenSSL: TLS 1.2 or newer,
// the server's certificate and host name always verified, an optional client
// certificate. Every wait is bounded by the call's context (its deadline and
// its cancellation), never by the network alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT: OpenSSL's own names
typedef struct ssl_st SSL;          // NOLINT

namespace keyferry::plugin::epp {

struct TLSSettings {
  std::string ca_file;    // the CA bundle for the server; empty: the system's store
  std::string cert_file;  // the client certificate (PEM), with key_file; empty: none
  std::string key_file;
};

class TLSConnection {
 public:
  TLSConnection(int fd, SSL* ssl, std::string peer);
  ~TLSConnection();
  TLSConnection(const TLSConnection&) = delete;
  TLSConnection& operator=(const TLSConnection&) = delete;

  // Writes every byte, or fails (the connection is then unusable).
  Status Write(const Context& ctx, std::string_view bytes);
  // Reads up to size bytes; 0 when the server closed the connection.
  Result<size_t> Read(const Context& ctx, char* data, size_t size);
  // Sends the TLS close notification without waiting for the server's.
  void Shutdown();
  const std::string& peer() const { return peer_; }

 private:
  int fd_;
  SSL* ssl_;
  std::string peer_;  // "host:port"
};

class TLSClient {
 public:
  // Loads the CA bundle and the client certificate; an unreadable or
  // mismatched file is an error naming it.
  static Result<std::shared_ptr<TLSClient>> New(const TLSSettings& settings);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Connects to the host (a name or an address) and completes the handshake,
  // verifying the server's certificate for that host.
  Result<std::unique_ptr<TLSConnection>> Connect(const Context& ctx, const std::string& host,
                                                 uint16_t port) const;

 private:
  explicit TLSClient(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace keyferry::plugin::epp
