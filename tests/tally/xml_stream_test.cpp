#include "tally/xml_stream.h"

#include <gtest/gtest.h>

#include "tally/decoders.h"

namespace brenvault::tally {
namespace {

TEST(XmlStreamTest, StrictXmlOneZero) {
  struct Case {
    const char* document;
    bool ok;
  };
  const Case cases[] = {
      {"<ENVELOPE><BODY><DATA><COLLECTION><COMPANY NAME=\"A&amp;B "
       "&#x263A;\"/></COLLECTION></DATA></BODY></ENVELOPE>",
       true},
      {"<ENVELOPE>&unknown;</ENVELOPE>", false},
      {"<!DOCTYPE x [<!ENTITY e \"boom\">]><ENVELOPE>&e;</ENVELOPE>", false},
      {"<!DOCTYPE x SYSTEM \"http://127.0.0.1:1/x.dtd\"><ENVELOPE/>", false},
      {"<ENVELOPE><A></B></ENVELOPE>", false},
      {"<ENVELOPE>", false},
      {"", false},
      {"Internal Server Error", false},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><ENVELOPE><UDF:X "
       "xmlns:UDF=\"TallyUDF\">1</UDF:X></ENVELOPE>",
       true},
      {"<ENVELOPE><UDF:X>undeclared prefix</UDF:X></ENVELOPE>", true},
  };
  for (const Case& c : cases) {
    CompaniesDecoder decoder;
    EXPECT_EQ(DecodeXml(c.document, decoder).ok(), c.ok) << c.document;
  }
}

TEST(XmlStreamTest, DoctypeIsRefusedWithAClearError) {
  CompaniesDecoder decoder;
  const Status decoded = DecodeXml("<!DOCTYPE x [<!ENTITY e \"boom\">]><ENVELOPE>&e;</ENVELOPE>", decoder);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().Text(), "DOCTYPE is not allowed in a Tally answer");
}

TEST(XmlStreamTest, EntitiesInAttributesAndTextDecode) {
  CompaniesDecoder decoder;
  ASSERT_TRUE(
      DecodeXml("<E><BODY><DATA><COLLECTION><COMPANY NAME=\"A&amp;B &lt;C&gt; &#34;D&#34;\"/>"
                "<COMPANY><NAME>X &amp; <![CDATA[<Y>]]></NAME></COMPANY></COLLECTION></DATA></BODY></E>",
                decoder)
          .ok());
  const auto companies = decoder.Finish();
  ASSERT_EQ(companies.size(), 2u);
  EXPECT_EQ(companies[0].name, "A&B <C> \"D\"");
  EXPECT_EQ(companies[1].name, "X & <Y>");
}

TEST(XmlStreamTest, FeedingInChunksEqualsWholeDocument) {
  const std::string document =
      "<E><BODY><DATA><COLLECTION><COMPANY NAME=\"caf\xC3\xA9 &amp; "
      "co\"><ISAGGREGATE>Yes</ISAGGREGATE></COMPANY>"
      "<COMPANY><NAME>Second</NAME></COMPANY></COLLECTION></DATA></BODY></E>";
  for (size_t split = 0; split <= document.size(); ++split) {
    CompaniesDecoder decoder;
    XmlStreamParser parser(decoder);
    ASSERT_TRUE(parser.Feed(std::string_view(document).substr(0, split)).ok());
    ASSERT_TRUE(parser.Feed(std::string_view(document).substr(split)).ok());
    ASSERT_TRUE(parser.Finish().ok()) << split;
    const auto companies = decoder.Finish();
    ASSERT_EQ(companies.size(), 2u) << split;
    EXPECT_EQ(companies[0].name, "caf\xC3\xA9 & co");
    EXPECT_TRUE(companies[0].is_aggregate);
  }
}

}  // namespace
}  // namespace brenvault::tally
