#include "core/base64.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64("x-access-token:a/b?"), "eC1hY2Nlc3MtdG9rZW46YS9iPw==");
  EXPECT_EQ(EncodeBase64("\xff\xfe\xfd\xfc"), "//79/A==");  // high bytes, both ends of the alphabet
}

}  // namespace
}  // namespace core
