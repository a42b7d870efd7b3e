#include "logging/batch_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"

namespace keyferry::logging {

class BatchWriterTestPeer {
 public:
  static size_t waiting_callers(BatchWriter& w) {
    std::lock_guard lock(w.mu_);
    return w.room_waiters_;
  }
  static uint64_t lost_bytes(BatchWriter& w) {
    std::lock_guard lock(w.mu_);
    return w.lost_;
  }
};

namespace {

using Peer = BatchWriterTestPeer;

// A pipe whose read end a thread drains, once started, until end of file.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    out_ = fds[0];
    in_ = fds[1];
  }
  ~Pipe() {
    closeIn();
    if (reader_.joinable()) reader_.join();
    ::close(out_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The write end.
  int in() const { return in_; }

  // Shrinks the pipe to one page, so that little fills it; the kernel may
  // refuse, which only makes the tests write more before it is full.
  void Shrink() const { (void)::fcntl(in_, F_SETPIPE_SZ, 4096); }

  void SetNonBlocking(bool on) const {
    const int flags = ::fcntl(in_, F_GETFL);
    ::fcntl(in_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }

  // Fills the pipe with dots; returns how many it took.
  size_t Fill() const {
    SetNonBlocking(true);
    size_t n = 0;
    for (size_t chunk = 4096; chunk > 0;) {
      const std::string dots(chunk, '.');
      const ssize_t w = ::write(in_, dots.data(), dots.size());
      if (w > 0) {
        n += static_cast<size_t>(w);
      } else {
        chunk /= 2;
      }
    }
    SetNonBlocking(false);
    return n;
  }

  // Writes s itself, with one write(2).
  void Put(std::string_view s) const {
    ASSERT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  void StartReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof(buf));
        if (n <= 0) return;
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  // Closes the write end and returns everything read until end of file.
  std::string Finish() {
    closeIn();
    if (!reader_.joinable()) StartReading();
    reader_.join();
    return got_;
  }

 private:
  void closeIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  int out_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::string got_;  // written by reader_ until it is joined
};

// Lines of all lengths: most short, some longer than a pipe takes atomically
// and than the smaller buffer bounds below.
size_t PadLength(int thread, int i) { return i % 7 == 0 ? 5000 + thread : i % 50; }

void LogRecord(const Logger& log, int thread, int i) {
  log.Info("record",
           {{"thread", thread}, {"i", i}, {"pad", std::string(PadLength(thread, i), 'x')}});
}

// Checks that out holds exactly the records of LogRecord for every thread in
// [0, threads) and i in [0, per_thread): each line whole, each thread's lines
// in order, none missing, none twice.
void ExpectEveryRecordInOrder(const std::string& out, int threads, int per_thread) {
  std::map<int, int> next;  // thread -> the i its next line must carry
  size_t start = 0;
  size_t lines = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line at byte " << start;
    const std::string line = out.substr(start, nl + 1 - start);
    start = nl + 1;
    ++lines;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "level=INFO msg=record thread=%d i=%d", &t, &i), 2)
        << "line " << lines << ": " << line.substr(0, 80);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ASSERT_EQ(line,
              RenderLine(Level::kInfo, "record", {},
                         {{"thread", t}, {"i", i}, {"pad", std::string(PadLength(t, i), 'x')}}))
        << "line " << lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(threads) * static_cast<size_t>(per_thread));
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread) << "thread " << t;
}

// Some tests install their logger as the process logger.
class BatchWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { Install(Logger(Level::kInfo, StdoutSink())); }
};

TEST_F(BatchWriterTest, LinesFromManyThreadsArriveWholeAllOfThemInEachThreadsOrder) {
  struct Case {
    const char* name;
    size_t limit;
  } cases[] = {
      {"default bound", BatchWriter::kDefaultBufferLimit},
      {"bound of a few lines", 16384},
      // Most lines then wait for an empty buffer.
      {"bound below one line", 100},
  };
  constexpr int kThreads = 6;
  constexpr int kPerThread = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.StartReading();
    {
      Logger log(Level::kInfo, std::make_shared<BatchWriter>(pipe.in(), c.limit));
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) LogRecord(log, t, i);
        });
      }
      for (auto& t : threads) t.join();
    }  // the last reference to the writer goes: everything is written
    ExpectEveryRecordInOrder(pipe.Finish(), kThreads, kPerThread);
  }
}

// The writer is stuck on a full pipe with more lines waiting than the pipe
// takes; whatever the case does must leave them all written when it returns.
// A text written into the pipe right after it then comes after all of them.
TEST_F(BatchWriterTest, FlushCloseAndReplacementReturnOnceEveryEarlierLineIsWritten) {
  struct Case {
    const char* name;
    bool installed;  // the logger is the process logger
    std::function<void(std::shared_ptr<BatchWriter>&, std::optional<Logger>&)> act;
  } cases[] = {
      {"Logger::Flush", false, [](auto&, auto& log) { log->Flush(); }},
      {"BatchWriter::Flush", false, [](auto& w, auto&) { w->Flush(); }},
      {"logging::Flush", true, [](auto&, auto&) { Flush(); }},
      {"Close", false, [](auto& w, auto&) { w->Close(); }},
      {"destroying the last reference", false,
       [](auto& w, auto& log) {
         w.reset();
         log.reset();
       }},
      // A copy of the replaced logger is still held: only Install can write it out.
      {"Install of another logger", true,
       [](auto&, auto&) { Install(Logger(Level::kInfo, [](std::string_view) {})); }},
      {"Shutdown", true, [](auto&, auto&) { Shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.Shrink();
    auto writer = std::make_shared<BatchWriter>(pipe.in());
    std::optional<Logger> log(std::in_place, Level::kInfo, writer);
    if (c.installed) Install(*log);
    const size_t filled = pipe.Fill();
    std::string want(filled, '.');
    for (int i = 0; i < 300; ++i) {
      log->Info("before", {{"i", i}, {"pad", std::string(100, 'x')}});
      want += RenderLine(Level::kInfo, "before", {}, {{"i", i}, {"pad", std::string(100, 'x')}});
    }
    pipe.StartReading();
    c.act(writer, log);
    pipe.Put("end\n");
    want += "end\n";
    // A logger still held keeps working, whether its writer runs or not.
    if (log) {
      log->Info("after");
      want += "level=INFO msg=after\n";
    }
    log.reset();
    writer.reset();
    Install(Logger(Level::kInfo, StdoutSink()));  // the process logger may hold the writer too
    EXPECT_EQ(pipe.Finish(), want);
  }
}

TEST_F(BatchWriterTest, CallersWaitForAWriterStuckOnAFullOutputAndLoseNothing) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking descriptor" : "blocking descriptor");
    Pipe pipe;
    pipe.Shrink();
    pipe.SetNonBlocking(non_blocking);
    auto writer = std::make_shared<BatchWriter>(pipe.in(), 2048);
    const Logger log(Level::kInfo, writer);
    constexpr int kLines = 3000;
    std::atomic<bool> finished{false};
    std::thread t([&] {
      for (int i = 0; i < kLines; ++i) LogRecord(log, 0, i);
      finished = true;
    });
    // Nothing reads the pipe yet: once it is full the writer cannot finish
    // its lot, so the caller must come to wait for room. Without a bound it
    // would finish instead.
    // The count is read once: the writer may let the caller on for a moment
    // as it takes a lot, before the caller comes to wait again.
    size_t waiting = 0;
    while ((waiting = Peer::waiting_callers(*writer)) == 0 && !finished) {
      std::this_thread::yield();
    }
    EXPECT_EQ(waiting, 1u);
    EXPECT_FALSE(finished);
    pipe.StartReading();
    t.join();
    writer->Close();
    EXPECT_EQ(Peer::lost_bytes(*writer), 0u);
    ExpectEveryRecordInOrder(pipe.Finish(), 1, kLines);
  }
}

TEST_F(BatchWriterTest, AFailingOutputGivesLinesUpInsteadOfHoldingCallers) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto writer = std::make_shared<BatchWriter>(fd, 256);
  const Logger log(Level::kInfo, writer);
  uint64_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    log.Info("record", {{"i", i}});
    bytes += RenderLine(Level::kInfo, "record", {}, {{"i", i}}).size();
  }
  log.Flush();
  EXPECT_EQ(Peer::lost_bytes(*writer), bytes);
  writer->Close();
  log.Info("late");  // written by the caller now, and failing the same way
  EXPECT_EQ(Peer::lost_bytes(*writer), bytes + std::string("level=INFO msg=late\n").size());
  ::close(fd);
}

}  // namespace
}  // namespace keyferry::logging
