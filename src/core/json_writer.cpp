/*
 * Builds JSON by appending to one string, with no tree in between. Values and keys pass through
 * beforeValue, which decides on the comma from a stack with one flag per open container and from
 * whether a key was just written. The caller keeps the nesting right: an End call pops the stack
 * without a test, so it needs a matching Begin before it. Keys and strings share AppendEscaped.
 */
#include "core/json_writer.h"

#include <charconv>

#include "core/text.h"

namespace core {

// The key takes the comma for its whole pair, so the value after it must not add another. In
// {"a":1,"b":2} the comma comes from Key("b"); Int(2) then finds afterKey_ set, clears it and
// returns. At the top level the stack is empty and no comma is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendEscaped(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendEscaped(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so to_chars cannot run
  // out of room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Time(const core::Time& t) { return String(FormatRFC3339(t)); }

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

// A skipped field writes neither key nor comma and leaves the flags alone, so the next field is
// placed as if this call had not been made.
JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view k, std::string_view v) {
  if (!v.empty()) Field(k, v);
  return *this;
}

JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view k, const std::optional<core::Time>& t) {
  if (t) Field(k, *t);
  return *this;
}

JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view k, const std::optional<int64_t>& v) {
  if (v) Field(k, *v);
  return *this;
}

JsonWriter& JsonWriter::FieldOrNull(std::string_view k, const std::optional<core::Time>& t) {
  Key(k);
  return t ? Time(*t) : Null();
}

namespace {

// 0: copied as it is; 1: written as an escape; 2: the first byte of a
// multi-byte sequence, which needs a look.
struct EscapeTable {
  unsigned char kind[256];
  constexpr EscapeTable() : kind() {
    for (int c = 0; c < 0x20; c++) kind[c] = 1;
    kind[static_cast<unsigned char>('"')] = 1;
    kind[static_cast<unsigned char>('\\')] = 1;
    kind[static_cast<unsigned char>('<')] = 1;
    kind[static_cast<unsigned char>('>')] = 1;
    kind[static_cast<unsigned char>('&')] = 1;
    for (int c = 0x80; c < 0x100; c++) kind[c] = 2;
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void JsonWriter::AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the bytes copied as they are
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    unsigned char kind = kEscape.kind[c];
    if (kind == 0) {
      p++;
      continue;
    }
    if (kind == 2) {
      char32_t cp;
      int n = DecodeUTF8(s, static_cast<size_t>(p - s.data()), cp);
      // n is tested before cp, which may be unset when decoding fails. An ordinary character just
      // lengthens the pending run.
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        p += n;
        continue;
      }
      out.append(run, p);
      if (n == 0) {
        out += "\\ufffd";
        p += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        p += n;
      }
      run = p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(e, sizeof e);
      }
    }
    p++;
    run = p;
  }
  out.append(run, p);
  out += '"';
}

}  // namespace core
