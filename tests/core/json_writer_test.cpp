/*
 * Pins the exact text the JSON writer produces, from single strings and numbers up to whole
 * documents. Strings go through AppendJsonString and numbers through FormatJsonNumber, while
 * JsonWriter is driven as a chain of calls whose text is compared byte for byte. A value that JSON
 * cannot express is reported when the document is finished.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvault {
namespace {

std::string Quoted(std::string_view s, bool escape_html) {
  std::string out;
  AppendJsonString(out, s, escape_html);
  return out;
}

TEST(JsonWriterTest, EscapesStringsByOurRules) {
  struct Case {
    std::string input;
    bool html;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t", false, R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), false, R"("\u0001\u001f\u0008\u000c")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xB9 \xF0\x9F\x98\x80", false, "\"caf\xC3\xA9 \xE2\x82\xB9 \xF0\x9F\x98\x80\""},
      {"bad\xFF", false, R"("bad\ufffd")"},
      {"\xC3", false, R"("\ufffd")"},
      {"\xC0\xAF", false, R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.input, c.html), c.expected) << c.input;
}

// Long plain runs are checked a word at a time: a byte that needs escaping must be found wherever it
// stands in the word, and a character split across words must stay whole.
TEST(JsonWriterTest, EscapesAreFoundAtEveryPositionOfALongText) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f",         "\x7f",
                                  "<",  "&",  ">",  "\xC3\xA9",           "\xE2\x80\xA8", "\xFF"};
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const bool html : {false, true}) {
    for (const std::string& special : specials) {
      const std::string escaped = Quoted(special, html);
      // The bound is inclusive, so the special text is also tried after the last plain character.
      for (size_t at = 0; at <= plain.size(); ++at) {
        const std::string text = plain.substr(0, at) + special + plain.substr(at);
        // The escaped form carries its own quotes; taking size - 2 characters from index 1 drops
        // them before it is set into the longer text.
        const std::string expected =
            "\"" + plain.substr(0, at) + escaped.substr(1, escaped.size() - 2) + plain.substr(at) + "\"";
        EXPECT_EQ(Quoted(text, html), expected) << "at " << at << " html " << html;
      }
    }
  }
}

TEST(JsonWriterTest, FloatsAreShortestAndPlainInTheMiddleRange) {
  struct Case {
    double value;
    const char* expected;
  };
  // Plain notation holds from 1e-6 up to below 1e21; outside that range an exponent is written,
  // with a sign when positive and without padding zeros, as in 1e+21 and 1e-7.
  const Case cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {0.0, "0"},
      {123456.789, "123456.789"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJsonNumber(c.value).value_or("?"), c.expected) << c.value;
  // JSON has no form for NaN or infinity, so no text is returned.
  EXPECT_FALSE(FormatJsonNumber(std::nan("")).has_value());
  EXPECT_FALSE(FormatJsonNumber(std::numeric_limits<double>::infinity()).has_value());
}

TEST(JsonWriterTest, CompactAndIndentedFormsWithOmitRules) {
  for (const bool indent : {false, true}) {
    JsonWriter json(JsonStyle{.indent = indent});
    json.BeginObject()
        .Member("name", "x")
        .Member("absent", std::optional<std::string>())
        .MemberOmitEmpty("skipped", "")
        .MemberOmitZero("zero", 0)
        .Key("list")
        .BeginArray()
        .Int(1)
        .Bool(false)
        .EndArray()
        .Key("empty")
        .BeginObject()
        .EndObject()
        .EndObject();
    // An empty optional is written as null, whereas the two omit calls leave out the key as well.
    // An empty object stays {} on one line even when indented.
    const std::string expected =
        indent ? "{\n  \"name\": \"x\",\n  \"absent\": null,\n  \"list\": [\n    1,\n    false\n"
                 "  ],\n  \"empty\": {}\n}"
               : R"({"name":"x","absent":null,"list":[1,false],"empty":{}})";
    EXPECT_EQ(json.text(), expected);
  }
}

TEST(JsonWriterTest, NonFiniteNumberFailsTheDocument) {
  JsonWriter json;
  // The chain goes on past the bad number, so the caller learns of it from Finish.
  json.BeginObject().Member("amount", std::nan("")).EndObject();
  const auto finished = std::move(json).Finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace brenvault
