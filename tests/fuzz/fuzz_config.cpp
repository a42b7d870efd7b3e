// The configuration file: TOML text through parsing, layering, decoding and
// validation, by the daemon's own Load. The input is written to a file in a
// private temporary directory (with no conf.d beside it) and loaded with an
// empty environment.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"

namespace {

const std::string& ConfigPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "keyferry-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      fmt::print(stderr, "mkdtemp failed\n");
      std::abort();
    }
    // Removed at exit, whatever the way libFuzzer ends the process.
    static const std::string removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return dir + "/config.toml";
  }();
  return path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ConfigPath();
  WriteFile(path, data, size);
  const keyferry::config::EnvLookup no_env = [](const std::string&) {
    return std::optional<std::string>();
  };
  auto cfg = keyferry::config::Load(path, no_env);
  if (cfg) {
    // What Load accepts is valid by its own rules.
    if (auto st = keyferry::config::validate(*cfg); !st) {
      fmt::print(stderr, "invariant broken: loaded config fails validate: {}\n",
                 st.error().message());
      std::abort();
    }
  }
  return 0;
}
