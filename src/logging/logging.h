// The process logger: key=value lines on standard output, one whole line per
// record, and loggers derived from it by binding attributes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace keyferry::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "warn", "error" (any letter case) give those levels; anything
// else gives info.
Level ParseLevel(std::string_view name);

// A signal number, rendered by name: hangup, interrupt, terminated.
struct SignalValue {
  int signo;
};
std::string SignalName(int signo);

using AttrValue =
    std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Error, SignalValue>;

struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, SignalValue v) : key(std::move(k)), value(v) {}
};

using Sink = std::function<void(std::string_view line)>;

// Renders one record as a whole line, newline included.
std::string RenderLine(Level level, std::string_view msg, const std::vector<Attr>& bound,
                       std::initializer_list<Attr> attrs);
// Writes a key or text value, quoted when it must be.
void AppendText(std::string& out, std::string_view s);

class BatchWriter;

class Logger {
 public:
  // A logger at the level writing each line to the sink under one mutex, on
  // the thread that logs (tests capture lines this way).
  Logger(Level level, Sink sink);
  // A logger at the level handing each line to the writer, which writes it
  // from its own thread. Records are rendered on the thread that logs.
  Logger(Level level, std::shared_ptr<BatchWriter> writer);

  // A derived logger sharing this one's level and output, with more bound
  // attributes after the ones already bound.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // Returns once every line logged before the call through this logger's
  // output has been written; at once for a sink, which writes as it goes.
  void Flush() const;

 private:
  friend void Install(Logger logger);
  friend void Shutdown();
  struct Core;
  Logger(std::shared_ptr<Core> core, std::vector<Attr> bound)
      : core_(std::move(core)), bound_(std::move(bound)) {}
  std::shared_ptr<Core> core_;
  std::vector<Attr> bound_;
};

// Writes each line to standard output with a single write(2), on the thread
// that logs.
Sink StdoutSink();

// Makes the process logger for the level name, writing to the descriptor
// (standard output unless told) through a BatchWriter, and installs it.
void Setup(std::string_view level_name, int fd = STDOUT_FILENO);
// Installs a logger as the process logger (tests capture output this way).
// The logger it replaces is flushed and its writer stopped first, unless the
// new one shares that writer; copies of it still in use then write their
// lines themselves.
void Install(Logger logger);
// The process logger; at info level on standard output until Setup runs.
Logger Default();
// Flushes the process logger.
void Flush();
// Flushes the process logger and stops its writer thread: what the process
// does last. The logger stays installed; lines logged afterwards are written
// by the thread that logs them.
void Shutdown();
// The process logger with group and zone bound, in that order.
Logger ZoneLogger(std::string_view group, std::string_view zone);

}  // namespace keyferry::logging
