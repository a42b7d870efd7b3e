/*
 * Checks that quoting leaves printable text readable and escapes the rest, including bytes that
 * are not valid UTF-8.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace keyferry {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
  // The explicit length 3 keeps the leading NUL, which would otherwise end the string at once.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"main", "\"main\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace keyferry
