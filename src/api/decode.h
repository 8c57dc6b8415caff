// decode: reads a request body as JSON into a plain record, the way Go's
// encoding/json fills a struct.
//
// A handler describes its target once with Fields, naming each member by
// its JSON key:
//
//   struct createReq {
//     std::string source_url;
//     int64_t interval_seconds = 0;
//     bool releases_backup = false;
//   };
//   const api::Fields<createReq> kCreateReq = api::Fields<createReq>()
//       .Field("source_url", &createReq::source_url)
//       .Field("interval_seconds", &createReq::interval_seconds)
//       .Field("releases_backup", &createReq::releases_backup);
//   createReq body;
//   if (!api::decode(req, kCreateReq, body).ok()) { ... 400 "invalid json" ... }
//
// Member kinds: std::string, int64_t, bool, core::Time (RFC 3339 text),
// their std::optional forms (present when the key came with a non-null
// value) and, with List, std::vector of a nested record with its own
// Fields (the heartbeat's projects).
//
// Rules: at most the first 1 MiB of the body is read; one JSON value is
// parsed and any text after it is not examined. Keys are taken in input
// order (a later one wins); a key matches a member by its exact name or else
// by the same name in other letter case (with Go's Unicode folding: "ſ" is an
// "s", the Kelvin sign a "k"); unknown keys are ignored. null (as the whole
// body too) leaves a plain member unchanged, an optional one absent and a
// list empty. Errors: an empty body, text that is not JSON or is cut off by
// the limit, a top-level value that is not an object (or null), and a value
// of the wrong kind — a string for a number, a fraction or exponent or a
// number outside int64 for an integer, a string for a boolean, a time text
// that is not RFC 3339. Invalid UTF-8 inside strings becomes U+FFFD.
//
// Fields values are immutable once built and may be shared across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/time.h"
#include "server/message.h"

namespace api {

inline constexpr size_t kMaxDecodeBytes = 1 << 20;

namespace detail {

struct JsonMember;

// A parsed JSON value, keys in input order (duplicates kept). The members
// are a vector of a class declared ahead rather than of std::pair: the
// standard lets std::vector hold a type that is still incomplete, but not
// std::pair, and under clang libstdc++'s completeness checks reject a
// pair<std::string, JsonValue> named inside JsonValue.
struct JsonValue {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;  // string value, or the text of a float
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses the first JSON value of text (after the size limit).
core::Result<JsonValue> parseJSON(std::string_view text);

bool decodeValue(const JsonValue& v, std::string& out);
bool decodeValue(const JsonValue& v, int64_t& out);
bool decodeValue(const JsonValue& v, bool& out);
bool decodeValue(const JsonValue& v, core::Time& out);

template <typename X>
bool decodeValue(const JsonValue& v, std::optional<X>& out) {
  if (v.kind == JsonValue::Kind::kNull) {
    out.reset();
    return true;
  }
  X x{};
  if (!decodeValue(v, x)) return false;
  out = std::move(x);
  return true;
}

// Go's rule: the exact key, else the first case-folded match; -1 for none.
int matchKey(const std::vector<std::string>& keys, std::string_view key);

}  // namespace detail

template <typename T>
class Fields {
 public:
  template <typename M>
  Fields& Field(std::string key, M T::*member) {
    static_assert(
        std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> || std::is_same_v<M, bool> ||
            std::is_same_v<M, core::Time> || std::is_same_v<M, std::optional<std::string>> ||
            std::is_same_v<M, std::optional<int64_t>> || std::is_same_v<M, std::optional<bool>> ||
            std::is_same_v<M, std::optional<core::Time>>,
        "unsupported member kind");
    keys_.push_back(std::move(key));
    setters_.push_back(
        [member](const detail::JsonValue& v, T& t) { return detail::decodeValue(v, t.*member); });
    return *this;
  }

  template <typename U>
  Fields& List(std::string key, std::vector<U> T::*member, Fields<U> elem) {
    keys_.push_back(std::move(key));
    auto shared = std::make_shared<const Fields<U>>(std::move(elem));
    setters_.push_back([member, shared](const detail::JsonValue& v, T& t) {
      auto& list = t.*member;
      if (v.kind == detail::JsonValue::Kind::kNull) {
        list.clear();
        return true;
      }
      if (v.kind != detail::JsonValue::Kind::kArray) return false;
      list.assign(v.items.size(), U{});
      bool ok = true;
      for (size_t i = 0; i < v.items.size(); ++i)
        ok = shared->decodeInto(v.items[i], list[i]) && ok;
      return ok;
    });
    return *this;
  }

  // Fills t from an object value (null leaves it as it is). False on a value
  // of the wrong kind anywhere; the other members are still filled.
  bool decodeInto(const detail::JsonValue& v, T& t) const {
    if (v.kind == detail::JsonValue::Kind::kNull) return true;
    if (v.kind != detail::JsonValue::Kind::kObject) return false;
    bool ok = true;
    for (const auto& m : v.members) {
      int i = detail::matchKey(keys_, m.key);
      if (i >= 0) ok = setters_[static_cast<size_t>(i)](m.value, t) && ok;
    }
    return ok;
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::function<bool(const detail::JsonValue&, T&)>> setters_;
};

// Reads req.body into target (see the rules above). The error text says
// what was wrong; callers answer every error with 400 "invalid json".
template <typename T>
core::Status decode(const server::Request& req, const Fields<T>& fields, T& target) {
  auto v = detail::parseJSON(std::string_view(req.body).substr(0, kMaxDecodeBytes));
  if (!v.ok()) return v.status();
  if (!fields.decodeInto(*v, target)) return core::Errorf("json: value of the wrong kind");
  return core::OkStatus();
}

}  // namespace api
