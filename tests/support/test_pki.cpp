/*
 * Builds two separate certificate authorities and their leaf certificates by running the openssl
 * command once per step. The constructor drives it all: it writes one extension file, then makes a
 * CA before the leaves it signs, since signing reads that CA's certificate and key from the
 * directory. A step that exits non-zero throws, which ends construction.
 */
#include "support/test_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "support/process.h"

namespace keyferry::testing {
namespace {

std::optional<std::string> openSSL() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry count too; an empty entry gives the relative path "openssl".
  // For "/usr/bin:/bin" (length 13), start goes 0, 9, 14 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

void run(std::vector<std::string> args) {
  // Looked up once per process, so a later change of PATH is not seen here. The full path is
  // needed because posix_spawn does not search PATH.
  static const auto kOpenSSL = openSSL();
  if (!kOpenSSL) throw std::runtime_error("openssl is not installed");
  args.insert(args.begin(), *kOpenSSL);
  const auto r = RunProcess(args);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[1] + ": " + r.err);
}

}  // namespace

bool TestPKI::Available() { return openSSL().has_value(); }

TestPKI::TestPKI() {
  const std::string ext = dir_.Write("ext.cnf",
                                     "[server]\nsubjectAltName=IP:127.0.0.1\n"
                                     "extendedKeyUsage=serverAuth,clientAuth\n"
                                     "[client]\nextendedKeyUsage=clientAuth\n"
                                     "[named]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                     "extendedKeyUsage=serverAuth\n");
  makeCA("ca", "/CN=keyferry test CA");
  makeLeaf("server", "ca", "server", ext);
  makeLeaf("client", "ca", "client", ext);
  makeLeaf("localhost", "ca", "named", ext);
  makeCA("other-ca", "/CN=keyferry unrelated test CA");
  // Same extensions as "localhost", so the two differ in issuer and subject, not in the names they
  // are valid for.
  makeLeaf("other-server", "other-ca", "named", ext);
  makeLeaf("other-client", "other-ca", "client", ext);
}

void TestPKI::makeCA(const std::string& name, const std::string& subject) const {
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key(name), "-out", cert(name), "-days", "1", "-subj", subject});
}

void TestPKI::makeLeaf(const std::string& name, const std::string& ca,
                       const std::string& extensions, const std::string& ext_file) const {
  const std::string csr = dir_ / (name + ".csr");
  // -nodes leaves the key unencrypted, so no passphrase is asked for.
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       key(name), "-out", csr, "-subj", "/CN=" + name});
  // The extensions come from the named section of ext_file, as the request carries no
  // subjectAltName.
  run({"x509", "-req", "-in", csr, "-CA", cert(ca), "-CAkey", key(ca), "-CAcreateserial", "-out",
       cert(name), "-days", "1", "-extfile", ext_file, "-extensions", extensions});
}

}  // namespace keyferry::testing
