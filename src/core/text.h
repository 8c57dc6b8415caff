// Small text helpers shared by every room. All are pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

// Removes leading and trailing Unicode white space (as Go's unicode.IsSpace).
std::string_view TrimSpace(std::string_view s);

// ASCII-only case mapping; other bytes are kept.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s with every trailing `c` removed.
std::string_view TrimRight(std::string_view s, char c);

// Double-quoted with backslash escapes, in one of two styles that differ
// only in what else they escape. Both escape '"' and '\\' with a backslash
// and each byte that is not valid UTF-8 as \xNN.
//   kPrintable, the quoting of texts in log lines: \a \b \f \n \r \t \v by
//     name, other characters that are not printable as \xNN, \uNNNN or
//     \UNNNNNNNN; printable ones kept.
//   kControlBytes, the quoting inside duration errors: only characters below
//     U+0020 escaped, each as \xNN; everything else kept.
// These are the texts the service has always logged (Go's strconv.Quote and
// its time package's error quoting), which readers of its log depend on.
enum class QuoteStyle { kPrintable, kControlBytes };
std::string Quote(std::string_view s, QuoteStyle style = QuoteStyle::kPrintable);

// Parses an optional sign and decimal digits, nothing else, into a signed
// 64-bit integer; false on any other text or on overflow.
bool ParseInt64(std::string_view s, int64_t& out);

// Decodes %XX escapes into out; with plusSpace "+" also becomes a blank
// (the query form). False, with out unspecified, on a malformed escape.
bool PercentDecode(std::string_view s, std::string& out, bool plusSpace = false);

// Whether c may stand in an HTTP token (a method or a header name).
bool IsHTTPTokenChar(char c);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Decodes one UTF-8 sequence at s[i]; returns its length (1..4) and sets cp,
// or returns 0 for an invalid byte.
int DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

}  // namespace core
