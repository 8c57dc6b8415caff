// JsonWriter: compact JSON text in the API's wire form.
//
// Strings are escaped the way the API's clients expect: '"' and '\\' with a
// backslash; \b \f \n \r \t by name; other control characters as \u00XX;
// '<', '>' and '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; and each byte that is not part of valid UTF-8 as \ufffd.
//
// Commas are placed automatically; Key() must precede each value inside an
// object. Times are written with FormatRFC3339.
//
// A JsonWriter is a local value: not for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace core {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Time(const core::Time& t);
  // Inserts already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  // Key and value in one; the Omit forms skip empty text or absent times.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Field(std::string_view k, const core::Time& t) { return Key(k).Time(t); }
  JsonWriter& FieldOmitEmpty(std::string_view k, std::string_view v);
  JsonWriter& FieldOmitEmpty(std::string_view k, const std::optional<core::Time>& t);
  JsonWriter& FieldOmitEmpty(std::string_view k, const std::optional<int64_t>& v);
  // Absent time printed as null.
  JsonWriter& FieldOrNull(std::string_view k, const std::optional<core::Time>& t);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  static void AppendEscaped(std::string& out, std::string_view s);

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

}  // namespace core
