/*
 * Checks the parser and the formatter of duration text, first apart and then against each other.
 * Durations are signed 64-bit counts of nanoseconds, so the tables include both ends of that
 * range. Refusals are compared by their full message.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace keyferry {
namespace {

TEST(ParseDuration, AcceptsTheDurationGrammar) {
  // Only zero may stand without a unit, and a fraction needs digits on just one side of the point.
  // Microseconds are accepted as "us", with the micro sign (C2 B5) and with the Greek mu (CE BC).
  // The smallest value has a magnitude one above the largest, so it can't be read as a positive
  // count and then negated.
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"1h30m", 90min},
      {"10ns", 10ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"-1m", -60s},
      {"+2s", 2s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0ns},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedText) {
  // A trailing blank counts as part of the unit, hence the unknown unit "s ". 3000000h is about
  // 1.08e19 ns, above the limit of about 9.22e18.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"30", "time: missing unit in duration \"30\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(FormatDuration, LargestUnitFirst) {
  // From one second up, the smaller units are written even when zero, as in "12h0m0s"; below that,
  // a single smaller unit is used.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {12h, "12h0m0s"},
      {5min, "5m0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {150ms, "150ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {20ns, "20ns"},
      {-90s, "-1m30s"},
      {-150ms, "-150ms"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatDuration, RoundTripsThroughTheParser) {
  // 1us is written with the micro sign, so the parser must accept what the formatter writes.
  for (Duration d : std::initializer_list<Duration>{Duration(1), Duration(999), 1us, 1ms + 1ns, 59s,
                                                    61min + 1ms, -3h}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace keyferry
