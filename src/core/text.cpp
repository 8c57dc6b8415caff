/*
 * Works on raw bytes, with DecodeUTF8 as the single place where multi-byte characters are
 * recognised. TrimSpace and Quote walk the text through it and treat a result of 0 as one invalid
 * byte, so damaged input never stops them or gets merged into a neighbour. The parsers report bad
 * input by returning false, and the case helpers touch only ASCII letters.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <limits>

namespace core {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that ends at s[end-1], and where it starts; invalid bytes
// stand for themselves.
size_t prevStart(std::string_view s, size_t end) {
  // Steps back over continuation bytes, to a length of four at most, and accepts the start only if
  // the sequence there reaches exactly to end. In "a\x80" with end 2 it lands on 'a', whose length
  // is 1 and not 2, so the stray byte stands alone.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    start--;
  char32_t cp;
  if (DecodeUTF8(s, start, cp) == static_cast<int>(end - start)) return start;
  return end - 1;
}

bool isPrint(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // Compares the low 16 bits only, which catches the last two code points of each plane: U+FFFE,
  // U+FFFF, U+1FFFE and so on.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

}  // namespace

// i must be below s.size(), as the first byte is read without a test. When 0 is returned, cp may
// be untouched or hold a partial value, so callers look at the result first.
int DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int n;
  // The smallest code point that needs n bytes, used below to refuse overlong forms: C0 AF decodes
  // to 0x2F, which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = DecodeUTF8(s, i, cp);
    if (n == 0 || !isSpace(cp)) break;
    i += n;
  }
  size_t end = s.size();
  // Stopping at i keeps the two scans from crossing, so text made of blanks alone gives an empty
  // view.
  while (end > i) {
    size_t start = prevStart(s, end);
    char32_t cp;
    int n = DecodeUTF8(s, start, cp);
    if (n != static_cast<int>(end - start) || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(i, end - i);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s, QuoteStyle style) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    if (style == QuoteStyle::kControlBytes) {
      if (cp < 0x20) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      } else {
        if (cp == '"' || cp == '\\') out += '\\';
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (cp) {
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
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrint(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The negative side reaches one further, because the magnitude of the lowest int64_t is
  // 9223372036854775808.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tests v * 10 + d against limit without computing a value that could wrap. For a positive
    // number with v at 922337203685477580, the digit 7 passes, since (limit - 7) / 10 equals v,
    // while 8 gives 922337203685477579 and fails.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating while still unsigned lets the lowest value through, whose magnitude does not fit in
  // int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool PercentDecode(std::string_view s, std::string& out, bool plusSpace) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // s must not be a view of out, which is emptied before s is read.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so
      // the text is refused.
      if (i + 2 >= s.size()) return false;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      // With the loop's own step this passes the whole escape, so output is not decoded twice:
      // "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plusSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool IsHTTPTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from would match at pos again and again without moving it, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Resuming behind the match keeps inserted text out of the search and matches from
    // overlapping: "aa" to "b" turns "aaa" into "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace core
