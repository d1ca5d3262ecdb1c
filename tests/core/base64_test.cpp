/*
 * Checks that Base64Encode and Base64Decode are inverses for inputs that need two, one or no
 * padding characters, and that decoding refuses wrong lengths, misplaced padding and foreign
 * characters.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace brenvault {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value_or("?"), plain);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Z=g="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace brenvault
