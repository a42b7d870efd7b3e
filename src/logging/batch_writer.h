// Log lines written to a descriptor by a thread of their own, many lines per
// write(2), so that threads logging at once never wait for the output itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace keyferry::logging {

// Callers append whole lines to a bounded buffer under a short lock; one
// writer thread takes everything waiting at that moment and writes it with one
// write(2) (more only when the descriptor takes part of it), then the next lot.
// Under load the lots grow by themselves, and after each lot the writer
// waits a moment (kGather) for more; when idle it sleeps and the next line
// wakes it at once.
//
// Lines go out whole and in the order they were appended. A full buffer makes
// callers wait for the writer (nothing is dropped); a line longer than the
// bound waits for an empty buffer. A write that fails (other than EINTR, or
// EAGAIN on a non-blocking descriptor, which waits in poll) gives up that lot,
// since there is nowhere left to report the failure; the writer goes on with
// the next one.
class BatchWriter {
 public:
  // How long the writer lets lines gather after writing a lot, unless
  // someone waits on it.
  static constexpr std::chrono::milliseconds kGather{2};
  // Bytes that may wait in the buffer; the lot being written is as large at most.
  static constexpr size_t kDefaultBufferLimit = size_t{4} << 20;

  // Writes to fd, which the caller keeps open until Close has returned. When
  // no thread can be started, every line is written by its caller instead.
  explicit BatchWriter(int fd, size_t buffer_limit = kDefaultBufferLimit);
  // Close.
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Appends one line, newline included; waits while the buffer has no room.
  void Write(std::string_view line);
  // Returns once every line appended before the call has been written (or
  // given up after a write error).
  void Flush();
  // Writes everything appended so far, lines appended meanwhile included, and
  // stops the writer thread. Lines written afterwards go out at once, written
  // by their caller under the lock. Safe to call more than once and from
  // several threads.
  void Close();

 private:
  // Tests look at callers waiting for room and at failed writes through this.
  friend class BatchWriterTestPeer;

  void writerLoop();
  // Writes all of data, or gives up at the first error that is not EINTR
  // or EAGAIN; false then.
  bool writeAll(std::string_view data) const;

  const int fd_;
  const size_t limit_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string buf_;           // whole lines the writer has not taken yet
  uint64_t appended_ = 0;     // bytes ever appended to buf_
  uint64_t written_ = 0;      // of those, bytes written or given up
  uint64_t lost_ = 0;         // of those, bytes given up after a write error
  size_t room_waiters_ = 0;   // callers waiting in Write for room
  size_t flush_waiters_ = 0;  // callers waiting in Flush
  bool sleeping_ = false;     // the writer waits for a line, with nothing to write
  bool stopping_ = false;     // Close was called; the writer drains buf_ and ends
  bool closed_ = false;       // the writer has ended or never started
  // Wakes the writer for new lines and for stopping.
  std::condition_variable data_cv_;
  // Wakes callers waiting for room: the writer took the buffer or ended.
  std::condition_variable room_cv_;
  // Wakes Flush and Close: a lot was written or the writer ended.
  std::condition_variable written_cv_;
  // Started by the constructor, joined by the first Close.
  std::thread writer_;
};

}  // namespace keyferry::logging
