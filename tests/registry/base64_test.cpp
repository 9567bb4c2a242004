/*
 * Checks Base64Encode and Base64Decode against known pairs in both directions, and that malformed
 * text decodes to nullopt.
 */
#include "registry/base64.hpp"

#include <gtest/gtest.h>

namespace hp::registry {
namespace {

TEST(Base64, TestVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  // In order: length not a multiple of four, data after padding, too much padding, a foreign
  // character, leading padding, padding in the middle.
  for (const char* text : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace hp::registry
