/*
 * Takes the current time and converts instants to and from RFC 3339 text. unix_seconds counts in
 * UTC; the offset is added only to print local fields and subtracted again when they are parsed.
 * nanos runs forward from the second, 0 to 999999999, also before 1970.
 */
#include "base/timestamp.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"

namespace keyferry {

using namespace std::chrono;

Timestamp Timestamp::NowLocal() {
  const auto now = system_clock::now();
  const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  Timestamp t;
  t.unix_seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  // Division truncates toward zero, so one nanosecond before 1970 gives 0 seconds and -1; this
  // turns it into -1 second and 999999999.
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    t.unix_seconds -= 1;
  }
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // The zone's offset at this very instant, daylight saving included.
  t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

std::string FormatRFC3339(const Timestamp& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t day_count = local / 86400;
  int64_t rem = local % 86400;
  // The same rounding down for days: -1 becomes day -1 with 86399 seconds left, which prints as
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    day_count -= 1;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                  rem / 60 % 60, rem % 60);
  if (t.nanos != 0) {
    // Padded to nine digits first, so 5000000 becomes 005000000 and then .005.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    // The sign is written apart from the digits: -19800 gives -05:30.
    const int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out +=
        fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {

// Reads exactly n digits, or fails if the text ends first. Callers use at most four, so the int
// can't overflow.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse",
                ErrorKind::kInvalidArgument);
  };
  int y, mo, d, h, mi, se;
  // Twenty characters is the shortest form, ending in Z. The length test stands before the fixed
  // indexes, which rely on it.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59)
    return Fail("parsing time " + Quote(s) + ": out of range", ErrorKind::kInvalidArgument);
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read past and dropped, without rounding.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    // Scales a short fraction up: .5 is 5 here and becomes 500000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  Timestamp t;
  // 01:00:00+01:00 on 1970-01-01 is 3600 - 3600, so 0.
  t.unix_seconds = day_count * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace keyferry
