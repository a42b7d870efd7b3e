// The process logger's records, for tests that read or wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace keyferry::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::Install(logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l.substr(0, l.size() - 1));
      cv_.notify_all();
    }));
  }
  ~LogCapture() { logging::Install(logging::Logger(logging::Level::kInfo, logging::StdoutSink())); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits until `n` records contain the text; false if they do not come.
  bool WaitFor(std::string_view text, size_t n = 1) {
    std::unique_lock lock(mu_);
    // Each new record is read once: the loggers wait on mu_ while this reads.
    size_t read = 0;
    size_t found = 0;
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (; read < lines_.size(); ++read) found += lines_[read].find(text) != std::string::npos;
      return found >= n;
    });
  }
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  size_t countLocked(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace keyferry::testing
