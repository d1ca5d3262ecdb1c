/*
 * Tests the helpers for trimming, comparing, quoting and formatting text, and those that split,
 * decode and classify URLs. Most cases are tables of input and expected output, with malformed
 * input beside the good.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/url.h"

namespace brenvault {
namespace {

TEST(TextTest, TrimmingKnowsUnicodeWhiteSpace) {
  // Some literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // \xA0Acme would be read as the escape \xA0Ac.
  const std::pair<const char*, const char*> cases[] = {
      {"  plain\t\n", "plain"},
      {"\xC2\xA0"
       "Acme\xC2\xA0",
       "Acme"},  // no-break space
      {"\xC2\x85"
       "x\xE2\x80\xA8",
       "x"},  // next line, line separator
      {"\xE3\x80\x80"
       "y\xE2\x80\x8A\xE2\x81\x9F",
       "y"},  // ideographic, hair, math space
      {"\xE2\x80\x8B"
       "z",
       "\xE2\x80\x8B"
       "z"},                     // zero-width space is not white space
      {"\xC3\xA9", "\xC3\xA9"},  // a letter sharing the first byte range
      {"\xC2", "\xC2"},          // a cut sequence stays
      {"", ""}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(Trimmed(text), expected) << text;
  EXPECT_TRUE(StartsWithSpace("\xE1\x9A\x80 ogham"));
  EXPECT_FALSE(StartsWithSpace("a "));
}

TEST(TextTest, CaseAndQuoting) {
  EXPECT_TRUE(EqualsIgnoreCase("YES", "yes"));
  EXPECT_FALSE(EqualsIgnoreCase(" yes", "yes"));
  EXPECT_EQ(Quote("say \"hi\"\\\n\x01"), "\"say \\\"hi\\\"\\\\\\n\\x01\"");
}

TEST(TextTest, PrintfFormattingIsNeverCut) {
  EXPECT_EQ(FormatPrintf("%04d-%02d", 2026, 4), "2026-04");
  EXPECT_EQ(FormatPrintf("%s", ""), "");
  // 1e300 in fixed notation is 301 digits, more than any small buffer holds.
  const std::string huge = FormatPrintf("%.2f", 1e300);
  // 301 digits, the point and two decimals make 304 characters.
  EXPECT_EQ(huge.size(), 304u);
  // The digits after the zeros are those of the double nearest to 1e300, written out exactly.
  EXPECT_TRUE(huge.starts_with("100000000000000005250476025520442024870446858110815915491585")) << huge;
  EXPECT_TRUE(huge.ends_with(".00"));
}

TEST(URLTest, PartsAndSignedPath) {
  struct Case {
    const char* url;
    const char* authority;
    const char* path;
    const char* query;
  };
  // A missing path becomes /, the fragment is dropped and the scheme may be in capitals. Repeated
  // slashes are kept, so //a//b does not turn into /a/b.
  const Case cases[] = {{"https://cloud.test/api/v1/x?y=1#f", "cloud.test", "/api/v1/x", "y=1"},
                        {"HTTP://127.0.0.1:8080", "127.0.0.1:8080", "/", ""},
                        {"http://h//a//b", "h", "//a//b", ""},
                        {"http://h?q", "h", "/", "q"}};
  for (const Case& c : cases) {
    auto parts = ParseURL(c.url);
    ASSERT_TRUE(parts.ok()) << c.url;
    EXPECT_EQ(parts->authority, c.authority);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
  for (const char* bad : {"not a url", "://h/x", "http:///x", "http://h/a b", "ht tp://h/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  // %2F becomes a real slash, so the decoded path has one separator more than the encoded one.
  EXPECT_EQ(PercentDecode("/a%20b/c%2F1").value_or(""), "/a b/c/1");
  EXPECT_FALSE(PercentDecode("/a%2").ok());
  EXPECT_FALSE(PercentDecode("/a%zz").ok());
  // The digits are valid here, but a zero byte is refused in a path.
  EXPECT_FALSE(PercentDecode("/a%00").ok());
}

TEST(URLTest, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:9123", true},     {"http://LOCALHOST/x", true},
      {"http://[::1]:9000/", true},        {"http://127.10.0.1", true},
      {"http://user@127.0.0.1/", true},    {"http://127.evil.example/", false},
      {"http://192.168.1.20:9000", false}, {"https://api.example.com/api/v1", false}};
  for (const auto& [url, loopback] : cases) EXPECT_EQ(IsLoopbackURL(url), loopback) << url;
}

}  // namespace
}  // namespace brenvault
