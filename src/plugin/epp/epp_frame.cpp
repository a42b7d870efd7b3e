/*
 * Puts a length header in front of outgoing messages and cuts incoming bytes back into messages.
 * FrameDecoder keeps one buffer and a read offset: Feed appends, and Next reads the header at the
 * offset through FrameBodySize and moves on once the whole message is there.
 */
#include "plugin/epp/epp_frame.h"

#include <fmt/format.h>

#include <array>

namespace keyferry::plugin::epp {

std::string EncodeFrame(std::string_view message) {
  // A 5-byte message gives 9, sent as the bytes 0, 0, 0, 9.
  const uint32_t total = static_cast<uint32_t>(message.size() + kFrameHeader);
  std::string out;
  out.reserve(total);
  out.push_back(static_cast<char>(total >> 24));
  out.push_back(static_cast<char>(total >> 16));
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total));
  out.append(message);
  return out;
}

Result<size_t> FrameBodySize(std::span<const uint8_t, kFrameHeader> header) {
  const uint32_t total = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // This also keeps the subtraction at the end from wrapping below zero.
  if (total <= kFrameHeader) {
    return Failf(ErrorKind::kDataLoss, "EPP frame length {} is under the minimum of 5", total);
  }
  if (total > kMaxFrame) {
    return Failf(ErrorKind::kDataLoss, "EPP frame length {} is over the limit of {} bytes", total,
                 kMaxFrame);
  }
  return size_t{total} - kFrameHeader;
}

void FrameDecoder::Feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what was handed out before growing the buffer.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // Waiting until half the buffer is used up avoids shifting the remaining bytes after each
    // small message.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<std::string>> FrameDecoder::Next() {
  if (failed_) return std::unexpected(*failed_);
  if (buffered() < kFrameHeader) return std::optional<std::string>();
  std::array<uint8_t, kFrameHeader> header{};
  for (size_t i = 0; i < kFrameHeader; ++i) header[i] = static_cast<uint8_t>(buffer_[start_ + i]);
  auto body = FrameBodySize(header);
  if (!body) {
    // Without a valid length the next header cannot be found, so the error is kept and Feed
    // ignores further bytes.
    failed_ = body.error();
    return std::unexpected(body.error());
  }
  // The offset has not moved, so the next call reads the same header again.
  if (buffered() < kFrameHeader + *body) return std::optional<std::string>();
  std::string message = buffer_.substr(start_ + kFrameHeader, *body);
  start_ += kFrameHeader + *body;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(message));
}

}  // namespace keyferry::plugin::epp
