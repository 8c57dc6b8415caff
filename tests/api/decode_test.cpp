// decode: Go's rules for reading a JSON body into a record.
#include "api/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace api {
namespace {

using server::NewRequest;

struct Item {
  std::string key;
  int64_t ahead = 0;
  std::optional<core::Time> last;
};

struct Rec {
  std::string name;
  int64_t n = 0;
  bool flag = false;
  std::string sk;
  std::optional<bool> enabled;
  std::optional<int64_t> interval;
  std::optional<std::string> path;
  std::optional<core::Time> at;
  core::Time t;
  std::vector<Item> items;
};

const Fields<Rec>& recFields() {
  static const Fields<Rec> f = Fields<Rec>()
                                   .Field("name", &Rec::name)
                                   .Field("n", &Rec::n)
                                   .Field("flag", &Rec::flag)
                                   .Field("sk", &Rec::sk)
                                   .Field("enabled", &Rec::enabled)
                                   .Field("interval", &Rec::interval)
                                   .Field("path", &Rec::path)
                                   .Field("at", &Rec::at)
                                   .Field("t", &Rec::t)
                                   .List("items", &Rec::items,
                                         Fields<Item>()
                                             .Field("key", &Item::key)
                                             .Field("ahead", &Item::ahead)
                                             .Field("last", &Item::last));
  return f;
}

// A compact picture of what was decoded: only what differs from zero.
std::string show(const Rec& r) {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (!r.name.empty()) add("name=" + r.name);
  if (r.n) add("n=" + std::to_string(r.n));
  if (r.flag) add("flag");
  if (!r.sk.empty()) add("sk=" + r.sk);
  if (r.enabled) add(std::string("enabled=") + (*r.enabled ? "1" : "0"));
  if (r.interval) add("interval=" + std::to_string(*r.interval));
  if (r.path) add("path='" + *r.path + "'");
  if (r.at) add("at=" + core::FormatRFC3339(*r.at));
  if (!r.t.IsZero()) add("t=" + core::FormatRFC3339(r.t));
  for (const auto& i : r.items) {
    add("item(" + i.key + "," + std::to_string(i.ahead) +
        (i.last ? "," + core::FormatRFC3339(*i.last) : "") + ")");
  }
  return s;
}

struct DecodeCase {
  std::string body;
  bool ok;
  std::string want;  // show() of the result, when ok
};

TEST(Decode, Table) {
  const DecodeCase cases[] = {
      {R"({"name":"a","n":5,"flag":true})", true, "name=a n=5 flag"},
      // unknown keys, with values of any shape, are passed over
      {R"({"zzz":[1,{"a":[2.5e300]}],"name":"x","more":null})", true, "name=x"},
      // other letter case; keys in input order, the later one wins
      {R"({"NAME":"a"})", true, "name=a"},
      {R"({"name":"a","Name":"b"})", true, "name=b"},
      {R"({"Name":"b","name":"a"})", true, "name=a"},
      {R"({"name":"a","name":"c"})", true, "name=c"},
      // Go folds the long s into "s" and the Kelvin sign into "k"
      {"{\"\\u017f\\u212a\":\"v\"}", true, "sk=v"},
      // null and missing leave the zero value; null makes an optional absent again
      {R"({"name":null,"n":null,"enabled":null,"items":null,"t":null})", true, ""},
      {R"({"enabled":true,"enabled":null})", true, ""},
      {R"({"items":[{"key":"k"}],"items":null})", true, ""},
      // present optional values, including zero ones
      {R"({"enabled":false,"interval":0,"path":""})", true, "enabled=0 interval=0 path=''"},
      // integers: the int64 range, and nothing but integers
      {R"({"n":-9223372036854775808})", true, "n=-9223372036854775808"},
      {R"({"n":9223372036854775807})", true, "n=9223372036854775807"},
      {R"({"n":-0})", true, ""},
      {R"({"n":9223372036854775808})", false, ""},
      {R"({"n":-9223372036854775809})", false, ""},
      {R"({"n":1.0})", false, ""},
      {R"({"n":1e2})", false, ""},
      {R"({"n":"5"})", false, ""},
      {R"({"interval":true})", false, ""},
      // booleans and texts
      {R"({"flag":"true"})", false, ""},
      {R"({"flag":1})", false, ""},
      {R"({"enabled":"yes"})", false, ""},
      {R"({"name":5})", false, ""},
      {R"({"name":["a"]})", false, ""},
      // times
      {R"({"at":"2026-01-31T08:15:02.5Z","t":"2026-01-31T09:15:02+01:00"})", true,
       "at=2026-01-31T08:15:02.5Z t=2026-01-31T09:15:02+01:00"},
      {R"({"at":"yesterday"})", false, ""},
      {R"({"at":5})", false, ""},
      // lists of nested records
      {R"({"items":[{"key":"k","ahead":2,"last":null},{"KEY":"j","last":"2026-01-01T00:00:00Z"}]})",
       true, "item(k,2) item(j,0,2026-01-01T00:00:00Z)"},
      {R"({"items":[]})", true, ""},
      {R"({"items":[null]})", true, "item(,0)"},
      {R"({"items":{}})", false, ""},
      {R"({"items":[1]})", false, ""},
      {R"({"items":[{"ahead":"2"}]})", false, ""},
      // the body as a whole
      {"", false, ""},
      {"  \n", false, ""},
      {"null", true, ""},
      {"[]", false, ""},
      {"5", false, ""},
      {R"("text")", false, ""},
      {R"({"name":"a"} and then anything)", true, "name=a"},
      {R"({"name":"a"}{)", true, "name=a"},
      {R"({"name":)", false, ""},
      {R"({name:"a"})", false, ""},
      {R"({"name":"a",})", false, ""},
      {"{\"name\":\"a\x01\"}", false, ""},
      // invalid UTF-8 inside a string becomes U+FFFD
      {"{\"name\":\"a\xff"
       "b\"}",
       true,
       "name=a\xEF\xBF\xBD"
       "b"},
      {"{\"name\":\"a\"\xff}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rec r;
    core::Status st = decode(NewRequest("POST", "/", c.body), recFields(), r);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (c.ok && st.ok()) {
      EXPECT_EQ(show(r), c.want);
    }
  }
}

TEST(Decode, ReadsAtMostOneMebibyte) {
  Rec r;
  std::string longName = "{\"name\":\"" + std::string(kMaxDecodeBytes, 'x') + "\"}";
  EXPECT_FALSE(decode(NewRequest("POST", "/", longName), recFields(), r).ok());

  // What follows a complete value is never read, however long.
  std::string padded = R"({"name":"a"})" + std::string(2 * kMaxDecodeBytes, ' ') + "garbage";
  Rec p;
  ASSERT_TRUE(decode(NewRequest("POST", "/", padded), recFields(), p).ok());
  EXPECT_EQ(p.name, "a");

  // A value that ends exactly at the limit is whole.
  std::string exact = R"({"name":")";
  exact += std::string(kMaxDecodeBytes - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), kMaxDecodeBytes);
  Rec e;
  EXPECT_TRUE(decode(NewRequest("POST", "/", exact + "tail"), recFields(), e).ok());
}

TEST(Decode, DeepNestingIsRefusedNotFatal) {
  auto nested = [](size_t depth) {
    return "{\"zzz\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Rec r;
  EXPECT_TRUE(decode(NewRequest("POST", "/", nested(500)), recFields(), r).ok());
  EXPECT_FALSE(decode(NewRequest("POST", "/", nested(200000)), recFields(), r).ok());
}

}  // namespace
}  // namespace api
