/*
 * Both escapers walk the input byte by byte, copying what their own set allows and passing the
 * rest to appendHex; escaping twice turns % into %25.
 */
#include "http/escape.h"

namespace http {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // Being unsigned, c gives indexes from 0 to 15: "/" is 0x2F, so kHex[2] and kHex[15] make %2F.
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      // A literal plus becomes %2B below, so the two stay distinct.
      out += '+';
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

}  // namespace http
