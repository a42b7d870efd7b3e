/*
 * Text is handled as UTF-8 bytes, independent of the process's locale. Quoting walks a string with
 * DecodeRune, asks IsPrintableRune about each code point and escapes the rest, so malformed input
 * still gives readable output. Case folding and trimming touch ASCII only. ParseDecimal uses Quote
 * to show the rejected text in its errors.
 */
#include "base/text.h"

#include <locale.h>

#include <cwctype>

namespace keyferry {

// The caller must ensure i < s.size(). The lead byte gives the sequence length and its first
// payload bits, and each continuation byte adds six more: E2 82 AC starts with 2, becomes 0x82,
// then 0x20AC, size 3.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  int32_t cp;
  int32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // The last continuation byte would lie past the end: a truncated sequence.
  if (i + need >= s.size()) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range (F4 90
  // 80 80 gives 0x110000) and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

// The lead byte marks the length and each later byte holds six bits: 0xE9 becomes C3 A9.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Created once, on first use, and kept for the life of the process. It is null if the system has
// no C.UTF-8 locale, which IsPrintableRune checks.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

bool IsSpaceRune(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsPrintableRune(int32_t cp) {
  if (cp < 0) return false;
  // ASCII is settled before the space test, so ' ' counts as printable while U+00A0 does not.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (IsSpaceRune(cp)) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;               // soft hyphen (format character)
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;  // format characters
  }
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tag characters
  if (cp >= 0xF0000) return false;
  locale_t loc = utf8Locale();
  // With no locale to ask, whatever passed the exclusions above counts as printable.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(cp), loc) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    const int32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintableRune(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up stay as they are, so UTF-8 sequences survive and the length does not
  // change.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes settle the answer without building two copies.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// The result points into the caller's text and must not outlive it; text of only spaces gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

Result<int64_t> ParseDecimal(std::string_view s) {
  const std::string prefix = "strconv.ParseInt: parsing " + Quote(s) + ": ";
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return Fail(prefix + "invalid syntax", ErrorKind::kInvalidArgument);
  uint64_t v = 0;
  bool range = false;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      return Fail(prefix + "invalid syntax", ErrorKind::kInvalidArgument);
    const auto d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d > limit without overflowing. For 9223372036854775808, the last digit 8
    // meets v = 922337203685477580: the positive bound is 922337203685477579, so it is out of
    // range, while with a minus sign the bound equals v and it fits.
    if (range || v > (limit - d) / 10) {
      range = true;
      // Keeps scanning, so a bad character later on is still reported as invalid syntax rather
      // than as a range error.
      continue;
    }
    v = v * 10 + d;
  }
  if (range) return Fail(prefix + "value out of range", ErrorKind::kInvalidArgument);
  // Negating while unsigned is well defined even for 2^63, which becomes the smallest int64.
  return neg ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
}

}  // namespace keyferry
