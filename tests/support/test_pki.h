// Certificates for TLS tests, made by the openssl command in a scratch
// directory that goes with the object: EC P-256 keys, valid for a day.
#pragma once

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace keyferry::testing {

// The files, each as cert(NAME) and key(NAME):
//   "ca"           the test CA
//   "server"       signed by "ca", subjectAltName IP:127.0.0.1 only, for
//                  server and client authentication
//   "client"       signed by "ca", for client authentication
//   "localhost"    signed by "ca", subjectAltName DNS:localhost and
//                  IP:127.0.0.1, for server authentication
//   "other-ca"     a second CA that has nothing to do with the first
//   "other-server" signed by "other-ca", with the names of "localhost"
//   "other-client" signed by "other-ca", for client authentication
class TestPKI {
 public:
  // Throws std::runtime_error when openssl is missing or fails.
  TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // Whether the openssl command is on PATH.
  static bool Available();

  std::string cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  void makeCA(const std::string& name, const std::string& subject) const;
  void makeLeaf(const std::string& name, const std::string& ca, const std::string& extensions,
                const std::string& ext_file) const;
  TempDir dir_;
};

}  // namespace keyferry::testing
