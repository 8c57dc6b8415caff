#include "core/text.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/time.h"

namespace core {
namespace {

TEST(Text, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000x\u00a0"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff x"), "\xff x");  // an invalid byte is not space
}

TEST(Text, ParseInt64) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+7", true, 7},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {"2.5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt64(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(Text, QuoteLikeGo) {
  EXPECT_EQ(Quote("15"), "\"15\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x01\xff"), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("µs 镜像"), "\"µs 镜像\"");
}

// The two styles agree on quotes, backslashes and invalid bytes, and part
// on control and unprintable characters.
TEST(Text, QuoteStyles) {
  struct Case {
    std::string in, printable, controlBytes;
  } cases[] = {
      {"15", R"("15")", R"("15")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\xff\xe2\x80", R"("\xff\xe2\x80")", R"("\xff\xe2\x80")"},
      {"\n\t\x01", R"("\n\t\x01")", R"("\x0a\x09\x01")"},
      {"\x7f", R"("\x7f")", "\"\x7f\""},
      {"µs\u2028\u00ad", R"("µs\u2028\u00ad")", "\"µs\u2028\u00ad\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.printable) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteStyle::kControlBytes), c.controlBytes) << c.in;
  }
}

TEST(JsonWriter, EscapesForTheWire) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"bad\xff\xfe"
       "ok",
       R"("bad\ufffd\ufffdok")"},
      {"\xe9\x95", R"("\ufffd\ufffd")"},  // a cut-off sequence: every byte replaced
      {"镜像", "\"镜像\""},
      {"back\\slash", R"("back\\slash")"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(JsonWriter, ObjectsArraysAndOmission) {
  JsonWriter w;
  w.BeginObject()
      .Field("id", int64_t{7})
      .FieldOmitEmpty("gone", std::string_view())
      .FieldOmitEmpty("t", std::optional<Time>())
      .FieldOrNull("n", std::optional<Time>())
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Field("ok", true)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"id":7,"n":null,"list":[1,{},[]],"ok":true})");
}

TEST(Time, FormsAndParsing) {
  auto t = ParseRFC3339("2025-03-01T10:05:09.999+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatStored(*t), "2025-03-01T08:05:09Z");
  EXPECT_EQ(FormatRFC3339(*t), "2025-03-01T10:05:09.999+02:00");
  EXPECT_EQ(FormatRFC3339(t->UTC()), "2025-03-01T08:05:09.999Z");

  auto whole = ParseRFC3339("2025-03-01T08:05:09Z");
  ASSERT_TRUE(whole);
  EXPECT_EQ(FormatRFC3339(*whole), "2025-03-01T08:05:09Z");
  auto nano = ParseRFC3339("2025-03-01T08:05:09.123456789Z");
  ASSERT_TRUE(nano);
  EXPECT_EQ(FormatRFC3339(*nano), "2025-03-01T08:05:09.123456789Z");

  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(FormatStored(*ParseRFC3339("1969-12-31T23:59:59Z")), "1969-12-31T23:59:59Z");

  for (const char* bad :
       {"yesterday", "", "2025-03-01", "2025-03-01T08:05:09", "2025-02-30T00:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T08:05:09.Z", "2025-03-01 08:05:09Z",
        "2025-03-01T08:05:09+0200", "2025-03-01T08:05:09Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // Stored forms sort in time order.
  EXPECT_LT(std::string("2025-03-01T08:05:09Z"), std::string("2025-03-01T08:05:10Z"));
}

}  // namespace
}  // namespace core
