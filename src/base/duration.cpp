/*
 * Converts between duration text and signed 64-bit nanosecond counts. Parsing eats the text from
 * the left, one number and unit at a time, and adds each group to an unsigned total; the sign is
 * applied last. Formatting fills a buffer from its end towards its start, smallest unit first, so
 * no length has to be known beforehand. Both work on unsigned magnitudes, because the most
 * negative count has no positive counterpart in int64_t.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace keyferry {

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kM = 60 * kS;
constexpr uint64_t kH = 60 * kM;

std::unexpected<Error> invalidDuration(std::string_view text) {
  return Fail("time: invalid duration " + Quote(text), ErrorKind::kInvalidArgument);
}

// Reads leading digits into x; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so x * 10 cannot wrap. The limit itself, 1<<63, is accepted
    // because it is the magnitude of the smallest negative duration.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits; returns value and scale, ignoring digits
// that would overflow.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, or they would be read as the unit; x and scale stay as
    // they were, so their ratio holds.
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Runs after the sign is removed, so "+0" and "-0" pass as well; any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(text);
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(text);
    const size_t before = s.size();
    if (!leadingInt(s, v)) return invalidDuration(text);
    const bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t b2 = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != b2;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, "." alone fails.
    if (!pre && !post) return invalidDuration(text);
    // The unit runs up to the next digit or point, so "1h30m" gives "h" here and leaves "30m" for
    // the next round.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0)
      return Fail("time: missing unit in duration " + Quote(text), ErrorKind::kInvalidArgument);
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns")
      unit = kNs;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = kUs;
    else if (u == "ms")
      unit = kMs;
    else if (u == "s")
      unit = kS;
    else if (u == "m")
      unit = kM;
    else if (u == "h")
      unit = kH;
    else
      return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(text),
                  ErrorKind::kInvalidArgument);
    // Dividing the limit by the unit tests the product without overflowing it.
    if (v > (uint64_t{1} << 63) / unit) return invalidDuration(text);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so this adds 5 * 360000000000 ns, which is 30 minutes.
      // Parts below a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalidDuration(text);
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return invalidDuration(text);
  }
  // Unsigned negation lets a total of 1<<63 become the smallest int64_t; without the minus sign
  // the next line rejects that total.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalidDuration(text);
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes v / 10^prec with trailing fraction zeros dropped, right to left
// into buf ending at w; returns the new start and v with the fraction gone.
size_t formatFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Once a nonzero digit is seen, every later one is printed: 1500 with prec 3 skips two zeros,
    // writes "5" and ".", and leaves 1 in rest.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>(digit + '0');
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof(buf);
  const int64_t n = dur.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating as unsigned is defined even for the smallest int64_t.
  if (neg) u = -u;
  if (u < kS) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves the place before the "s" for the unit's prefix, filled in below.
    w--;
    if (u == 0) return "0s";
    if (u < kUs) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = formatFrac(buf, w, u, prec, rest);
    w = formatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest;
    w = formatFrac(buf, w, u, 9, rest);
    u = rest;
    // Each step writes the remainder and carries the quotient on. 3600 seconds writes "0s", then
    // "0m", then "1h", giving "1h0m0s"; 59 seconds stops after the "s" part.
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace keyferry
