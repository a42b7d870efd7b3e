// Text helpers shared by the log renderer, error messages and the readers of
// settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyferry {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length;
// an invalid sequence yields (-1, 1).
struct Rune {
  int32_t cp;
  int size;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendUTF8(std::string& out, uint32_t cp);

// Whether a non-ASCII code point is printable and not a space (Unicode
// letters, marks, numbers, punctuation and symbols).
bool IsPrintableRune(int32_t cp);
bool IsSpaceRune(int32_t cp);

// Double-quoted text with backslash escapes: \a \b \f \n \r \t \v, \xNN for
// other control bytes, DEL and invalid UTF-8, \uNNNN / \UNNNNNNNN for other
// non-printable characters; printable characters are kept as they are.
std::string Quote(std::string_view s);
// Quote, appended to out.
void AppendQuoted(std::string& out, std::string_view s);

std::string ToLower(std::string_view s);
// The text with its first letter lowered unless a second capital follows it
// (an acronym), so that system and library texts read as our lower-case
// phrases: "No such file" -> "no such file", "EOF ..." stays.
std::string LowerFirst(std::string s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// A strict decimal integer: an optional sign, then digits only, within int64.
// Errors read "strconv.ParseInt: parsing \"<text>\": invalid syntax" or
// "...: value out of range".
Result<int64_t> ParseDecimal(std::string_view s);

}  // namespace keyferry
