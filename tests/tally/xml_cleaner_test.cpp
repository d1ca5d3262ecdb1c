/*
 * Checks that the cleaner strips control characters, references to them and broken UTF-8 from an
 * answer, and that cutting the answer into pieces never changes the result. SanitizeXml on the
 * whole text is the reference, and the streaming calls, Feed or Clean followed by Finish, must
 * reproduce it.
 */
#include "tally/xml_cleaner.h"

#include <gtest/gtest.h>

namespace brenvault::tally {
namespace {

TEST(XmlCleanerTest, RemovesControlReferencesRawControlsAndInvalidBytes) {
  // "&#x1g;" stays because g is no hex digit, so it is no reference. The cut-off sequence E2 82
  // goes, but the "x" after it is kept.
  const std::string answer = std::string(
                                 "<N>a&#4;b&#x1F;c&#x1f;d\x07"
                                 "e&#9;&#10;&#13;\t\nf&#x0B;g&#0;&#x0;&#31;&#32;") +
                             "na\xFFme\xE2\x82"
                             "x&amp;&#x1g;</N>";
  EXPECT_EQ(SanitizeXml(answer), "<N>abcde&#9;&#10;&#13;\t\nf&#x0B;g&#32;namex&amp;&#x1g;</N>");
}

TEST(XmlCleanerTest, OrderOfStepsMatters) {
  // Dropping an invalid byte can form a reference, which is then removed; dropping a raw control
  // character comes last and does not.
  EXPECT_EQ(SanitizeXml("&#\xFF"
                        "4;"),
            "");
  // Cleaning this output again would remove "&#4;", so a second pass is not harmless.
  EXPECT_EQ(SanitizeXml("&#\x01"
                        "4;"),
            "&#4;");
}

TEST(XmlCleanerTest, AnyChunkingGivesTheWholeBodyResult) {
  // The text ends in "&#3", which could still become a reference, so outputs are compared only
  // after Finish.
  const std::string answer = std::string("<A n=\"\xE2\x82\xB9 caf\xC3\xA9\">x&#x1F;y&#4;z&#x1f;&&#&#x&#1") +
                             "\x01\xF0\x9F\x98\x80\xFF\xC3 &#x1B;&#27;&amp;</A>&#3";
  const std::string whole = SanitizeXml(answer);
  for (size_t first = 0; first <= answer.size(); ++first) {
    for (size_t second = first; second <= answer.size(); ++second) {
      XmlCleaner cleaner;
      std::string out;
      cleaner.Feed(std::string_view(answer).substr(0, first), out);
      cleaner.Feed(std::string_view(answer).substr(first, second - first), out);
      cleaner.Feed(std::string_view(answer).substr(second), out);
      cleaner.Finish(out);
      ASSERT_EQ(out, whole) << "split at " << first << " and " << second;
    }
  }
  for (size_t split = 0; split <= answer.size(); ++split) {
    XmlCleaner cleaner;
    std::string scratch, out;
    // Each result is appended before scratch is reused by the next call.
    out += cleaner.Clean(std::string_view(answer).substr(0, split), scratch);
    out += cleaner.Clean(std::string_view(answer).substr(split), scratch);
    cleaner.Finish(out);
    ASSERT_EQ(out, whole) << "Clean split at " << split;
  }
  XmlCleaner bytewise;
  std::string out;
  // The view covers a loop variable that lasts for one pass, so the cleaner must store held bytes
  // itself.
  for (const char c : answer) bytewise.Feed(std::string_view(&c, 1), out);
  bytewise.Finish(out);
  EXPECT_EQ(out, whole);
}

}  // namespace
}  // namespace brenvault::tally
