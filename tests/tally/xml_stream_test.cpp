/*
 * Checks the streaming XML parser through the decoders it feeds: which documents it accepts, how
 * names and text come out, and that chunk borders have no effect. DecodeXml takes a whole document
 * in one call, while XmlStreamParser is fed pieces and then finished before the decoder's results
 * are read. The last test compares two ways of capturing the same records, flat and as element
 * trees, and bounds how many elements the parser holds.
 */
#include "tally/xml_stream.h"

#include <gtest/gtest.h>

#include "support/flat_record_capture.h"
#include "tally/decoders.h"

namespace brenvault::tally {
namespace {

TEST(XmlStreamTest, StrictXmlOneZero) {
  struct Case {
    const char* document;
    bool ok;
  };
  // Only acceptance is compared here, not what was decoded. Plain text, an empty body and an
  // unclosed root must fail, so an error page or a truncated answer is not taken for an empty
  // list. A prefix that was never declared is accepted, although strict namespace handling would
  // object to it.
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
  // The bytes stay UTF-8 while the declaration varies. If ISO-8859-1 were believed, C3 A9 would be
  // read as two characters and the name would end in "Ã©" instead of "é".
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
  // The exact text shows that the DOCTYPE itself was refused, not merely the entity used after it.
  EXPECT_EQ(decoded.error().Text(), "DOCTYPE is not allowed in a Tally answer");
}

TEST(XmlStreamTest, EntitiesInAttributesAndTextDecode) {
  CompaniesDecoder decoder;
  // A company's name may come from the NAME attribute or from a NAME child. In the child, plain
  // text, an entity and a CDATA section arrive as one string.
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
  // The cut passes through every position, including inside a tag, inside "&amp;" and between the
  // two bytes of "é". At both ends one piece is empty, which must neither fail nor end the
  // document.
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

// Records read flat must hold exactly the texts their element trees give, whatever surrounds, repeats
// or nests inside the fields and rows, and wherever the answer is cut into chunks.
TEST(XmlStreamTest, RecordsReadFlatEqualTheirTrees) {
  // AMOUNT is both a record field and a ROW.LIST column, and NAME occurs in both row lists, so a
  // reader that matches on the tag alone would mix them up.
  const FlatRecordShape shape{{"GUID", "AMOUNT", "NARRATION"},
                              {{"ROW.LIST", {"AMOUNT", "NAME"}}, {"OTHER.LIST", {"NAME"}}}};
  const char* const records[] = {
      "<R><GUID>g1</GUID><AMOUNT>5</AMOUNT><NARRATION>n</NARRATION></R>",
      "<R><GUID>first</GUID><GUID/></R>",                       // the last of a repeated field counts
      "<R><GUID>a</GUID><GUID>b</GUID><GUID>  c  </GUID></R>",  // texts are not trimmed here
      "<R><NARRATION> one <X>inner</X> two <GUID>deep</GUID>three</NARRATION></R>",
      "<R><NARRATION>\n  <X/>\n  </NARRATION><AMOUNT>  &amp; x &#65;<![CDATA[<y>]]></AMOUNT></R>",
      "<R><NARRATION>   </NARRATION><GUID>\n\t</GUID><AMOUNT>x<X/>\n  </AMOUNT></R>",
      "<R><ROW.LIST><NAME>A</NAME><AMOUNT>1</AMOUNT><NAME>B</NAME></ROW.LIST>"
      "<OTHER.LIST><NAME>O</NAME><AMOUNT>ignored</AMOUNT></OTHER.LIST>"
      "<ROW.LIST>text<AMOUNT>2<NAME>nested</NAME>!</AMOUNT></ROW.LIST><ROW.LIST/></R>",
      "<R><ROW.LIST><ROW.LIST><NAME>nested row</NAME></ROW.LIST></ROW.LIST>"
      "<X><ROW.LIST><NAME>row under another</NAME></ROW.LIST><GUID>not mine</GUID></X>"
      "<NARRATION><ROW.LIST><NAME>row in a field</NAME></ROW.LIST></NARRATION></R>",
      "<R A=\"1\"><GUID K=\"v\">g</GUID><NAME>root-level row field</NAME></R>",
      "<R>root text<OLD.LIST><GUID>old</GUID><AMOUNT>9</AMOUNT></OLD.LIST><GUID>new</GUID></R>",
      "<R/>",
  };
  std::string document = "<E><BODY><DATA><COLLECTION>";
  for (const char* record : records) document += record;
  // NOTR must not be captured: the count below equals the number of listed records, without this
  // one.
  document += "<NOTR><GUID>skipped</GUID></NOTR></COLLECTION></DATA></BODY></E>";

  testing::TreeRecordCapture trees("R", shape);
  ASSERT_TRUE(DecodeXml(document, trees).ok());
  ASSERT_EQ(trees.records.size(), std::size(records));
  // These three checks pin the tree capture itself, since it serves as the reference below. An
  // empty repeat clears the earlier GUID, and a field's text joins only its own pieces: " one ", "
  // two " and "three" without "inner" or "deep". The empty ROW.LIST still counts as the third row.
  EXPECT_EQ(trees.records[1].fields[0], "");
  EXPECT_EQ(trees.records[3].fields[2], " one  two three");
  EXPECT_EQ(trees.records[6].rows[0].size(), 3u);
  // The sizes run from the whole document in one piece down to single bytes. The last piece may be
  // shorter, because substr stops at the end.
  for (const size_t chunk : {document.size(), size_t{1}, size_t{7}, size_t{64}}) {
    testing::FlatRecordCapture flat("R", shape);
    XmlStreamParser parser(flat);
    for (size_t at = 0; at < document.size(); at += chunk) {
      ASSERT_TRUE(parser.Feed(std::string_view(document).substr(at, chunk)).ok());
    }
    ASSERT_TRUE(parser.Finish().ok());
    ASSERT_EQ(flat.records.size(), trees.records.size()) << chunk;
    for (size_t i = 0; i < trees.records.size(); ++i) {
      EXPECT_EQ(flat.records[i], trees.records[i]) << "record " << i << ", chunks of " << chunk;
    }
    // The seventh record alone has twelve elements, so a parser that built its whole tree would go
    // past this bound.
    EXPECT_LE(parser.PeakElementsHeld(), 3u);
  }
}

}  // namespace
}  // namespace brenvault::tally
