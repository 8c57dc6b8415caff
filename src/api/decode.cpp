#include "api/decode.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace api::detail {

namespace {

// Go's decoder refuses nesting deeper than this; the limit also keeps the
// recursive destruction of a parsed value far from the stack's end.
constexpr size_t kMaxDepth = 10000;

using Kind = JsonValue::Kind;

// Builds a JsonValue from nlohmann's SAX events, keeping keys in order.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(JsonValue& root) : root_(root) {}

  bool null() { return put(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue x;
    x.kind = Kind::kBool;
    x.b = v;
    return put(std::move(x));
  }
  bool number_integer(json::number_integer_t v) {
    JsonValue x;
    x.kind = Kind::kInt;
    x.i = v;
    return put(std::move(x));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue x;
    x.kind = Kind::kUint;
    x.u = v;
    return put(std::move(x));
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    JsonValue x;
    x.kind = Kind::kFloat;
    x.s = text;
    return put(std::move(x));
  }
  bool string(json::string_t& v) {
    JsonValue x;
    x.kind = Kind::kString;
    x.s = std::move(v);
    return put(std::move(x));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool key(json::string_t& k) {
    stack_.back()->members.push_back(JsonMember{std::move(k), JsonValue{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The slot the next value goes into: the root, the next array element, or
  // the value of the key just read.
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue* top = stack_.back();
    if (top->kind == Kind::kArray) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Kind k) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    JsonValue* s = slot();
    s->kind = k;
    stack_.push_back(s);
    return true;
  }

  JsonValue& root_;
  std::vector<JsonValue*> stack_;
  std::string error_;
};

// Invalid UTF-8 bytes become U+FFFD, as Go's decoder does inside strings;
// outside strings the replacement is as invalid as the byte was.
std::string_view validUTF8(std::string_view text, std::string& scratch) {
  size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    int n = core::DecodeUTF8(text, i, cp);
    if (n == 0) break;
    i += static_cast<size_t>(n);
  }
  if (i == text.size()) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    int n = core::DecodeUTF8(text, i, cp);
    if (n == 0) {
      scratch += "\xEF\xBF\xBD";
      ++i;
    } else {
      scratch.append(text.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
  return scratch;
}

// Go's case folding for keys, for the ASCII keys of our records: letters of
// either case, and the two non-ASCII runes that fold into ASCII letters.
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

core::Result<JsonValue> parseJSON(std::string_view text) {
  std::string scratch;
  std::string_view in = validUTF8(text, scratch);
  JsonValue root;
  Builder b(root);
  bool ok =
      nlohmann::json::sax_parse(in.begin(), in.end(), &b, nlohmann::json::input_format_t::json,
                                /*strict=*/false);
  if (!ok) return core::Errorf("json: " + (b.error().empty() ? std::string("invalid") : b.error()));
  return root;
}

bool decodeValue(const JsonValue& v, std::string& out) {
  if (v.kind == Kind::kNull) return true;
  if (v.kind != Kind::kString) return false;
  out = v.s;
  return true;
}

bool decodeValue(const JsonValue& v, int64_t& out) {
  switch (v.kind) {
    case Kind::kNull:
      return true;
    case Kind::kInt:
      out = v.i;
      return true;
    case Kind::kUint:
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v.u);
      return true;
    default:
      return false;
  }
}

bool decodeValue(const JsonValue& v, bool& out) {
  if (v.kind == Kind::kNull) return true;
  if (v.kind != Kind::kBool) return false;
  out = v.b;
  return true;
}

bool decodeValue(const JsonValue& v, core::Time& out) {
  if (v.kind == Kind::kNull) return true;
  if (v.kind != Kind::kString) return false;
  auto t = core::ParseRFC3339(v.s);
  if (!t) return false;
  out = *t;
  return true;
}

int matchKey(const std::vector<std::string>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  std::string folded = foldKey(key);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (foldKey(keys[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace api::detail
