/*
 * Compares whole rendered lines with their expected text and runs loggers over sinks that collect
 * what they are given. RenderLine takes the logger's own attributes and the record's attributes as
 * two lists, so formatting is tested without a sink. The Logger tests then cover what lies around
 * it: the level threshold, the attributes gathered through With, and the locking of the sink
 * across threads.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace keyferry::logging {
namespace {

// A lone backslash, DEL, valid UTF-8 and HTML characters go out bare. The empty string, spaces,
// equals signs, quotes, control characters, the no-break space and bytes that are not valid UTF-8
// force quotes.
TEST(RenderLine, QuotesOnlyWhatNeedsQuoting) {
  struct Case {
    std::string value;
    std::string rendered;
  } cases[] = {
      {"example.org", "example.org"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"\x7f", "\x7f"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"bad\xfe", R"("bad\xfe")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"nb\xC2\xA0sp", R"("nb\u00a0sp")"},
      {"<&>", "<&>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderLine(Level::kInfo, "m", {}, {{"v", c.value}}),
              "level=INFO msg=m v=" + c.rendered + "\n")
        << c.value;
  }
}

TEST(RenderLine, WritesEachKindOfValue) {
  EXPECT_EQ(RenderLine(Level::kInfo, "starting keyferry", {}, {{"version", "3.0.0"}}),
            "level=INFO msg=\"starting keyferry\" version=3.0.0\n");
  // The logger's attributes come before the record's, each list in the order given.
  EXPECT_EQ(RenderLine(Level::kInfo, "sleeping", {{"group", "main"}, {"zone", "example.org"}},
                       {{"interval", Duration(12h)}}),
            "level=INFO msg=sleeping group=main zone=example.org interval=12h0m0s\n");
  EXPECT_EQ(
      RenderLine(
          Level::kDebug, "x", {},
          {{"count", 2}, {"tag", 65535u}, {"ok", true}, {"neg", -3}, {"d", Duration(1500ns)}}),
      "level=DEBUG msg=x count=2 tag=65535 ok=true neg=-3 d=1.5\xC2\xB5s\n");
  EXPECT_EQ(RenderLine(Level::kError, "failed", {}, {{"error", keyferry::Error("a: b")}}),
            "level=ERROR msg=failed error=\"a: b\"\n");
  EXPECT_EQ(RenderLine(Level::kWarn, "received signal", {}, {{"signal", SignalValue{SIGHUP}}}),
            "level=WARN msg=\"received signal\" signal=hangup\n");
  EXPECT_EQ(RenderLine(Level::kInfo, "x", {},
                       {{"signal", SignalValue{SIGINT}}, {"s2", SignalValue{SIGTERM}}}),
            "level=INFO msg=x signal=interrupt s2=terminated\n");
  // An attribute keyed "time" is left out of the line, and the ones after it still appear.
  EXPECT_EQ(RenderLine(Level::kInfo, "x", {}, {{"time", "now"}, {"a", 1}}),
            "level=INFO msg=x a=1\n");
}

TEST(ParseLevel, NamesAreCaseInsensitiveAndUnknownNamesGiveInfo) {
  EXPECT_EQ(ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarn);
  EXPECT_EQ(ParseLevel("error"), Level::kError);
  EXPECT_EQ(ParseLevel("warning"), Level::kInfo);
  EXPECT_EQ(ParseLevel("verbose"), Level::kInfo);
}

// Each With adds to the attributes already there, so zone carries group and then zone, while base
// stays as it was and its line has neither.
TEST(Logger, DropsRecordsBelowItsLevelAndDerivedLoggersShareIt) {
  std::vector<std::string> lines;
  Logger base(Level::kWarn, [&](std::string_view l) { lines.emplace_back(l); });
  auto zone = base.With({{"group", "g"}}).With({{"zone", "z"}});
  zone.Info("hidden");
  zone.Debug("hidden");
  zone.Warn("shown", {{"k", 1}});
  base.Error("also");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=WARN msg=shown group=g zone=z k=1\n");
  EXPECT_EQ(lines[1], "level=ERROR msg=also\n");
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  std::string all;
  // The sink appends to all without a lock of its own, so the logger must let one call finish
  // before it starts the next.
  Logger base(Level::kInfo, [&](std::string_view l) {
    // Write in two halves: interleaving would break lines apart.
    all.append(l.substr(0, l.size() / 2));
    std::this_thread::yield();
    all.append(l.substr(l.size() / 2));
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) base.Info("record", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  size_t start = 0, count = 0;
  while (start < all.size()) {
    const size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(all.compare(start, 22, "level=INFO msg=record "), 0);
    start = nl + 1;
    ++count;
  }
  // 8 threads times 200 records; a lost or doubled line would change the count.
  EXPECT_EQ(count, 1600u);
}

}  // namespace
}  // namespace keyferry::logging
