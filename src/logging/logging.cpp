#include "logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>

#include "base/text.h"
#include "logging/batch_writer.h"

namespace keyferry::logging {

namespace {
constexpr size_t kKeptLineCapacity = 4096;
}  // namespace

// Only the three exact words match after lowering: "WARN" gives kWarn, while "warning" and an
// empty name fall through to kInfo.
Level ParseLevel(std::string_view name) {
  const std::string l = ToLower(name);
  if (l == "debug") return Level::kDebug;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Level::kInfo;
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

namespace {

// An empty value needs quotes to be visible after the '='. ASCII is judged byte by byte; from 0x80
// on a whole rune is decoded and stepped over by its size, and a negative code point, a space or
// an unprintable rune asks for quotes. So a=b is quoted and a\b is not.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash and DEL need no quoting; space, '=', '"' and the
      // control characters do.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.cp < 0 || IsSpaceRune(r.cp) || !IsPrintableRune(r.cp)) return true;
    i += static_cast<size_t>(r.size);
  }
  return false;
}

const char* levelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level cast from a number that no enumerator has.
  return "INFO";
}

template <class N>
void appendNumber(std::string& out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendValue(std::string& out, const AttrValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendText(out, s); }
    void operator()(int64_t i) const { appendNumber(out, i); }
    void operator()(uint64_t u) const { appendNumber(out, u); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(double d) const {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof(buf), d);
      AppendText(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    void operator()(Duration d) const { AppendText(out, FormatDuration(d)); }
    void operator()(const keyferry::Error& e) const { AppendText(out, e.message()); }
    void operator()(SignalValue s) const { AppendText(out, SignalName(s.signo)); }
  };
  std::visit(Visitor{out}, v);
}

void appendAttr(std::string& out, const Attr& a) {
  // An attribute named time is dropped, whether bound or given with the call.
  if (a.key == "time") return;
  out.push_back(' ');
  AppendText(out, a.key);
  out.push_back('=');
  appendValue(out, a.value);
}

}  // namespace

void AppendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

namespace {

void renderInto(std::string& out, Level level, std::string_view msg, const std::vector<Attr>& bound,
                std::initializer_list<Attr> attrs) {
  out += "level=";
  out += levelText(level);
  out += " msg=";
  AppendText(out, msg);
  for (const auto& a : bound) appendAttr(out, a);
  for (const auto& a : attrs) appendAttr(out, a);
  out.push_back('\n');
}

}  // namespace

std::string RenderLine(Level level, std::string_view msg, const std::vector<Attr>& bound,
                       std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(96);
  renderInto(out, level, msg, bound, attrs);
  return out;
}

// Lines go to the writer when there is one, to the sink otherwise.
struct Logger::Core {
  // The constructors fill Core by position, so the order of level, sink and writer matters.
  Level level;
  Sink sink;
  std::shared_ptr<BatchWriter> writer;
  std::mutex mu;  // held around each sink call: one whole line per record, never interleaved
};

Logger::Logger(Level level, Sink sink)
    : core_(std::make_shared<Core>(level, std::move(sink), nullptr)) {}

Logger::Logger(Level level, std::shared_ptr<BatchWriter> writer)
    : core_(std::make_shared<Core>(level, nullptr, std::move(writer))) {}

// Works on a copy of bound_, so the logger it is called on keeps its own attributes.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  std::vector<Attr> bound = bound_;
  bound.insert(bound.end(), attrs.begin(), attrs.end());
  return Logger(core_, std::move(bound));
}

bool Logger::Enabled(Level level) const {
  // Compares the enum's numbers: at kWarn (4), kInfo (0) is refused and kError (8) passes.
  return static_cast<int>(level) >= static_cast<int>(core_->level);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // Each thread renders into a buffer of its own, kept from line to line:
  // a pass logs a few lines a zone, and a fresh string each would cost an
  // allocation or more per line.
  thread_local std::string line;
  line.clear();
  renderInto(line, level, msg, bound_, attrs);
  // A line far longer than usual does not pin its memory for the thread's life.
  struct Trim {
    ~Trim() {
      if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    }
  } trim;
  if (core_->writer) {
    core_->writer->Write(line);
    return;
  }
  std::lock_guard lock(core_->mu);
  core_->sink(line);
}

void Logger::Flush() const {
  if (core_->writer) core_->writer->Flush();
}

Sink StdoutSink() {
  return [](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard output
      }
      // After a partial write the loop goes on from the first unwritten byte.
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

namespace {

std::mutex g_mu;
Logger& global() {
  // Built on first use, so it does not depend on the order in which other files' statics are
  // initialised.
  static Logger logger(Level::kInfo, StdoutSink());
  return logger;
}

}  // namespace

void Setup(std::string_view level_name, int fd) {
  Install(Logger(ParseLevel(level_name), std::make_shared<BatchWriter>(fd)));
}

void Install(Logger logger) {
  std::lock_guard lock(g_mu);
  // Closed under g_mu: a thread that logs through the old logger and then
  // through the new one (fetched with Default) finds its earlier lines
  // written before its later ones, even when both go to one descriptor.
  const std::shared_ptr<BatchWriter>& old = global().core_->writer;
  // Default waits on g_mu until the old writer has drained. A shared writer must stay open, or the
  // new logger would start with its thread already stopped.
  if (old && old != logger.core_->writer) old->Close();
  global() = std::move(logger);
}

Logger Default() {
  std::lock_guard lock(g_mu);
  return global();
}

// Works on a copy, which keeps the Core alive and leaves g_mu free while waiting for the writer.
void Flush() { Default().Flush(); }

void Shutdown() {
  // Held through Close, so Install cannot replace the logger meanwhile.
  std::lock_guard lock(g_mu);
  if (const auto& writer = global().core_->writer) writer->Close();
}

Logger ZoneLogger(std::string_view group, std::string_view zone) {
  return Default().With({{"group", group}, {"zone", zone}});
}

}  // namespace keyferry::logging
