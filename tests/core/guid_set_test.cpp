#include "core/guid_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace brenvault {
namespace {

std::vector<std::string> SortedDistinctNonEmpty(std::vector<std::string> texts) {
  std::erase(texts, std::string());
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The set orders as std::string does, whatever the texts share or hold: a common prefix, texts that
// agree in their first eight bytes past it, texts that are prefixes of others, zero and high bytes.
TEST(GUIDSetTest, OrdersAndDeduplicatesAsStringsDo) {
  const std::string alphabet("\0a\x7f\x80\xff", 5);
  std::mt19937 random(7);
  for (const std::string prefix : {"", "0c7d9a1e-5b2f-4e0a-9d3c-1f2e3d4c5b6a-", "x"}) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string> texts;
      const int count = static_cast<int>(random() % 40);
      for (int i = 0; i < count; ++i) {
        std::string text = random() % 4 == 0 ? "" : prefix;
        const size_t length = random() % 13;
        for (size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
        texts.push_back(text);
        if (random() % 5 == 0) texts.push_back(text);  // repeats
      }
      EXPECT_EQ(GUIDSet::Of(texts).ToStrings(), SortedDistinctNonEmpty(texts)) << prefix << round;
    }
  }
}

TEST(GUIDSetTest, EqualityIsOfTheTexts) {
  EXPECT_TRUE(GUIDSet::Of({"b", "a"}) == GUIDSet::Of({"a", "b", "a", ""}));
  EXPECT_FALSE(GUIDSet::Of({"ab"}) == GUIDSet::Of({"a", "b"}));  // same bytes, other texts
  EXPECT_TRUE(GUIDSet() == GUIDSet::Of({""}));
}

}  // namespace
}  // namespace brenvault
