/*
 * Exercises the status store from three sides: the JSON text of a status file, the store's
 * behavior on a real directory, and the handover of changes to a sink instead of a file. The
 * encoding tests compare exact bytes, so a change in member order, number format or escaping shows
 * up there. The store tests follow Set, Save and a fresh read of the disk, with threads, forked
 * children that are killed, and callbacks run by the store's writer thread. The group commit tests
 * first hold that writer with WriterGate, queue requests, then release it and count the writes.
 * Helpers captured by callbacks must outlive the store that calls them.
 */
#include "status/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/logging.h"

namespace fs = std::filesystem;

namespace keyferry::status {

// Reaches the store's write counter and pending-request wait.
class StoreTestPeer {
 public:
  static uint64_t Writes(const Store& s) { return s.write_count(); }
  static bool WaitForPending(Store& s, size_t n) { return s.waitForPending(n); }
};
namespace {

// A missing file and an empty one both come back as an empty string, because a failed open is not
// reported. The concurrent reader below relies on this while no file exists yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes in place, with no temporary file. The stream closes when the function
// returns, so the content is there for a Load that follows.
void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Gives each test its own directory and captures the log lines in memory, so that tests can
// compare whole lines.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kf-status-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The sink holds a pointer to the fixture and copies each line, since the string_view is only
    // borrowed. It takes mu_ because a line may be logged on a thread other than the test's.
    logging::Install(logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    }));
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Replaces the capturing sink before the fixture's members are destroyed; otherwise a later
    // log line would reach a dead lines_.
    logging::Install(logging::Logger(logging::Level::kInfo, logging::StdoutSink()));
  }
  // Returns a copy taken under the lock, so a caller can index it while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The instant is fixed by unix_seconds and nanos; offset only moves the clock time shown.
// 1700000000 prints as 22:13:20Z with offset 0 and as 23:13:20+01:00 with 3600.
Timestamp At(int64_t unix_seconds, int32_t nanos, int32_t offset) {
  Timestamp t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

TEST(Timestamp, FormatsRFC3339WithTrimmedFractionAndOffset) {
  // A default Timestamp is the first moment of year 1, not the Unix epoch. Elsewhere in these
  // tests it stands for a time that was never set.
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(1700000000, 0, 0)), "2023-11-14T22:13:20Z");
  // Trailing zeros of the nine-digit fraction are cut: 120000000 ns is .120000000 and becomes .12,
  // while a zero fraction loses its dot too.
  EXPECT_EQ(FormatRFC3339(At(1700000000, 120000000, 0)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339(At(1700000000, 1, 3600)), "2023-11-14T23:13:20.000000001+01:00");
  // The offset is -19800 seconds, so 22:13:20 moves back five and a half hours to 16:43:20, and
  // 500 ns is .0000005.
  EXPECT_EQ(FormatRFC3339(At(1700000000, 500, -(5 * 3600 + 30 * 60))),
            "2023-11-14T16:43:20.0000005-05:30");
  // Parsing must keep the offset as well as the instant, or the text would not come back the same.
  // The last entry adds a leap day, nine fraction digits and an offset of +14:00.
  for (const char* text : {"0001-01-01T00:00:00Z", "2023-11-14T16:43:20.0000005-05:30",
                           "2024-02-29T23:59:59.999999999+14:00"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  // Each entry breaks one rule: no text, no time, no offset, month 13, a space for the T, a dot
  // without digits, and text after the offset.
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-11-14 22:13:20Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(EncodeFile, EmptyStoreIsFourLinesWithoutFinalNewline) {
  // The missing final newline is part of the format, and other tests compare whole files against
  // this same text.
  EXPECT_EQ(*EncodeFile(File{}), "{\n  \"version\": 1,\n  \"zones\": {}\n}");
}

TEST(EncodeFile, GoldenFileWithNestedRawFloatsEscapesAndNullEntry) {
  File f;
  ZoneState a;
  a.InProgress = true;
  a.Group = "main";
  a.Plugin = "ovh-v1";
  a.Raw = ValueMap{
      {"task_id", Value("123")},
      {"nested", Value(ValueMap{{"z", Value(1e21)}, {"a", Value(0.5)}, {"m", Value(ValueList{})}})},
      {"html", Value("<a&b>\xE2\x80\xA8")},
      {"n", Value(42.0)},
      {"tiny", Value(1e-7)},
      {"bad", Value("x\xff")}};
  a.UpdatedAt = At(1700000000, 120000000, 0);
  ZoneState b;  // done state: no group, plugin or raw
  // Two hours ahead of UTC carries the shown date over midnight: 22:13:20 on the 14th is written
  // as 00:13:20 on the 15th.
  b.UpdatedAt = At(1700000000, 0, 7200);
  // Inserted before A.example but written after it: keys are ordered by byte, so upper-case A
  // comes before lower-case b.
  f.Zones["b.example."] = b;
  f.Zones["A.example"] = a;
  // A key with no state is written as null, which keeps it distinct from a key that is absent.
  f.Zones["null.example"] = std::nullopt;
  EXPECT_EQ(*EncodeFile(f),
            "{\n"
            "  \"version\": 1,\n"
            "  \"zones\": {\n"
            "    \"A.example\": {\n"
            "      \"in_progress\": true,\n"
            "      \"group\": \"main\",\n"
            "      \"plugin\": \"ovh-v1\",\n"
            "      \"raw\": {\n"
            "        \"bad\": \"x\\ufffd\",\n"
            "        \"html\": \"\\u003ca\\u0026b\\u003e\\u2028\",\n"
            "        \"n\": 42,\n"
            "        \"nested\": {\n"
            "          \"a\": 0.5,\n"
            "          \"m\": [],\n"
            "          \"z\": 1e+21\n"
            "        },\n"
            "        \"task_id\": \"123\",\n"
            "        \"tiny\": 1e-7\n"
            "      },\n"
            "      \"updated_at\": \"2023-11-14T22:13:20.12Z\"\n"
            "    },\n"
            "    \"b.example.\": {\n"
            "      \"in_progress\": false,\n"
            "      \"updated_at\": \"2023-11-15T00:13:20+02:00\"\n"
            "    },\n"
            "    \"null.example\": null\n"
            "  }\n"
            "}");
}

TEST(EncodeFile, NonFiniteRawValueFails) {
  File f;
  ZoneState z;
  // JSON has no spelling for NaN, so the whole encoding must fail rather than produce a file that
  // cannot be read back.
  z.Raw = ValueMap{{"x", Value(std::nan(""))}};
  f.Zones["z"] = z;
  EXPECT_FALSE(EncodeFile(f));
}

TEST(DecodeFile, ReadsLeniently) {
  // Member names match in any letter case, and the unknown members "extra" and "other" are
  // skipped. The absent updated_at leaves the zero Timestamp instead of causing an error.
  auto f = DecodeFile(
      R"({"VERSION": 1, "Zones": {"a": {"In_Progress": true, "GROUP": "g", "raw": {"task_id": "7", "n": 42, "l": [1, "x"]}, "extra": 1}, "b": null}, "other": true})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Version, 1);
  ASSERT_TRUE(f->Zones.at("a").has_value());
  const auto& a = *f->Zones.at("a");
  EXPECT_TRUE(a.InProgress);
  EXPECT_EQ(a.Group, "g");
  EXPECT_EQ(a.UpdatedAt, Timestamp{});
  ASSERT_TRUE(a.Raw);
  // Numbers inside raw decode as doubles even when written as integers, also within lists. Code
  // that reads raw after a reload has to expect that.
  EXPECT_TRUE(a.Raw->at("n").is_double());
  EXPECT_EQ(a.Raw->at("n").as_double(), 42.0);
  EXPECT_TRUE(a.Raw->at("l").as_list()[0].is_double());
  EXPECT_FALSE(f->Zones.at("b").has_value());

  // An absent zones member and a null one both mean an empty map, unlike an array, which the next
  // test expects to be refused.
  for (const char* ok : {R"({"version": 1})", R"({"version": 1, "zones": null})"}) {
    auto g = DecodeFile(ok);
    ASSERT_TRUE(g) << ok;
    EXPECT_TRUE(g->Zones.empty());
  }
}

TEST(DecodeFile, RefusesWhatIsNotAStatusFile) {
  // Covers text that is no JSON, a second value after the first, a version that is no integer, and
  // a wrong type at each level from the top value down to updated_at. Leniency about names does
  // not extend to types.
  for (const char* bad :
       {"", "not json", R"({"version": 1} {})", R"({"version": "1"})", R"({"version": 1.5})",
        R"([1])", R"({"version": 1, "zones": []})", R"({"version": 1, "zones": {"a": 3}})",
        R"({"version": 1, "zones": {"a": {"in_progress": "yes"}}})",
        R"({"version": 1, "zones": {"a": {"raw": []}}})",
        R"({"version": 1, "zones": {"a": {"updated_at": "yesterday"}}})",
        R"({"version": 1, "zones": {"a": {"updated_at": 5}}})"}) {
    EXPECT_FALSE(DecodeFile(bad)) << bad;
  }
}

TEST(ZoneStateFile, BootstrapWaitAndLastInceptionAreWrittenInPlaceAndReadBack) {
  File f;
  ZoneState z;
  z.Group = "main";
  z.Plugin = "rfc2136";
  z.Raw = ValueMap{{"task_id", Value("9")}};
  // The fingerprint shows that / + and = stay as they are while the quote is escaped. Checks is 2
  // to the power 32, which a 32-bit counter could not hold.
  z.Bootstrap = BootstrapWait{.Fingerprint = "sha256:Ab/+=\"x",
                              .Checks = 4294967296,
                              .FirstSeen = At(1700000000, 120000000, 0),
                              .LastSeen = At(1700003600, 0, 3600)};
  // This is 10000 seconds before 22:13:20Z, so 19:26:40Z, and is shown five hours earlier as
  // 14:26:40-05:00.
  z.LastInception = At(1699990000, 500, -5 * 3600);
  z.UpdatedAt = At(1700000000, 0, 0);
  f.Zones["child.example."] = z;
  ZoneState waiting;  // a wait that has seen nothing yet: every member still written
  waiting.Bootstrap = BootstrapWait{};
  f.Zones["new.example."] = waiting;
  auto encoded = EncodeFile(f);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded,
            "{\n"
            "  \"version\": 1,\n"
            "  \"zones\": {\n"
            "    \"child.example.\": {\n"
            "      \"in_progress\": false,\n"
            "      \"group\": \"main\",\n"
            "      \"plugin\": \"rfc2136\",\n"
            "      \"raw\": {\n"
            "        \"task_id\": \"9\"\n"
            "      },\n"
            "      \"bootstrap\": {\n"
            "        \"checks\": 4294967296,\n"
            "        \"fingerprint\": \"sha256:Ab/+=\\\"x\",\n"
            "        \"first_seen\": \"2023-11-14T22:13:20.12Z\",\n"
            "        \"last_seen\": \"2023-11-15T00:13:20+01:00\"\n"
            "      },\n"
            "      \"last_inception\": \"2023-11-14T14:26:40.0000005-05:00\",\n"
            "      \"updated_at\": \"2023-11-14T22:13:20Z\"\n"
            "    },\n"
            "    \"new.example.\": {\n"
            "      \"in_progress\": false,\n"
            "      \"bootstrap\": {\n"
            "        \"checks\": 0,\n"
            "        \"fingerprint\": \"\",\n"
            "        \"first_seen\": \"0001-01-01T00:00:00Z\",\n"
            "        \"last_seen\": \"0001-01-01T00:00:00Z\"\n"
            "      },\n"
            "      \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = DecodeFile(*encoded);
  ASSERT_TRUE(back) << back.error().message();
  // Raw holds just a string here, so the change of raw integers into doubles on reading does not
  // disturb this comparison.
  EXPECT_EQ(back->Zones, f.Zones);
  auto again = EncodeFile(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *encoded);
}

TEST(ZoneStateFile, NamesInAnyLetterCaseAndNullsAsAbsent) {
  // Members that are absent or null keep their default value. An object whose members are all null
  // still yields a BootstrapWait that is present, whereas a null in place of the object yields
  // none.
  struct Case {
    const char* zone;  // the members of the one zone's object
    std::optional<BootstrapWait> bootstrap;
    std::optional<Timestamp> last_inception;
  } cases[] = {
      {R"("Bootstrap": {"CHECKS": 2, "Fingerprint": "f", "first_SEEN": "2023-11-14T22:13:20Z"},
          "LAST_INCEPTION": "2023-11-14T22:13:20.12Z")",
       BootstrapWait{
           .Fingerprint = "f", .Checks = 2, .FirstSeen = At(1700000000, 0, 0), .LastSeen = {}},
       At(1700000000, 120000000, 0)},
      {R"("bootstrap": {"checks": null, "fingerprint": null, "first_seen": null,
                        "last_seen": null})",
       BootstrapWait{}, std::nullopt},
      {R"("bootstrap": null, "last_inception": null)", std::nullopt, std::nullopt},
      {R"("in_progress": true)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The three closing braces end the zone, the zones map and the file, so each case supplies
    // only the inside of one zone object.
    const std::string content = std::string(R"({"version": 1, "zones": {"a": {)") + c.zone + "}}}";
    auto f = DecodeFile(content);
    ASSERT_TRUE(f) << c.zone << ": " << f.error().message();
    const auto& a = f->Zones.at("a");
    ASSERT_TRUE(a) << c.zone;
    EXPECT_EQ(a->Bootstrap, c.bootstrap) << c.zone;
    EXPECT_EQ(a->LastInception, c.last_inception) << c.zone;
  }
}

// Files an earlier daemon wrote: read and written again, they are the same
// bytes, with nothing of the new members added.
TEST(ZoneStateFile, EntriesWithoutTheNewMembersAreWrittenAsBefore) {
  const char* const files[] = {
      "{\n"
      "  \"version\": 1,\n"
      "  \"zones\": {\n"
      "    \"a.example.\": {\n"
      "      \"in_progress\": true,\n"
      "      \"group\": \"main\",\n"
      "      \"plugin\": \"ovh-v1\",\n"
      "      \"raw\": {\n"
      "        \"task_id\": \"123\"\n"
      "      },\n"
      "      \"updated_at\": \"2023-11-14T22:13:20.12Z\"\n"
      "    },\n"
      "    \"b.example.\": {\n"
      "      \"in_progress\": false,\n"
      "      \"updated_at\": \"2023-11-15T00:13:20+02:00\"\n"
      "    },\n"
      "    \"c.example.\": null\n"
      "  }\n"
      "}",
      "{\n  \"version\": 1,\n  \"zones\": {}\n}",
  };
  for (const char* content : files) {
    auto f = DecodeFile(content);
    ASSERT_TRUE(f) << f.error().message();
    for (const auto& [key, state] : f->Zones) {
      // c.example. is null in the file and has no state to look into; the byte comparison below
      // still checks that it survives.
      if (!state) continue;
      EXPECT_FALSE(state->Bootstrap) << key;
      EXPECT_FALSE(state->LastInception) << key;
    }
    auto encoded = EncodeFile(*f);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, content);
  }
}

TEST(ZoneStateFile, WrongTypedNewMembersAreErrorsNamingThem) {
  // The expected text gives the JSON type found, the path of the member in its canonical spelling,
  // and the wanted type. "Checks" in the input is therefore reported as checks.
  // 9223372036854775808 is one more than the largest int64 and fails like 1.5 does, instead of
  // wrapping.
  struct Case {
    const char* zone;
    const char* error;
  } cases[] = {
      {R"("bootstrap": [])",
       "json: cannot unmarshal array into ZoneState.bootstrap of type object"},
      {R"("bootstrap": "x")",
       "json: cannot unmarshal string into ZoneState.bootstrap of type object"},
      {R"("bootstrap": {"checks": "3"})",
       "json: cannot unmarshal string into ZoneState.bootstrap.checks of type int"},
      {R"("bootstrap": {"checks": 1.5})",
       "json: cannot unmarshal number into ZoneState.bootstrap.checks of type int"},
      {R"("bootstrap": {"Checks": 9223372036854775808})",
       "json: cannot unmarshal number into ZoneState.bootstrap.checks of type int"},
      {R"("bootstrap": {"fingerprint": 7})",
       "json: cannot unmarshal number into ZoneState.bootstrap.fingerprint of type string"},
      {R"("bootstrap": {"first_seen": true})",
       "json: cannot unmarshal boolean into ZoneState.bootstrap.first_seen of type time"},
      {R"("bootstrap": {"last_seen": {}})",
       "json: cannot unmarshal object into ZoneState.bootstrap.last_seen of type time"},
      {R"("last_inception": 1700000000)",
       "json: cannot unmarshal number into ZoneState.last_inception of type time"},
  };
  for (const auto& c : cases) {
    const std::string content = std::string(R"({"version": 1, "zones": {"a": {)") + c.zone + "}}}";
    auto f = DecodeFile(content);
    ASSERT_FALSE(f) << c.zone;
    EXPECT_EQ(f.error().message(), c.error) << c.zone;
    EXPECT_EQ(f.error().kind(), ErrorKind::kDataLoss) << c.zone;
  }
  // A time that is text but no RFC 3339 time fails as updated_at's does.
  for (const char* zone : {R"("bootstrap": {"first_seen": "yesterday"})",
                           R"("bootstrap": {"last_seen": "2023-11-14"})",
                           R"("last_inception": "2023-11-14T22:13:20")"}) {
    EXPECT_FALSE(DecodeFile(std::string(R"({"version": 1, "zones": {"a": {)") + zone + "}}}"))
        << zone;
  }
}

// Loading never fails outright: whatever cannot be used is logged and leaves an empty store. The
// Save at the end of each round shows what the store kept, so a file of version 2 comes back with
// no zones although it listed one.
TEST_F(StatusTest, LoadCases) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* warning;  // expected line prefix, or nullptr for silence
    size_t zones;
  } cases[] = {
      {nullptr, nullptr, 0},
      {"", "level=WARN msg=\"status file corrupted, starting fresh\" path=", 0},
      {"{not json", "level=WARN msg=\"status file corrupted, starting fresh\" path=", 0},
      {R"({"version": 2, "zones": {"a": {"in_progress": true}}})",
       "level=WARN msg=\"status file version mismatch, starting fresh\" path=", 0},
      {R"({"zones": {"a": {"in_progress": true}}})",
       "level=WARN msg=\"status file version mismatch, starting fresh\" path=", 0},
      {R"({"version": 1})", nullptr, 0},
      {R"({"version": 1, "zones": {"a": {"in_progress": true, "updated_at": null}}})", nullptr, 1},
  };
  for (const auto& c : cases) {
    lines_.clear();
    const fs::path p = dir_ / "status.json";
    // The Save of the previous round left a file here, and each case must start from its own
    // content alone.
    fs::remove(p);
    if (c.content) WriteAll(p, c.content);
    Store s(p.string());
    s.Load();
    auto lines = Lines();
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u) << (c.content ? c.content : "");
      EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    } else {
      // The message is evaluated only when the check fails, so lines[0] is not read from an empty
      // vector.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
    ASSERT_TRUE(s.Save());
    auto back = DecodeFile(ReadAll(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Zones.size(), c.zones);
  }
}

TEST_F(StatusTest, VersionMismatchReportsFoundAndExpected) {
  const fs::path p = dir_ / "s.json";
  WriteAll(p, R"({"version": 2})");
  Store s(p.string());
  s.Load();
  ASSERT_EQ(Lines().size(), 1u);
  // The line is compared whole, including the final newline that the logger passes to the sink.
  EXPECT_EQ(Lines()[0], "level=WARN msg=\"status file version mismatch, starting fresh\" path=" +
                            p.string() + " found=2 expected=1\n");
}

TEST_F(StatusTest, UnreadableFileWarnsAndStartsFresh) {
  const fs::path p = dir_ / "is-a-dir";
  // A directory cannot be read as a file even by root, so the outcome does not depend on the user
  // who runs the test.
  fs::create_directory(p);
  Store s(p.string());
  s.Load();
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "level=WARN msg=\"status file unreadable, starting fresh\" path=" +
                            p.string() + " error=\"read " + p.string() + ": is a directory\"\n");
}

TEST_F(StatusTest, SetGetClearPruneAndRawNumbersComeBackAsDoubles) {
  // Neither "deep" nor "er" exists yet, so Save has to create the missing parents.
  const fs::path p = dir_ / "deep" / "er" / "status.json";
  Store s(p.string());
  s.Load();
  ZoneState z;
  z.InProgress = true;
  z.Group = "g";
  z.Plugin = "ovh-v1";
  // Stored as an integer, and expected as a double once it has been through the file.
  z.Raw = ValueMap{{"task_id", Value(int64_t{42})}};
  s.Set("example.org", z);
  auto first = s.Get("example.org");
  ASSERT_TRUE(first);
  EXPECT_NE(first->UpdatedAt, Timestamp{});
  // Lets the clock move on, so the two Set calls get different times. In this file-backed store an
  // equal state set again is expected to be stamped anew; the sink test at the end expects the
  // time to stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.Set("example.org", z);
  EXPECT_NE(s.Get("example.org")->UpdatedAt, first->UpdatedAt);
  s.Set("gone.example", z);
  // With an empty mask the modes checked below are exactly those the store asks for. The mask
  // belongs to the whole process, so it is put back right after the save.
  const mode_t old_mask = umask(0);
  ASSERT_TRUE(s.Save());
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second store on the same path sees only what reached the disk, not the memory of the first.
  Store again(p.string());
  again.Load();
  auto back = again.Get("example.org");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Raw->at("task_id").is_double());
  EXPECT_EQ(back->Raw->at("task_id").as_double(), 42.0);
  // The argument lists the keys to keep; a key outside it is dropped with a warning.
  again.Prune({"example.org"});
  EXPECT_FALSE(again.Get("gone.example"));
  auto lines = Lines();
  EXPECT_EQ(lines.back(), "level=WARN msg=\"pruning unknown zone from status\" key=gone.example\n");
  again.Clear("example.org");
  // Clearing a key that was never set is accepted and changes nothing.
  again.Clear("never.example");
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadAll(p), "{\n  \"version\": 1,\n  \"zones\": {}\n}");
  // The temporary file sits beside the target with .tmp appended, and a successful rename leaves
  // none behind.
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(StatusTest, SaveFailuresKeepTheStateInMemory) {
  // A regular file stands where the parent directory should be, so the save fails before any
  // status file can be written.
  const fs::path blocker = dir_ / "file";
  WriteAll(blocker, "x");
  Store s((blocker / "status.json").string());
  ZoneState z;
  z.InProgress = true;
  s.Set("a", z);
  auto st = s.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("creating status directory: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(s.Get("a"));

  // A status path that is a directory cannot be replaced by the rename.
  const fs::path d = dir_ / "taken";
  // The child makes the directory non-empty. The parent exists here, so this save gets past the
  // directory step and fails only at the rename.
  fs::create_directories(d / "child");
  Store t(d.string());
  auto st2 = t.Save();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message().rfind("renaming status file: ", 0), 0u) << st2.error().message();
}

TEST_F(StatusTest, SaveCountsFollowEachWriteAndItsOutcome) {
  const fs::path blocker = dir_ / "file";
  WriteAll(blocker, "x");
  Store bad((blocker / "status.json").string());
  EXPECT_TRUE(bad.save_counts().last_ok);  // nothing written yet
  ASSERT_FALSE(bad.Save());
  auto c = bad.save_counts();
  EXPECT_EQ(c.ok, 0u);
  EXPECT_EQ(c.failed, 1u);
  EXPECT_FALSE(c.last_ok);

  Store good((dir_ / "status.json").string());
  // Nothing changes between these two saves, yet both count: a file-backed store writes on each of
  // them.
  ASSERT_TRUE(good.Save());
  ASSERT_TRUE(good.Save());
  c = good.save_counts();
  EXPECT_EQ(c.ok, 2u);
  EXPECT_EQ(c.failed, 0u);
  EXPECT_TRUE(c.last_ok);
}

TEST_F(StatusTest, ConcurrentSetsAndSavesAlwaysLeaveAParsableFile) {
  const fs::path p = dir_ / "status.json";
  Store s(p.string());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const std::string content = ReadAll(p);
      // Empty content means the file has not been created yet. Once it exists, a read must find a
      // complete document, whichever save is under way.
      if (!content.empty()) {
        EXPECT_TRUE(DecodeFile(content)) << content;
      }
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ZoneState z;
        z.InProgress = true;
        z.Raw = ValueMap{{"task_id", Value(std::to_string(i))}};
        const std::string key = "zone" + std::to_string(t) + ".example";
        s.Set(key, z);
        EXPECT_TRUE(s.Save());
        // The last clear happens at i = 48 and the loop ends at 49, which sets the zone again. So
        // each of the 8 threads leaves its zone in place and the final count is 8.
        if (i % 3 == 0) s.Clear(key);
      }
    });
  }
  for (auto& th : ts) th.join();
  // The reader loops until this is set, so it has to come before the join.
  stop = true;
  reader.join();
  ASSERT_TRUE(s.Save());
  auto f = DecodeFile(ReadAll(p));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Zones.size(), 8u);
}

TEST_F(StatusTest, KilledSaveLeavesTheOldOrTheNewFileWhole) {
  const fs::path p = dir_ / "status.json";
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only the thread that called fork exists in the child, so the store is built there, where
      // it can have a writer thread of its own.
      Store s(p.string());
      for (int i = 0;; ++i) {
        ZoneState z;
        z.InProgress = true;
        z.Raw = ValueMap{{"payload", Value(std::string(4096, static_cast<char>('a' + i % 26)))}};
        // All 20 zones are set before the first save, so a complete file from any save, of this
        // round or an earlier one, holds exactly 20.
        for (int k = 0; k < 20; ++k) s.Set("zone" + std::to_string(k), z);
        (void)s.Save();
      }
    }
    // Moves the kill later each round, from 5 ms in round 0 to 62 ms in round 19, to hit different
    // points of the save loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    kill(pid, SIGKILL);
    int wstatus;
    waitpid(pid, &wstatus, 0);
    if (!fs::exists(p)) continue;  // killed before the first rename
    auto f = DecodeFile(ReadAll(p));
    ASSERT_TRUE(f) << "round " << round;
    EXPECT_EQ(f->Zones.size(), 20u);
  }
}

TEST_F(StatusTest, KillNineDuringABurstOfSavesAThousandTimes) {
  // Each round a child saves the whole state again and again (every zone
  // stamped with the round and the save's number) and is killed at a random
  // moment within about three save times after its first save (a save is far
  // slower under a sanitizer or on a loaded machine, so the child reports how
  // long its first one took). Whatever the moment, the file must decode and
  // hold one whole save: every zone of the same round and the same save, never
  // a mix and never a cut.
  const fs::path p = dir_ / "status.json";
  constexpr int kRounds = 1000;
  constexpr int kZones = 12;
  std::mt19937 rng(std::random_device{}());
  int newer_than_first = 0;  // rounds in which a later save was seen whole
  for (int round = 0; round < kRounds; ++round) {
    // The pipe carries the duration of the first save and also tells the parent that this save is
    // complete, so the file must exist before the kill.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      Store s(p.string());
      for (int64_t i = 0;; ++i) {
        for (int k = 0; k < kZones; ++k) {
          ZoneState z;
          z.InProgress = true;
          z.Group = "g";
          z.Plugin = "ovh-v1";
          z.Raw = ValueMap{
              {"round", Value(static_cast<int64_t>(round))},
              {"save", Value(i)},
              {"payload", Value(std::string(1500, static_cast<char>('a' + (i + k) % 26)))}};
          s.Set("zone" + std::to_string(k) + ".example.", z);
        }
        const auto started = std::chrono::steady_clock::now();
        // _exit leaves the child without running the test framework's or the parent's cleanup. The
        // codes 3 and 4 tell a failed save from a failed report. A .tmp file left by the previous
        // kill must not make this save fail.
        if (!s.Save()) _exit(3);
        if (i == 0) {
          const int64_t took_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();
          if (::write(ready[1], &took_us, sizeof took_us) != sizeof took_us) _exit(4);
        }
      }
    }
    ::close(ready[1]);
    int64_t took_us = 0;
    // Blocks until the child reports or ends. The parent has closed its own write end, so a child
    // that exits early makes this return 0 instead of hanging.
    const ssize_t got = ::read(ready[0], &took_us, sizeof took_us);
    ::close(ready[0]);
    if (got == sizeof took_us) {
      // The range follows the measured speed but has a floor: a first save of 100 us gives 0 to
      // 600 us, one of 2000 us gives 0 to 6000 us.
      std::uniform_int_distribution<int64_t> delay_us(0, std::max<int64_t>(600, 3 * took_us));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    }
    // The child is killed and reaped before any assertion on the round, because a failed ASSERT
    // returns at once and would leave it running.
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof took_us))
        << "round " << round << ": the first save failed, status " << wstatus;
    // Only a child ended by the signal is a valid round; one that left through _exit had a failing
    // save.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "round " << round << ": a save failed";

    const std::string content = ReadAll(p);
    auto f = DecodeFile(content);
    ASSERT_TRUE(f) << "round " << round << ": " << f.error().message() << "\n" << content;
    ASSERT_EQ(f->Zones.size(), static_cast<size_t>(kZones)) << "round " << round;
    std::optional<double> save;
    for (const auto& [key, z] : f->Zones) {
      ASSERT_TRUE(z.has_value()) << key;
      const Value* r = Lookup(z->Raw, "round");
      const Value* n = Lookup(z->Raw, "save");
      const Value* payload = Lookup(z->Raw, "payload");
      ASSERT_TRUE(r && n && payload && r->is_double() && n->is_double() && payload->is_string())
          << key;
      // The state of this round, not a leftover of the previous one.
      ASSERT_EQ(r->as_double(), round) << "round " << round << ", " << key;
      // The first zone visited fixes the save number, and the others must agree with it. It is a
      // double because raw numbers come back that way.
      if (!save) save = n->as_double();
      ASSERT_EQ(n->as_double(), *save) << "round " << round << ": zones of different saves";
      // Skips the four letters of "zone"; stoi then stops at the dot, so "zone11.example." gives
      // 11.
      const int k = std::stoi(key.substr(4));
      const char want = static_cast<char>('a' + (static_cast<int64_t>(*save) + k) % 26);
      ASSERT_EQ(payload->as_string(), std::string(1500, want)) << "round " << round << ", " << key;
    }
    // Save 0 is the one the parent waited for. A higher number shows that the kill came after at
    // least one replacement of an existing file.
    if (save && *save > 0) ++newer_than_first;
  }
  // The kills did not all land before the second save.
  EXPECT_GT(newer_than_first, 0);
}

TEST_F(StatusTest, StatusAndTemporaryFileAreCreatedWith0644UnderTheUmask) {
  // Both files are made with 0644 before the process's umask, whatever it is.
  const fs::path p = dir_ / "sub" / "status.json";
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{002}, mode_t{027}}) {
    // An existing directory would keep the mode it got under the previous mask, so both must be
    // created anew.
    fs::remove_all(dir_ / "sub");
    // The mask applies to the whole process, the store's writer thread included. The results are
    // checked only after it is restored, so a failing ASSERT cannot leave it changed for later
    // tests.
    const mode_t old = ::umask(mask);
    Store s(p.string());
    ZoneState z;
    z.InProgress = true;
    z.Raw = ValueMap{{"task_id", Value("7")}};
    s.Set("example.org", z);
    auto saved = s.Save();
    // A second save replaces an existing file through the same path.
    auto again = s.Save();
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(again) << again.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask can only remove bits: under 077 the file becomes 0600 and the directory 0700, under
    // 027 they become 0640 and 0750. Comparing with 07777 also rules out set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask) << "umask " << std::oct << mask;
    ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << "umask " << std::oct << mask;
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  }
  // The temporary file left by a failed rename has the same mode.
  fs::remove_all(dir_ / "sub");
  fs::create_directories(p);  // the status path is a directory: the rename fails
  const mode_t old = ::umask(022);
  Store s(p.string());
  auto failed = s.Save();
  ::umask(old);
  ASSERT_FALSE(failed);
  struct stat st {};
  ASSERT_EQ(::stat((p.string() + ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);
}

// How long a test waits for the writer before it gives up and fails.
constexpr std::chrono::seconds kSafetyLimit(30);

// Same fixture under its own suite name, for the tests about which requests share a write.
class StatusGroupCommitTest : public StatusTest {};

// The number goes into raw under "n", where NumberOnDisk looks for it; the two must keep the same
// key.
ZoneState Numbered(int n) {
  ZoneState z;
  z.InProgress = true;
  z.Raw = ValueMap{{"n", Value(static_cast<int64_t>(n))}};
  return z;
}

std::string ZoneKey(int n) { return "zone" + std::to_string(n) + ".example."; }

// The zone's number in the status file on disk, if the file holds the zone.
std::optional<double> NumberOnDisk(const fs::path& p, const std::string& key) {
  auto f = DecodeFile(ReadAll(p));
  if (!f) return std::nullopt;
  auto it = f->Zones.find(key);
  if (it == f->Zones.end() || !it->second) return std::nullopt;
  // Points into f, which ends with this function, so the number is returned by value. A missing
  // file, an unknown or null zone and a value that is no number all give nullopt.
  const Value* n = Lookup(it->second->Raw, "n");
  if (!n || !n->is_double()) return std::nullopt;
  return n->as_double();
}

// Holds the writer thread in a done callback until Open, so that every
// request made meanwhile waits for the same next write.
class WriterGate {
 public:
  // Asks for a write and returns once the writer holds in its callback.
  bool Close(Store& s) {
    // The callback runs on the writer thread after the gate's own write. Waiting releases mu_, so
    // Open can get in. The callback keeps a pointer to the gate, so the gate must be declared
    // before the store. The time limit keeps a failed test from blocking the writer for good.
    s.RequestSave([this](const Status&) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, kSafetyLimit, [this] { return open_; });
    });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyLimit, [this] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Never set back, so a gate works for one Close. If Open runs first, the waiting predicate is
    // already true and the writer passes through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Set by the writer and awaited by Close, while open_ goes the other way. Both are guarded by
  // mu_ and share the one condition variable.
  bool held_ = false;
  bool open_ = false;
};

// What the done callbacks of RequestSave saw, one slot per request.
class Dones {
 public:
  // The slots are sized up front, so each callback writes by index and the vectors do not grow
  // while callbacks run.
  explicit Dones(size_t n) : calls_(n, 0), results_(n), threads_(n), on_disk_(n) {}

  // The callback of request i; it records the number the file on disk holds
  // for key when it runs.
  std::function<void(Status)> For(size_t i, fs::path p, std::string key) {
    // The path and key are moved into the callback, but this object is held by pointer and must
    // outlive the store.
    return [this, i, p = std::move(p), key = std::move(key)](Status st) {
      // The disk is read before the lock is taken, so a slow read does not hold up the getters.
      auto on_disk = NumberOnDisk(p, key);
      std::lock_guard lock(mu_);
      // A count rather than a flag, so that a callback run twice shows up as 2.
      ++calls_[i];
      results_[i] = std::move(st);
      threads_[i] = std::this_thread::get_id();
      on_disk_[i] = on_disk;
      cv_.notify_all();
    };
  }
  // True once each slot has been called at least once, false when the time limit passes first. It
  // cannot see a repeated call; tests check for that after the store is gone.
  bool WaitAll() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyLimit, [this] {
      return std::all_of(calls_.begin(), calls_.end(), [](int c) { return c > 0; });
    });
  }
  int calls(size_t i) {
    std::lock_guard lock(mu_);
    return calls_[i];
  }
  Status result(size_t i) {
    std::lock_guard lock(mu_);
    return results_[i];
  }
  std::thread::id thread(size_t i) {
    std::lock_guard lock(mu_);
    return threads_[i];
  }
  std::optional<double> on_disk(size_t i) {
    std::lock_guard lock(mu_);
    return on_disk_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> calls_;
  std::vector<Status> results_;
  std::vector<std::thread::id> threads_;
  std::vector<std::optional<double>> on_disk_;
};

TEST_F(StatusGroupCommitTest, SavesMadeDuringAWriteShareTheNextWriteWhichHoldsEachChange) {
  const fs::path p = dir_ / "status.json";
  WriterGate gate;
  Store s(p.string());
  ASSERT_TRUE(gate.Close(s));
  // Taken after Close has returned, so the gate's own write is already counted and the difference
  // covers only what follows.
  const uint64_t before = StoreTestPeer::Writes(s);
  constexpr int kThreads = 24;
  std::vector<Status> results(kThreads);
  std::vector<std::optional<double>> seen(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      s.Set(ZoneKey(t), Numbered(t));
      // Each thread writes its own elements of results and seen, and the test reads them after the
      // joins, so no lock is needed.
      results[t] = s.Save();
      // Reads the file as soon as Save returns: by then the caller's change must be on disk, not
      // merely queued.
      seen[t] = NumberOnDisk(p, ZoneKey(t));
    });
  }
  // Without this wait a slow thread could ask after the gate opens and land in a second write, and
  // the count of one would fail by chance.
  const bool all_waiting = StoreTestPeer::WaitForPending(s, kThreads);
  gate.Open();
  for (auto& th : ts) th.join();
  // Asserted only after the joins, because returning with threads still joinable would terminate
  // the process.
  ASSERT_TRUE(all_waiting);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(results[t]) << results[t].error().message();
    EXPECT_EQ(seen[t], t) << ZoneKey(t);
  }
  EXPECT_EQ(StoreTestPeer::Writes(s) - before, 1u);
}

TEST_F(StatusGroupCommitTest, EverySaveFindsItsCallersLatestChangeOnDisk) {
  const fs::path p = dir_ / "status.json";
  Store s(p.string());
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        s.Set(ZoneKey(t), Numbered(i));
        auto st = s.Save();
        // A fatal failure here leaves only this thread's function, so the joins below still
        // complete.
        ASSERT_TRUE(st) << st.error().message();
        // Only this thread changes its zone, so no later write holds another number.
        ASSERT_EQ(NumberOnDisk(p, ZoneKey(t)), i) << ZoneKey(t);
      }
    });
  }
  for (auto& th : ts) th.join();
}

TEST_F(StatusGroupCommitTest, RequestSaveCallsEachDoneOnceOnTheWriterWithAWriteHoldingItsChange) {
  const fs::path p = dir_ / "status.json";
  constexpr size_t kRequests = 20;
  Dones dones(kRequests);
  // Lives outside the block because the counter has to be read while the store exists, but is
  // checked after it is gone.
  uint64_t writes = 0;
  {
    WriterGate gate;
    Store s(p.string());
    ASSERT_TRUE(gate.Close(s));
    const uint64_t before = StoreTestPeer::Writes(s);
    for (size_t i = 0; i < kRequests; ++i) {
      s.Set(ZoneKey(i), Numbered(i));
      s.RequestSave(dones.For(i, p, ZoneKey(i)));
    }
    gate.Open();
    // The counter is read only after the callbacks have run, when the shared write is certain to
    // be finished.
    ASSERT_TRUE(dones.WaitAll());
    writes = StoreTestPeer::Writes(s) - before;
  }
  // The store is gone and its writer joined: no callback runs twice later.
  for (size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ(dones.calls(i), 1) << i;
    EXPECT_TRUE(dones.result(i)) << i;
    // The callback must not run inside RequestSave on the calling thread, which would deadlock a
    // caller that holds a lock the callback needs.
    EXPECT_NE(dones.thread(i), std::this_thread::get_id()) << i;
    EXPECT_EQ(dones.on_disk(i), i) << i;
  }
  EXPECT_EQ(writes, 1u);
}

TEST_F(StatusGroupCommitTest, AFailedWriteReportsToAllItsRequestersAndALaterOneSavesEverything) {
  // Each case puts an obstacle in the test directory, returns the status path it spoils, and can
  // remove it again so that the same store can save later.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> break_path;  // returns the status path
    std::function<void(const fs::path&)> repair;
    const char* error;  // prefix of every requester's error
  } cases[] = {
      {"a regular file where the directory goes",
       [](const fs::path& d) {
         WriteAll(d / "file", "x");
         return d / "file" / "status.json";
       },
       [](const fs::path& d) { fs::remove(d / "file"); }, "creating status directory: "},
      {"a directory where the file goes",
       [](const fs::path& d) {
         fs::create_directories(d / "taken" / "child");
         return d / "taken";
       },
       [](const fs::path& d) { fs::remove_all(d / "taken"); }, "renaming status file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.break_path(dir_);
    constexpr int kThreads = 4;
    constexpr size_t kRequests = 4;
    // Declared before the store, which may still call into them as it ends.
    WriterGate gate;
    Dones dones(kRequests);
    Store s(p.string());
    ASSERT_TRUE(gate.Close(s));
    const uint64_t before = StoreTestPeer::Writes(s);
    std::vector<Status> results(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        s.Set(ZoneKey(t), Numbered(t));
        results[t] = s.Save();
      });
    }
    for (size_t i = 0; i < kRequests; ++i) {
      // Requests use the keys after those of the threads: 0 to 3 belong to the blocking saves and
      // 4 to 7 to the callbacks.
      s.Set(ZoneKey(kThreads + i), Numbered(kThreads + i));
      s.RequestSave(dones.For(i, p, ZoneKey(kThreads + i)));
    }
    // Waits for all 8, blocking saves and requests alike, so that one failing write has to answer
    // both kinds.
    const bool all_waiting = StoreTestPeer::WaitForPending(s, kThreads + kRequests);
    gate.Open();
    for (auto& th : ts) th.join();
    ASSERT_TRUE(all_waiting);
    ASSERT_TRUE(dones.WaitAll());
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_FALSE(results[t]) << t;
      EXPECT_EQ(results[t].error().message().rfind(c.error, 0), 0u) << results[t].error().message();
    }
    for (size_t i = 0; i < kRequests; ++i) {
      const Status st = dones.result(i);
      ASSERT_FALSE(st) << i;
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
    // A failed write is counted too, and it is not repeated for each requester.
    EXPECT_EQ(StoreTestPeer::Writes(s) - before, 1u);

    c.repair(dir_);
    // Nothing is set again before this save, so finding all 8 numbers on disk shows that the
    // failure dropped no change.
    auto st = s.Save();
    ASSERT_TRUE(st) << st.error().message();
    for (int n = 0; n < kThreads + static_cast<int>(kRequests); ++n) {
      EXPECT_EQ(NumberOnDisk(p, ZoneKey(n)), n) << ZoneKey(n);
    }
  }
}

TEST_F(StatusGroupCommitTest, DestructionServesEveryPendingRequest) {
  const fs::path p = dir_ / "status.json";
  constexpr size_t kRequests = 50;
  Dones dones(kRequests);
  Dones chained(1);
  auto s = std::make_unique<Store>(p.string());
  for (size_t i = 0; i < kRequests; ++i) {
    s->Set(ZoneKey(i), Numbered(i));
    auto done = dones.For(i, p, ZoneKey(i));
    if (i == 0) {
      // A request made by a callback, perhaps while the store is being destroyed.
      done = [&, store = s.get(), record = std::move(done)](Status st) {
        store->Set(ZoneKey(kRequests), Numbered(kRequests));
        store->RequestSave(chained.For(0, p, ZoneKey(kRequests)));
        record(std::move(st));
      };
    }
    s->RequestSave(std::move(done));
  }
  // Returns only when the pending requests and the one chained from a callback have been served,
  // so the results are read below without WaitAll.
  s.reset();
  for (size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ(dones.calls(i), 1) << i;
    EXPECT_TRUE(dones.result(i)) << i;
    EXPECT_EQ(dones.on_disk(i), i) << i;
  }
  EXPECT_EQ(chained.calls(0), 1);
  EXPECT_TRUE(chained.result(0));
  EXPECT_EQ(chained.on_disk(0), kRequests);
}

TEST_F(StatusGroupCommitTest, SaveCalledFromADoneCallbackWritesAtOnce) {
  const fs::path p = dir_ / "status.json";
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> inner;
  std::optional<double> on_disk;
  Store s(p.string());
  // This runs on the writer thread, where Save cannot wait for the writer to serve it and has to
  // do the write itself. The locals captured by reference are declared before the store and so
  // outlive it.
  s.RequestSave([&](const Status&) {
    s.Set(ZoneKey(7), Numbered(7));
    Status st = s.Save();
    auto n = NumberOnDisk(p, ZoneKey(7));
    std::lock_guard lock(mu);
    inner = std::move(st);
    on_disk = n;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // If the wait fails, lock is destroyed before the store, so a late callback can still take mu
  // while the store shuts down.
  ASSERT_TRUE(cv.wait_for(lock, kSafetyLimit, [&] { return inner.has_value(); }));
  EXPECT_TRUE(*inner);
  EXPECT_EQ(on_disk, 7);
}

}  // namespace
}  // namespace keyferry::status

namespace keyferry::status {
namespace {

TEST(StoreSinkTest, WritesHandOnlyWhatChangedAndRetryWhatTheSinkCouldNotWrite) {
  std::vector<Store::Changes> seen;
  std::vector<std::string> fail;  // keys the sink cannot write, once
  // A store built on a function instead of a path hands each write's changes to that function. The
  // test reads seen only after Save has returned, so it uses no lock.
  Store s([&](const Store::Changes& changes) {
    seen.push_back(changes);
    Store::SinkResult r;
    // The exchange empties the list, so a key fails once and the next write of it succeeds.
    for (const auto& key : std::exchange(fail, {})) {
      if (changes.contains(key)) r.retry.push_back(key);
    }
    // A key to retry comes with a failed status, which is what makes the calling Save fail.
    if (!r.retry.empty()) r.status = Fail("etcd unreachable", ErrorKind::kUnavailable);
    return r;
  });
  s.Load();  // no file: nothing to read
  ZoneState a;
  a.InProgress = true;
  a.Group = "g";
  s.Set("a.example.", a);
  s.Set("b.example.", a);
  fail = {"b.example."};
  auto first = s.Save();
  ASSERT_FALSE(first);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 2u);
  EXPECT_TRUE(seen[0].at("a.example.").has_value());

  // The retried key goes again with the next write, beside the new changes.
  s.Clear("a.example.");
  ASSERT_TRUE(s.Save());
  ASSERT_EQ(seen.size(), 2u);
  // a.example. is here because it was cleared since the last write, b.example. because the sink
  // asked for it again; no new Set was needed.
  ASSERT_EQ(seen[1].size(), 2u);
  EXPECT_FALSE(seen[1].at("a.example.").has_value()) << "a cleared zone is handed on as none";
  EXPECT_TRUE(seen[1].at("b.example.").has_value());

  // Entries put in place from where the state lives are not written back,
  // and a change dropped with them is forgotten.
  s.Set("c.example.", a);
  std::map<std::string, ZoneState> loaded;
  loaded["c.example."] = a;
  loaded["d.example."] = a;
  // The predicate picks the keys the new map speaks for. The pending change to c.example. is
  // dropped in favor of the loaded entry, so the next save has nothing to hand on.
  s.Replace([](const std::string& key) { return key == "c.example." || key == "d.example."; },
            loaded);
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(seen.size(), 2u) << "nothing changed: the sink is not called";
  EXPECT_TRUE(s.Get("d.example.").has_value());

  // A state set again as it stands is no change; one with new continuation
  // state is.
  const auto loaded_at = s.Get("d.example.")->UpdatedAt;
  s.Set("d.example.", a);
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(seen.size(), 2u) << "a state set again unchanged is not handed on";
  EXPECT_EQ(s.Get("d.example.")->UpdatedAt, loaded_at) << "it keeps the time it last changed";
  ZoneState polled = a;
  polled.Raw = ValueMap{{"task_id", Value("42")}};
  s.Set("d.example.", polled);
  ASSERT_TRUE(s.Save());
  ASSERT_EQ(seen.size(), 3u);
  // Only the zone whose raw changed is handed over; c.example. stays out.
  EXPECT_EQ(seen[2].size(), 1u);
  EXPECT_EQ(seen[2].at("d.example.")->Raw, polled.Raw);

  // A key that the predicate picks but the map lacks is removed, while one it does not pick stays.
  // So d.example. goes and c.example. remains.
  s.Replace([](const std::string& key) { return key == "d.example."; }, {});
  EXPECT_FALSE(s.Get("d.example.").has_value());
  EXPECT_TRUE(s.Get("c.example.").has_value());
  const auto counts = s.save_counts();
  // The one failure is the first save, and last_ok follows the latest outcome rather than
  // remembering it.
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_TRUE(counts.last_ok);
}

}  // namespace
}  // namespace keyferry::status
