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

TEST(XmlStreamTest, TheAnswerIsUtf8WhateverItsDeclarationNames) {
  for (const char* encoding : {"UTF-8", "ISO-8859-1", "windows-1252", "UTF-16"}) {
    const std::string document = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                                 "\"?><E><BODY><DATA><COLLECTION><COMPANY NAME=\"Caf\xC3\xA9\">"
                                 "<ISAGGREGATE>No</ISAGGREGATE></COMPANY></COLLECTION></DATA></BODY></E>";
    CompaniesDecoder decoder;
    const Status decoded = DecodeXml(document, decoder);
    ASSERT_TRUE(decoded.ok()) << encoding << ": " << decoded.error().Text();
    const auto companies = decoder.Finish();
    ASSERT_EQ(companies.size(), 1u) << encoding;
    EXPECT_EQ(companies[0].name, "Caf\xC3\xA9") << encoding;
  }
}

TEST(XmlStreamTest, OnlyXmlOneZeroIsAccepted) {
  for (const char* version : {"1.1", "2.0"}) {
    CompaniesDecoder decoder;
    const Status decoded = DecodeXml(std::string("<?xml version=\"") + version + "\"?><ENVELOPE/>", decoder);
    ASSERT_FALSE(decoded.ok()) << version;
    // libxml2 refuses 2.0 itself ("Unsupported version '2.0'"); 1.1 it would read.
    EXPECT_NE(decoded.error().Text().find(std::string("ersion") + (version[0] == '1' ? " 1.1" : " '2.0'")),
              std::string::npos)
        << decoded.error().Text();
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
