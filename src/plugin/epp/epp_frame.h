// EPP's framing over TCP/TLS (RFC 5734): each message is preceded by a
// 4-byte big-endian length that counts those 4 bytes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyferry::plugin::epp {

inline constexpr size_t kFrameHeader = 4;
// The largest message either side may send, header included: a registry's
// answer is a few kilobytes; anything near this is not EPP.
inline constexpr size_t kMaxFrame = size_t{1} << 20;

// The message with its header in front.
std::string EncodeFrame(std::string_view message);

// The length of the message that follows a header (the header's value less
// the header itself), or an error naming the value when it is under 5 or
// over kMaxFrame.
Result<size_t> FrameBodySize(std::span<const uint8_t, kFrameHeader> header);

// Takes bytes as they come and hands out whole messages. After an error the
// stream is not EPP any more: the session must end.
class FrameDecoder {
 public:
  // Appends bytes read from the connection.
  void Feed(std::string_view bytes);
  // The next whole message, nothing while one is still incomplete, or an
  // error for a header out of bounds (which stays the answer from then on).
  Result<std::optional<std::string>> Next();
  // Bytes fed and not yet handed out.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  std::optional<Error> failed_;
};

}  // namespace keyferry::plugin::epp
