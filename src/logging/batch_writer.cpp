#include "logging/batch_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace keyferry::logging {

BatchWriter::BatchWriter(int fd, size_t buffer_limit) : fd_(fd), limit_(buffer_limit) {
  try {
    writer_ = std::thread([this] { writerLoop(); });
  } catch (const std::system_error&) {
    // Without a thread the lines are still written, only by their callers.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
}

BatchWriter::~BatchWriter() { Close(); }

void BatchWriter::Write(std::string_view line) {
  std::unique_lock lock(mu_);
  if (!buf_.empty() && buf_.size() + line.size() > limit_ && !closed_) {
    ++room_waiters_;
    data_cv_.notify_one();
    room_cv_.wait(lock,
                  [&] { return buf_.empty() || buf_.size() + line.size() <= limit_ || closed_; });
    --room_waiters_;
  }
  if (closed_) {
    // Under the lock, so that these lines too go out whole and in order.
    if (!writeAll(line)) lost_ += line.size();
    return;
  }
  const bool was_empty = buf_.empty();
  buf_.append(line);
  appended_ += line.size();
  // A writer with work in hand, or gathering lines after a lot, looks at
  // the buffer again by itself: only one asleep for good needs waking.
  if (was_empty && sleeping_) data_cv_.notify_one();
}

void BatchWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  if (written_ >= target || closed_) return;
  ++flush_waiters_;
  data_cv_.notify_one();
  written_cv_.wait(lock, [&] { return written_ >= target || closed_; });
  --flush_waiters_;
}

void BatchWriter::Close() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  data_cv_.notify_one();
  std::thread writer = std::move(writer_);
  if (writer.joinable()) {
    lock.unlock();
    writer.join();
    return;
  }
  // Another Close joins the writer; return once it has ended as well.
  written_cv_.wait(lock, [&] { return closed_; });
}

void BatchWriter::writerLoop() {
  std::string lot;
  std::unique_lock lock(mu_);
  for (;;) {
    if (buf_.empty() && !stopping_) {
      sleeping_ = true;
      data_cv_.wait(lock, [&] { return !buf_.empty() || stopping_; });
      sleeping_ = false;
    }
    if (buf_.empty()) break;  // stopping, and everything is written
    lot.swap(buf_);
    if (room_waiters_ > 0) room_cv_.notify_all();
    lock.unlock();
    const bool ok = writeAll(lot);
    const size_t n = lot.size();
    lot.clear();
    // One very long line must not pin its memory for the life of the process.
    if (lot.capacity() > 2 * limit_) lot.shrink_to_fit();
    lock.lock();
    written_ += n;
    if (!ok) lost_ += n;
    written_cv_.notify_all();
    // Lets the lines of a burst (a pass over many zones logs a few lines a
    // zone) gather into the next lot, instead of waking this thread for
    // almost every line. A caller waiting for room or for its lines to be
    // written, or Close, ends the pause.
    data_cv_.wait_for(lock, kGather,
                      [&] { return stopping_ || room_waiters_ > 0 || flush_waiters_ > 0; });
  }
  closed_ = true;
  room_cv_.notify_all();
  written_cv_.notify_all();
}

bool BatchWriter::writeAll(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking (standard output is shared
      // with whoever started us): sleep until it takes more. A descriptor in
      // error reports it to the next write.
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // a write of nothing would come back the same way
  }
  return true;
}

}  // namespace keyferry::logging
