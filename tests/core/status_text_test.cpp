#include "core/status_text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace core {
namespace {

TEST(StatusText, PhrasesAsTheServiceWritesThem) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},  // both ends of the table
      {511, "Network Authentication Required"},
      {200, "OK"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {431, "Request Header Fields Too Large"},
      // Unknown codes, between and beyond the known ones.
      {0, ""},
      {99, ""},
      {306, ""},
      {509, ""},
      {599, ""},
      {1000, ""},
  };
  for (auto [code, want] : cases) EXPECT_EQ(StatusText(code), want) << code;
}

}  // namespace
}  // namespace core
