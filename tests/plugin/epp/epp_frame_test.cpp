/*
 * Tests the framing of EPP messages, where a four-byte length in network byte order precedes each
 * body and counts itself. FrameBodySize checks one header, EncodeFrame writes whole frames, and
 * FrameDecoder takes bytes in pieces of any size through Feed and hands out messages through Next.
 */
#include "plugin/epp/epp_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace keyferry::plugin::epp {
namespace {

std::array<uint8_t, kFrameHeader> header(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

TEST(EppFrameTest, HeaderCountsItselfAndIsBounded) {
  struct Case {
    uint32_t value;
    bool ok;
    size_t body;
  };
  // A length of 4 is a header with no body and is refused, so 5 is the least accepted, giving a
  // body of 1. The upper bound includes the header: 1048576 passes with a body of 1048572, and one
  // more fails.
  const Case cases[] = {
      {0, false, 0},
      {4, false, 0},
      {5, true, 1},
      {1 << 20, true, (1 << 20) - 4},
      {(1 << 20) + 1, false, 0},
      {0xffffffff, false, 0},
  };
  for (const auto& c : cases) {
    const auto h = header(c.value);
    auto got = FrameBodySize(h);
    EXPECT_EQ(got.has_value(), c.ok) << c.value;
    if (got) {
      EXPECT_EQ(*got, c.body) << c.value;
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::kDataLoss);
      EXPECT_NE(got.error().message().find(std::to_string(c.value)), std::string::npos)
          << got.error().message();
    }
  }
}

TEST(EppFrameTest, MessagesComeOutWholeHoweverTheBytesArrive) {
  const std::string a = "<epp>first</epp>", b = "<epp>second, longer</epp>";
  const std::string stream = EncodeFrame(a) + EncodeFrame(b);
  ASSERT_EQ(stream.size(), a.size() + b.size() + 8);
  // The last header byte holds the whole length only because the frame is shorter than 256 bytes:
  // 16 for a plus 4 gives 20.
  EXPECT_EQ(static_cast<uint8_t>(stream[3]), a.size() + 4);

  // Byte by byte, and all at once.
  for (const size_t step : {size_t{1}, stream.size()}) {
    FrameDecoder d;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      d.Feed(std::string_view(stream).substr(i, step));
      for (;;) {
        auto next = d.Next();
        ASSERT_TRUE(next) << next.error().message();
        // A successful but empty result means that more bytes are needed, unlike an error, so
        // feeding goes on.
        if (!*next) break;
        got.push_back(**next);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{a, b})) << "step " << step;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(EppFrameTest, AHeaderOutOfBoundsEndsTheStream) {
  FrameDecoder d;
  const auto bad = header(3);
  // A length of 3 is less than the header itself. With the length unusable, the start of the next
  // message is unknown, so the error must last even when well-formed frames follow.
  d.Feed(std::string(bad.begin(), bad.end()) + EncodeFrame("<epp/>"));
  EXPECT_FALSE(d.Next());
  d.Feed(EncodeFrame("<epp/>"));
  EXPECT_FALSE(d.Next()) << "nothing after a bad header is read as a message";
}

}  // namespace
}  // namespace keyferry::plugin::epp
