/*
 * Checks the JSON output at three levels: escaped strings, numbers and whole documents. The append
 * functions add to a string the caller holds, and those for numbers can fail. The writer either
 * takes a finished value or is driven call by call, and its bool argument chooses between indented
 * and compact output.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace keyferry {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesLikeTheHtmlSafeEncoder) {
  EXPECT_EQ(Str("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(Str("q\"b\\"), R"("q\"b\\")");
  EXPECT_EQ(Str("\n\r\t\b\f\x01\x1f"), R"("\n\r\t\b\f\u0001\u001f")");
  // These bytes are U+2028 and U+2029, line separators that older JavaScript did not allow inside
  // string literals.
  EXPECT_EQ(Str("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  EXPECT_EQ(Str("bad\xff"
                "byte"),
            R"("bad\ufffdbyte")");
  EXPECT_EQ(Str("\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\x91"), "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\x91\"");
  // Each stray byte gets its own replacement character, so two bytes give two.
  EXPECT_EQ(Str("\xE2\x82"), R"("\ufffd\ufffd")");  // truncated sequence
  EXPECT_EQ(Str("\x7f"), "\"\x7f\"");
}

TEST(JsonFloat, ShortestRoundTripWithExponentOutsideTheUsualRange) {
  // Exponents begin below 1e-6 and at 1e21, and are not padded: 1e-7, not 1e-07.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {42, "42"},
      {0, "0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e22, "-2.5e+22"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonFloat(out, std::nan("")));
  EXPECT_FALSE(AppendJsonFloat(out, INFINITY));
}

TEST(JsonWriter, IndentsNestedValuesAndWritesEmptyContainersOnOneLine) {
  // The keys are given out of order and must come out sorted, "a" before "b" and "m" before "z".
  ValueMap inner{{"b", Value(int64_t{1})}, {"a", Value(ValueList{})}, {"c", Value(ValueMap{})}};
  ValueMap root{{"z", Value(ValueList{Value(true), Value(nullptr), Value("x")})},
                {"m", Value(inner)}};
  JsonWriter w(true);
  ASSERT_TRUE(w.Write(Value(root)));
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"m\": {\n"
            "    \"a\": [],\n"
            "    \"b\": 1,\n"
            "    \"c\": {}\n"
            "  },\n"
            "  \"z\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, CompactFormHasNoBlanks) {
  JsonWriter w(false);
  // The caller gives only structure and values; commas and colons come from the writer.
  w.BeginObject();
  w.Key("keys");
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.Int(7);
  w.Key("publicKey");
  w.String("AA==");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"keys":[{"id":7,"publicKey":"AA=="}]})");
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  JsonWriter w(true);
  // The NaN sits inside a map, so the failure must travel out through the nested write.
  auto st = w.Write(Value(ValueMap{{"x", Value(std::nan(""))}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace keyferry
