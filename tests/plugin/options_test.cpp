/*
 * Checks how integer and duration options are read from an optional table of typed values. A
 * missing table, a missing key and a null value give the caller's default; a value of the wrong
 * kind or form gives an error that names the key, and the default is not used in its place.
 */
#include "plugin/options.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace keyferry::plugin {
namespace {

// Wraps v in a table with the single key "k", which the parsers are then asked for.
std::optional<ValueMap> With(Value v) { return ValueMap{{"k", std::move(v)}}; }

// Fractions are cut toward zero, so 7.99 gives 7 and -4.9 gives -4. Text may carry a sign and may
// reach both ends of int64.
TEST(ParseIntOption, ReadsEachKindOfValue) {
  struct Case {
    std::optional<ValueMap> opts;
    int64_t want;
  } cases[] = {
      {std::nullopt, 9},   // absent table
      {ValueMap{}, 9},     // absent key
      {With(Value()), 9},  // null
      {With(Value(int64_t{42})), 42},
      {With(Value(int64_t{-5})), -5},
      {With(Value(7.99)), 7},
      {With(Value(-4.9)), -4},
      {With(Value("42")), 42},
      {With(Value("+42")), 42},
      {With(Value("-42")), -42},
      {With(Value("9223372036854775807")), INT64_MAX},
      {With(Value("-9223372036854775808")), INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = ParseIntOption(c.opts, "k", 9);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Text must be an integer from its first character to its last: a leading space, a fraction or a
// bare sign is a syntax error. 9223372036854775808 is one past INT64_MAX and gets the range error
// instead. Other kinds are refused by type name, without their value.
TEST(ParseIntOption, RefusesWhatIsNotAnInteger) {
  struct Case {
    Value v;
    const char* message;
  } cases[] = {
      {Value(" 42"), "invalid k \" 42\": strconv.ParseInt: parsing \" 42\": invalid syntax"},
      {Value("4.2"), "invalid k \"4.2\": strconv.ParseInt: parsing \"4.2\": invalid syntax"},
      {Value(""), "invalid k \"\": strconv.ParseInt: parsing \"\": invalid syntax"},
      {Value("-"), "invalid k \"-\": strconv.ParseInt: parsing \"-\": invalid syntax"},
      {Value("9223372036854775808"),
       "invalid k \"9223372036854775808\": strconv.ParseInt: parsing \"9223372036854775808\": "
       "value out of range"},
      {Value(true), "unsupported k type bool"},
      {Value(ValueList{}), "unsupported k type list"},
      {Value(ValueMap{}), "unsupported k type map"},
      {Value(DateTime{"1979-05-27"}), "unsupported k type datetime"},
  };
  for (const auto& c : cases) {
    auto got = ParseIntOption(With(c.v), "k", 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ParseDurationOption, TakesOnlyDurationText) {
  EXPECT_EQ(*ParseDurationOption(With(Value("90s")), "k", 1s), 90s);
  EXPECT_EQ(*ParseDurationOption(With(Value("1m30s")), "k", 1s), 90s);
  // Zero is the one number taken without a unit; "30" below is refused for lacking one.
  EXPECT_EQ(*ParseDurationOption(With(Value("0")), "k", 1s), 0s);
  EXPECT_EQ(*ParseDurationOption(With(Value(Duration(5s))), "k", 1s), 5s);
  EXPECT_EQ(*ParseDurationOption(std::nullopt, "k", 7s), 7s);
  EXPECT_EQ(*ParseDurationOption(With(Value()), "k", 7s), 7s);

  struct Case {
    Value v;
    const char* message;
  } cases[] = {
      {Value(int64_t{30}), "unsupported k type int64"},
      {Value(1.5), "unsupported k type float64"},
      {Value(""), "invalid k \"\": time: invalid duration \"\""},
      {Value("30"), "invalid k \"30\": time: missing unit in duration \"30\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDurationOption(With(c.v), "k", 0s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace keyferry::plugin
