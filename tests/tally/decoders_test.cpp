/*
 * Feeds XML answers, from fixture files or written inline, through DecodeXml into the streaming
 * decoders and compares what Finish() returns with expected values or exact JSON. A test that
 * expects success goes through Decode, which hands the decoder back so Finish() can be chained,
 * while a test that expects an error calls DecodeXml itself and reads the error's text. The
 * decoders hold state from one document, so each document gets a decoder of its own. Two results
 * need a further step after Finish(): the company probe is selected by name, and stock items are
 * merged with the godown snapshots. A few tests look at the request builders instead and search
 * the produced XML for the filter and aggregate parts.
 */
#include "tally/decoders.h"

#include <gtest/gtest.h>

#include "support/capturing_sink.h"
#include "support/temp_dir.h"
#include "tally/client.h"

namespace brenvault::tally {
namespace {

// The fixtures folder comes in as a macro set by the build, so a test does not depend on the
// folder it is started from.
std::string Fixture(const std::string& name) {
  return testing::ReadFileOrEmpty(std::string(BRENVAULT_FIXTURES_DIR) + "/tally/" + name);
}

// Returns the very decoder it was given, so a test can write Decode(d, xml).Finish(). The
// parameter is a plain reference and a temporary does not bind to it, so the caller's decoder
// outlives the call. The check is an EXPECT: a failed decode is reported with its text and the
// test still goes on to Finish().
template <typename Decoder>
Decoder& Decode(Decoder& decoder, const std::string& document) {
  const Status decoded = DecodeXml(document, decoder);
  EXPECT_TRUE(decoded.ok()) << decoded.error().Text();
  return decoder;
}

// Wraps the rows in the ENVELOPE/BODY/DATA/COLLECTION path. Despite the parameter's name it also
// carries companies, day counts and stock items. The text goes in as it is, so a caller escapes
// special characters itself.
std::string VoucherDocument(const std::string& vouchers) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + vouchers + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

TEST(CompaniesDecoderTest, NamesFlagsAndSkips) {
  CompaniesDecoder decoder;
  const auto companies = Decode(decoder, Fixture("companies.xml")).Finish();
  // An ASSERT, because the lines below index the vector and would read past its end if it were
  // shorter.
  ASSERT_EQ(companies.size(), 3u);
  EXPECT_EQ(ToJson(companies[0]), R"({"name":"Acme Traders"})");
  EXPECT_EQ(ToJson(companies[1]), R"({"name":"Beta Ltd","isAggregate":true})");
  EXPECT_EQ(ToJson(companies[2]), R"({"name":"Gamma & Sons"})");
}

// The probe's answer must name the company and give both counters as whole numbers of at least 0;
// anything else is an error, which the sync answers with a whole read.
TEST(CompanyChangeProbeTest, ReadsOnlyWellFormedCounters) {
  // Puts another company with both counters at 9 ahead of the tested one. A probe that took the
  // first company would come out as "9/9/", and with an empty inner text only "Other" is listed,
  // which gives the "not open" error.
  const auto answer = [](const std::string& inner) {
    return VoucherDocument("<COMPANY NAME=\"Other\"><ALTVCHID>9</ALTVCHID><ALTMSTID>9</ALTMSTID></COMPANY>" +
                           inner);
  };
  struct Case {
    std::string inner;
    const char* expected;  // the probe as "vch/mst/from", or the error
  };
  // The first row shows trimming and the date's new form: " 1200 " becomes 1200 and 20200401
  // becomes 2020-04-01. The second has an empty NAME attribute, so the NAME child decides, and
  // shows that 0 is a valid counter and a missing BOOKSFROM an empty string. One absent counter
  // reads as 0, but with both empty the answer is an error, since 0/0 would look like a company
  // without changes.
  const Case cases[] = {
      {"<COMPANY NAME=\"Acme\"><ALTVCHID> 1200 </ALTVCHID><ALTMSTID>80</ALTMSTID>"
       "<BOOKSFROM>20200401</BOOKSFROM></COMPANY>",
       "1200/80/2020-04-01"},
      {"<COMPANY NAME=\"\"><NAME>Acme</NAME><ALTVCHID>5</ALTVCHID><ALTMSTID>0</ALTMSTID></COMPANY>", "5/0/"},
      // A company without vouchers leaves ALTVCHID out; an older Tally knows neither counter.
      {"<COMPANY NAME=\"Acme\"><ALTMSTID>80</ALTMSTID></COMPANY>", "0/80/"},
      {"<COMPANY NAME=\"Acme\"><ALTVCHID></ALTVCHID><ALTMSTID></ALTMSTID></COMPANY>",
       "Tally reports neither ALTVCHID nor ALTMSTID for the company (an older Tally)"},
      {"<COMPANY NAME=\"Acme\"><ALTVCHID>-3</ALTVCHID><ALTMSTID>80</ALTMSTID></COMPANY>",
       "negative ALTVCHID \"-3\""},
      {"<COMPANY NAME=\"Acme\"><ALTVCHID>12</ALTVCHID><ALTMSTID>eighty</ALTMSTID></COMPANY>",
       "unreadable ALTMSTID \"eighty\""},
      {"",
       "the company \"Acme\" is not open in Tally (Tally's answer does not list it among its open "
       "companies)"},
  };
  for (const Case& c : cases) {
    CompanyChangeProbeDecoder decoder;
    // The decoder gathers the listed companies and the choice by name comes after Finish(), so the
    // position of "Acme" in the answer does not matter.
    auto probe = SelectCompanyChangeProbe(Decode(decoder, answer(c.inner)).Finish(), "Acme");
    const std::string got = probe ? std::to_string(probe->alt_vch_id) + "/" +
                                        std::to_string(probe->alt_mst_id) + "/" + probe->books_from
                                  : probe.error().Text();
    EXPECT_EQ(got, c.expected) << c.inner;
  }
}

TEST(CompanyChangeProbeTest, RequestsCarryTheirFilterFormulas) {
  // The ampersand shows that the company name is escaped on its way into the request; unescaped it
  // would break the XML.
  const std::string probe = BuildCompanyChangeProbeRequest("A & B");
  EXPECT_NE(probe.find("<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"), std::string::npos);
  // A filter works by name: the FILTERS entry and the NAME of the formula checked next must be the
  // same word. The formula compares with ##SVCURRENTCOMPANY, so the company name itself stands in
  // the static variable and not in the formula.
  EXPECT_NE(
      probe.find(
          "<FETCH>NAME, ALTVCHID, ALTMSTID, BOOKSFROM</FETCH>\n<FILTERS>BrenvaultProbedCompany</FILTERS>"),
      std::string::npos)
      << probe;
  EXPECT_NE(
      probe.find(
          "<SYSTEM TYPE=\"Formulae\" NAME=\"BrenvaultProbedCompany\">$Name = ##SVCURRENTCOMPANY</SYSTEM>"),
      std::string::npos);
  // The window leaves its lower end out and takes its upper end in: {100, 250} asks for 101 to
  // 250. Windows placed end to end therefore neither overlap nor leave a gap. Inside the request
  // the comparison signs appear as &gt; and &lt;.
  const std::string vouchers =
      *BuildGetVouchersRequest("Acme", "20000101", "20261217", AlterIDFilter{100, 250});
  EXPECT_NE(vouchers.find("<SYSTEM TYPE=\"Formulae\" NAME=\"BrenvaultAlterIDWindow\">$AlterID &gt; 100 AND "
                          "$AlterID &lt;= 250</SYSTEM>"),
            std::string::npos)
      << vouchers;
  // The bare formula is not escaped yet, unlike the one inside a request, and without an upper end
  // it has no second condition.
  EXPECT_EQ(AlterIDFormula(AlterIDFilter{7, std::nullopt}), "$AlterID > 7");
  EXPECT_EQ(BuildLedgerExportRequest("Acme").find("FILTERS"), std::string::npos) << "unfiltered as before";
  EXPECT_NE(BuildLedgerExportRequest("Acme", AlterIDFilter{3, std::nullopt})
                .find("<TYPE>Ledger</TYPE>\n<FILTERS>BrenvaultAlterIDWindow</FILTERS>"),
            std::string::npos);
}

// An aggregate collection's rows carry no fixed element name; any row that does not read makes the
// whole answer an error, so windows are never planned from half the counts.
TEST(VoucherDayCountsTest, RowsOfAnyNameWithADateAndACount) {
  struct Case {
    const char* rows;
    const char* expected;  // "date=count;..." or the error
  };
  // The first case mixes two row names, two date forms and two number forms: " 12" reads as 12 and
  // "3.00" as 3, while 2.5 is refused because a count must be whole. A missing count is an error
  // too and does not turn into 0. No rows at all is a valid, empty answer.
  const Case cases[] = {
      {"<OBJECT><DATE>20240401</DATE><VOUCHERCOUNT> 12</VOUCHERCOUNT></OBJECT>"
       "<VOUCHER><DATE>2-Apr-24</DATE><VOUCHERCOUNT>3.00</VOUCHERCOUNT></VOUCHER>",
       "2024-04-01=12;2024-04-02=3;"},
      {"", ""},
      {"<OBJECT><DATE>someday</DATE><VOUCHERCOUNT>1</VOUCHERCOUNT></OBJECT>", "unreadable DATE \"someday\""},
      {"<OBJECT><DATE>20240401</DATE><VOUCHERCOUNT>2.5</VOUCHERCOUNT></OBJECT>",
       "unreadable VOUCHERCOUNT \"2.5\" for 2024-04-01"},
      {"<OBJECT><DATE>20240401</DATE></OBJECT>", "unreadable VOUCHERCOUNT \"\" for 2024-04-01"},
  };
  for (const Case& c : cases) {
    VoucherDayCountsDecoder decoder;
    // Calls DecodeXml directly, since half of these cases expect it to fail and Decode would
    // report that as a test failure.
    const Status decoded = DecodeXml(VoucherDocument(c.rows), decoder);
    std::string got;
    for (const VoucherDayCount& row : decoder.Finish())
      got += row.date + "=" + std::to_string(row.count) + ";";
    // Replaces whatever rows were gathered before the bad one, so a failed case compares nothing
    // but its error text.
    if (!decoded) got = decoded.error().Text();
    EXPECT_EQ(got, c.expected) << c.rows;
  }
  // Dates go in as yyyymmdd and leave in the day-month-year form: 20240401 becomes 01-Apr-2024.
  const std::string request = *BuildVoucherDayCountsRequest("Acme", "20240401", "20250331");
  EXPECT_NE(request.find("<SVFROMDATE TYPE=\"Date\">01-Apr-2024</SVFROMDATE>"), std::string::npos) << request;
  EXPECT_NE(request.find("<BY>Date : $Date</BY>\n<AGGRCOMPUTE>VoucherCount : Sum : $$Number:1</AGGRCOMPUTE>"),
            std::string::npos);
}

TEST(GroupsDecoderTest, ParentsCategoriesAndPlaces) {
  GroupsDecoder decoder;
  const auto groups = Decode(decoder, Fixture("groups.xml")).Finish();
  ASSERT_EQ(groups.size(), 5u);
  // A group with a parent is not primary, even where the parent bears the group's own name as
  // here. The next three have an empty parent and are primary.
  EXPECT_EQ(
      ToJson(groups[0]),
      R"({"name":"Capital Account","parent":"Capital Account","isPrimary":false,"category":"liability"})");
  EXPECT_EQ(ToJson(groups[1]),
            R"({"name":"Sales Accounts","parent":"","isPrimary":true,"category":"income"})");
  EXPECT_EQ(ToJson(groups[2]),
            R"({"name":"Sundry Debtors","parent":"","isPrimary":true,"category":"asset"})");
  EXPECT_EQ(ToJson(groups[3]),
            R"({"name":"Indirect Expenses","parent":"","isPrimary":true,"category":"expense"})");
  EXPECT_EQ(groups[4].name, "Loans");

  // Without the usual envelope, groups directly under the root are read. "Nested" sits one level
  // deeper inside another element and is passed over, so one group comes back.
  GroupsDecoder root_only;
  const auto from_root =
      Decode(root_only, "<R><GROUP NAME=\"Top\"/><X><GROUP NAME=\"Nested\"/></X></R>").Finish();
  ASSERT_EQ(from_root.size(), 1u);
  EXPECT_EQ(from_root[0].name, "Top");
}

TEST(LedgersDecoderTest, CreditTermsBalancesAndGUIDFallback) {
  auto sink = std::make_shared<testing::CapturingSink>();
  const Logger logger = testing::CapturingLogger(sink);
  // The decoder is given the logger's address, so the logger is declared first and outlives it.
  LedgersDecoder decoder(&logger);
  const auto ledgers = Decode(decoder, Fixture("ledgers.xml")).Finish();
  ASSERT_EQ(ledgers.size(), 4u);
  // Amounts keep their sign, and this ledger carries both a credit limit and credit days.
  EXPECT_EQ(
      ToJson(ledgers[0]),
      R"({"tallyGuid":"guid-debtor","alterId":41,"name":"Acme Retail","parent":"Sundry Debtors",)"
      R"("openingBalance":-1500,"closingBalance":-2250.5,"address":"12 Market Road","phone":"98450 00000",)"
      R"("email":"accounts@acme.example","gstin":"29ABCDE1234F1Z5","creditLimit":50000,"creditDays":45})");
  // A bank ledger with a limit but no credit days writes creditDays as null, whereas absent texts
  // such as address and phone are left out of the JSON altogether.
  EXPECT_EQ(ToJson(ledgers[1]),
            R"({"tallyGuid":"guid-bank","alterId":42,"name":"State Bank OD","parent":"Bank OD A/c",)"
            R"("openingBalance":10000,"closingBalance":0,"creditLimit":200000,"creditDays":null})");
  // This ledger has no GUID, so its name takes the GUID's place and one warning is logged, which
  // the count at the end of the test checks.
  EXPECT_EQ(ledgers[2].tally_guid, "Sales");
  EXPECT_EQ(ledgers[2].alter_id, 0);
  EXPECT_EQ(ledgers[2].credit_limit, std::nullopt);
  EXPECT_EQ(ledgers[3].credit_limit, std::nullopt);  // "sundry debtors" in another letter case
  EXPECT_EQ(sink->Count("Ledger has no GUID, using Name as fallback"), 1u);
}

TEST(LedgersDecoderTest, OdLimitFallsBackToCreditLimit) {
  LedgersDecoder decoder;
  // An ODLIMIT that is there but empty counts as not given, so the limit of 5000 comes from
  // CREDITLIMIT. Reading the empty element as 0 would hide the real limit.
  const auto ledgers = Decode(decoder,
                              "<R><LEDGER><GUID>g</GUID><PARENT>Bank OCC A/c</PARENT><ODLIMIT></ODLIMIT>"
                              "<CREDITLIMIT>5000</CREDITLIMIT></LEDGER></R>")
                           .Finish();
  ASSERT_EQ(ledgers.size(), 1u);
  EXPECT_EQ(ledgers[0].credit_limit, 5000);
}

TEST(LedgerScanDecoderTest, Availability) {
  struct Case {
    const char* document;
    size_t rows;
    bool available;
  };
  // Two results are judged apart. The scan is available once one ledger has a readable ALTERID,
  // while a row also needs a GUID or a name. So an ALTERID of 5 without either gives 0 rows but an
  // available scan, and ALTERIDs that are empty or "x" give neither. An answer without ledgers
  // counts as not available, unlike an empty voucher scan.
  const Case cases[] = {
      {"<R/>", 0, false},
      {"<R><LEDGER><GUID>a</GUID><ALTERID></ALTERID></LEDGER><LEDGER><NAME>b</NAME><ALTERID>x</ALTERID></"
       "LEDGER></R>",
       0, false},
      {"<R><LEDGER><GUID>a</GUID><ALTERID>5</ALTERID></LEDGER><LEDGER><GUID>b</GUID><ALTERID/></LEDGER></R>",
       1, true},
      {"<R><LEDGER><ALTERID>5</ALTERID></LEDGER></R>", 0, true},
      {"<E><BODY><DATA><COLLECTION><LEDGER><NAME>ByName</NAME><ALTERID>3</ALTERID></LEDGER></COLLECTION></"
       "DATA>"
       "</BODY></E>",
       1, true},
  };
  for (const Case& c : cases) {
    LedgerScanDecoder decoder;
    const LedgerScan scan = Decode(decoder, c.document).Finish();
    EXPECT_EQ(scan.rows.size(), c.rows) << c.document;
    EXPECT_EQ(scan.available, c.available) << c.document;
  }
  LedgerScanDecoder decoder;
  // Decodes the last case once more to look at the row itself: a ledger without a GUID puts its
  // name in tallyGuid.
  const LedgerScan scan =
      Decode(decoder,
             "<E><BODY><DATA><COLLECTION><LEDGER><NAME>ByName</NAME><ALTERID>3</ALTERID></LEDGER>"
             "</COLLECTION></DATA></BODY></E>")
          .Finish();
  EXPECT_EQ(ToJson(scan.rows[0]), R"({"tallyGuid":"ByName","alterId":3,"name":"ByName"})");
}

TEST(VouchersDecoderTest, LegsStockLinesAndSkips) {
  VouchersDecoder decoder;
  const auto vouchers = Decode(decoder, Fixture("vouchers.xml")).Finish();
  ASSERT_EQ(vouchers.size(), 2u);
  // Debits arrive as negative amounts. The customer's 1180 on the debit side equals the credits of
  // 1000 and 180, so the voucher balances. The stock line follows the legs with sortOrder 3 and
  // amount 4 x 250 = 1000, but its debit and credit are 0; otherwise the sale would be counted
  // twice.
  EXPECT_EQ(
      ToJson(vouchers[0]),
      R"({"tallyGuid":"guid-v1","alterId":101,"masterId":"7","voucherNumber":"S/001","voucherType":"Sales",)"
      R"("date":"2024-04-15","partyName":"Customer","amount":-1180,"narration":"Sold & delivered",)"
      R"("referenceNumber":"PO-9","referenceDate":"2024-04-10","billToName":"Customer Pvt Ltd","entries":[)"
      R"({"ledgerName":"Customer","debit":1180,"credit":0,"amount":1180,"sortOrder":0},)"
      R"({"ledgerName":"Sales","debit":0,"credit":1000,"amount":1000,"sortOrder":1},)"
      R"({"ledgerName":"Output GST","debit":0,"credit":180,"amount":180,"sortOrder":2},)"
      R"({"debit":0,"credit":0,"itemName":"Widget","quantity":4,"rate":250,"amount":1000,"sortOrder":3}]})");
  ASSERT_EQ(vouchers[1].entries.size(), 2u);  // legs of 0.006 count
  EXPECT_EQ(vouchers[1].date, "2024-04-01");
}

TEST(VouchersDecoderTest, WhatAVoucherHoldsIsBoundedByWhatIsRead) {
  // The first leg holds a nested bill allocation with an AMOUNT of -99. If that were taken for the
  // leg's own amount, the legs would be -99 against 10 and the voucher would fail as unbalanced.
  const std::string fields =
      "<GUID>g1</GUID><ALTERID>5</ALTERID><DATE>20240415</DATE><VOUCHERTYPENAME>Journal</VOUCHERTYPENAME>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME><AMOUNT>-10</AMOUNT>"
      "<BILLALLOCATIONS.LIST><AMOUNT>-99</AMOUNT></BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>B</LEDGERNAME><AMOUNT>10</AMOUNT></ALLLEDGERENTRIES.LIST>";
  // Builds 200,000 empty elements that the decoder has no use for, with seven names in turn. They
  // are put in twice, directly in the voucher and inside a list that is not read, so 400,000
  // elements surround the same fields.
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += "<UDF:X" + std::to_string(i % 7) + "/>";
  const std::string plain = VoucherDocument("<VOUCHER>" + fields + "</VOUCHER>");
  const std::string noisy = VoucherDocument("<VOUCHER>" + noise + fields + "<OLDAUDITENTRIES.LIST>" + noise +
                                            "</OLDAUDITENTRIES.LIST></VOUCHER>");

  VouchersDecoder expected;
  ASSERT_TRUE(DecodeXml(plain, expected).ok());
  VouchersDecoder full;
  size_t peak = 0;
  // The third argument receives the peak of the decode. A bound of 20 against 400,000 extra
  // elements shows that it does not grow with what is skipped.
  ASSERT_TRUE(DecodeXml(noisy, full, &peak).ok());
  const auto vouchers = full.Finish();
  ASSERT_EQ(vouchers.size(), 1u);
  // The noise must not change the result either, so the plain document's voucher serves as the
  // expected value.
  EXPECT_EQ(ToJson(vouchers[0]), ToJson(expected.Finish().at(0)));
  EXPECT_LE(peak, 20u);

  VoucherScanDecoder scan;
  ASSERT_TRUE(DecodeXml(noisy, scan, &peak).ok());
  EXPECT_EQ(scan.Finish().rows.at(0).alter_id, 5);
  EXPECT_LE(peak, 10u);
}

TEST(VouchersDecoderTest, OneBadVoucherFailsTheWholeBatch) {
  // A valid voucher stands ahead of the bad one in each document, which shows that an error in a
  // later voucher fails the call even though an earlier one was read well.
  const std::string good =
      "<VOUCHER><GUID>ok</GUID><VOUCHERNUMBER>1</VOUCHERNUMBER><VOUCHERTYPENAME>Journal</VOUCHERTYPENAME>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME><AMOUNT>-10</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>B</LEDGERNAME><AMOUNT>10</AMOUNT></ALLLEDGERENTRIES.LIST></"
      "VOUCHER>";
  struct Case {
    std::string voucher;
    std::string error;
  };
  // The messages name the voucher by its trimmed number, " J/9 " giving "J/9", and by its GUID in
  // brackets once it has one. In the third case the single leg of 1 is unbalanced as well, yet the
  // stock line without an item name is what gets reported. A voucher with stock lines alone has no
  // legs to balance and fails for that.
  const std::vector<Case> cases = {
      {"<VOUCHER><VOUCHERNUMBER> J/9 </VOUCHERNUMBER></VOUCHER>", R"(voucher "J/9" is missing GUID)"},
      {"<VOUCHER><GUID>g</GUID><VOUCHERNUMBER>2</VOUCHERNUMBER><LEDGERENTRIES.LIST><AMOUNT>-5</AMOUNT>"
       "</LEDGERENTRIES.LIST></VOUCHER>",
       R"(voucher "2" (g): ledger entry missing ledger name)"},
      {"<VOUCHER><GUID>g</GUID><VOUCHERNUMBER>3</VOUCHERNUMBER><INVENTORYENTRIES.LIST><ACTUALQTY>2</"
       "ACTUALQTY>"
       "</INVENTORYENTRIES.LIST><LEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME><AMOUNT>1</AMOUNT>"
       "</LEDGERENTRIES.LIST></VOUCHER>",
       R"(voucher "3" (g): inventory entry missing stock item name)"},
      {"<VOUCHER><GUID>g</GUID><VOUCHERNUMBER>4</VOUCHERNUMBER><INVENTORYENTRIES.LIST><STOCKITEMNAME>W"
       "</STOCKITEMNAME><ACTUALQTY>2</ACTUALQTY></INVENTORYENTRIES.LIST></VOUCHER>",
       R"(voucher "4" (g): voucher has no trustworthy ledger legs)"},
      {"<VOUCHER><GUID>g</GUID><VOUCHERNUMBER>5</VOUCHERNUMBER><LEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME>"
       "<AMOUNT>-10.02</AMOUNT></LEDGERENTRIES.LIST><LEDGERENTRIES.LIST><LEDGERNAME>B</"
       "LEDGERNAME><AMOUNT>10</AMOUNT>"
       "</LEDGERENTRIES.LIST></VOUCHER>",
       R"(voucher "5" (g): voucher ledger legs are unbalanced (debit=10.02 credit=10.00))"},
  };
  for (const Case& c : cases) {
    VouchersDecoder decoder;
    const Status decoded = DecodeXml(VoucherDocument(good + c.voucher), decoder);
    ASSERT_FALSE(decoded.ok()) << c.voucher;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }

  VouchersDecoder tolerant;
  // Legs of 10.005 and 10 differ by 0.005 and are accepted, while the 0.02 between 10.02 and 10.00
  // above is not. Of the two vouchers only "u" is returned: "t" is a sales order, a non-accounting
  // type. Its type comes after the legs, so the decision to drop it cannot be made from the first
  // fields.
  const std::string within =
      "<VOUCHER><GUID>t</GUID><LEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME><AMOUNT>-10.005</AMOUNT>"
      "</LEDGERENTRIES.LIST><LEDGERENTRIES.LIST><LEDGERNAME>B</LEDGERNAME><AMOUNT>10</AMOUNT></"
      "LEDGERENTRIES.LIST>"
      "<VOUCHERTYPENAME>SALES ORDER</VOUCHERTYPENAME></VOUCHER>"
      "<VOUCHER><GUID>u</GUID><LEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME><AMOUNT>-10.005</AMOUNT>"
      "</LEDGERENTRIES.LIST><LEDGERENTRIES.LIST><LEDGERNAME>B</LEDGERNAME><AMOUNT>10</AMOUNT></"
      "LEDGERENTRIES.LIST>"
      "</VOUCHER>";
  EXPECT_EQ(Decode(tolerant, VoucherDocument(within)).Finish().size(), 1u);
}

TEST(VouchersDecoderTest, StockQuantities) {
  // The actual quantity is used unless it is 0, in which case the billed one is: 0 and 5 give 5. A
  // negative actual quantity is a real value and stays, so -2 and 5 give -2. The unit behind the
  // number is ignored.
  const std::pair<const char*, double> cases[] = {
      {"<ACTUALQTY>0 Nos</ACTUALQTY><BILLEDQTY>5 Nos</BILLEDQTY>", 5},
      {"<ACTUALQTY>-2 Nos</ACTUALQTY><BILLEDQTY>5</BILLEDQTY>", -2}};
  for (const auto& [quantities, expected] : cases) {
    VouchersDecoder decoder;
    const auto vouchers =
        Decode(decoder,
               VoucherDocument(std::string("<VOUCHER><GUID>g</GUID><LEDGERENTRIES.LIST><LEDGERNAME>A"
                                           "</LEDGERNAME><AMOUNT>-1</AMOUNT></LEDGERENTRIES.LIST>"
                                           "<LEDGERENTRIES.LIST><LEDGERNAME>B</LEDGERNAME><AMOUNT>1</AMOUNT>"
                                           "</LEDGERENTRIES.LIST><INVENTORYENTRIES.LIST><STOCKITEMNAME>W"
                                           "</STOCKITEMNAME>") +
                               quantities + "</INVENTORYENTRIES.LIST></VOUCHER>"))
            .Finish();
    ASSERT_EQ(vouchers.size(), 1u);
    // The stock line is the last entry because ledger legs come first in the list.
    EXPECT_EQ(vouchers[0].entries.back().quantity, expected) << quantities;
  }
}

TEST(VoucherScanDecoderTest, KeepsCancelledAndOrdersAndJudgesAvailability) {
  VoucherScanDecoder decoder;
  // Of three vouchers one row is left: the second has no GUID and the third an ALTERID that is not
  // a number. The first stays although it is a cancelled order, which the full voucher read would
  // leave out as an order. A lower-case "yes" is enough to mark it cancelled.
  const VoucherScan scan =
      Decode(decoder,
             VoucherDocument("<VOUCHER><GUID>a</GUID><ALTERID>7</ALTERID><VOUCHERTYPENAME>Sales "
                             "Order</VOUCHERTYPENAME><DATE>20240401</DATE>"
                             "<ISCANCELLED>yes</ISCANCELLED></VOUCHER><VOUCHER><ALTERID>8</ALTERID></VOUCHER>"
                             "<VOUCHER><GUID>c</GUID><ALTERID>n/a</ALTERID></VOUCHER>"))
          .Finish();
  ASSERT_EQ(scan.rows.size(), 1u);
  EXPECT_TRUE(scan.available);
  EXPECT_EQ(
      ToJson(scan.rows[0]),
      R"({"tallyGuid":"a","alterId":7,"date":"2024-04-01","voucherType":"Sales Order","isCancelled":true})");

  VoucherScanDecoder empty;
  // A period without vouchers is a complete answer and so available. The case below differs: a
  // voucher is there, but none has a readable ALTERID, so the scan cannot be relied on.
  EXPECT_TRUE(Decode(empty, VoucherDocument("")).Finish().available);
  VoucherScanDecoder unreadable;
  EXPECT_FALSE(
      Decode(unreadable, VoucherDocument("<VOUCHER><GUID>c</GUID><ALTERID/></VOUCHER>")).Finish().available);
}

TEST(VoucherTypesTest, NonAccountingTypesAreNormalised) {
  // Letter case is ignored, outer white space is cut, and each inner run of blanks, tabs or
  // newlines counts as one blank.
  for (const char* type :
       {"Sales  Order", "SALES ORDER", " stock\tjournal ", "Memorandum", "  Job   Work Out\tORDER \n"}) {
    EXPECT_TRUE(IsNonAccountingVoucherType(type)) << type;
  }
  // The whole name has to match. "Job Work Out Orders" is one letter too long and "Job Work Out
  // Orde" one too short, which catches a comparison of prefixes.
  for (const char* type :
       {"Sales", "Journal", "Sales Orders", "", "Job Work Out Orders", "Job Work Out Orde"})
    EXPECT_FALSE(IsNonAccountingVoucherType(type));
}

TEST(StockDecodersTest, ItemsGodownsAndSummary) {
  StockItemsDecoder items_decoder;
  const auto items = Decode(items_decoder, Fixture("stock_items.xml")).Finish();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(ToJson(items[0]),
            R"({"tallyId":"guid-widget","name":"Widget","category":"Hardware","unit":"Nos",)"
            R"("closingBalance":15,"closingValue":1500,"reorderLevel":10})");
  EXPECT_EQ(items[1].name, "Hindi Name");
  EXPECT_EQ(items[1].closing_balance, -4);
  EXPECT_EQ(items[1].closing_value, 12500);
  EXPECT_EQ(items[1].reorder_level, 25);
  EXPECT_EQ(items[2].reorder_level, std::nullopt);
  EXPECT_EQ(items[4].godown, "Main Location");
  EXPECT_EQ(items[5].godown, "Shop");
  EXPECT_EQ(items[5].closing_value, 0);

  // This set decides which items the summary may split by godown. Bolt and Paint are not in it, so
  // their figures stay on a single row.
  const auto names = KnownUnambiguousStockNames(items);
  EXPECT_TRUE(names.contains("Widget"));
  EXPECT_FALSE(names.contains("Bolt"));
  EXPECT_FALSE(names.contains("Paint"));

  // The order of the steps matters: the items give the names, the names go into the summary
  // decoder, and its snapshots are then laid over the same items.
  StockSummaryDecoder summary(names);
  const GodownSnapshots snapshots = Decode(summary, Fixture("stock_summary.xml")).Finish();
  const auto rows = ApplyGodownSnapshots(items, snapshots);
  // Six items become seven rows because Widget is split in two: its balance of 15 turns into 10 in
  // Main Location and 5 in Shop. The fields that do not depend on a godown, such as the reorder
  // level, are copied to the split row.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(ToJson(rows[0]),
            R"({"tallyId":"guid-widget","name":"Widget","category":"Hardware","unit":"Nos",)"
            R"("godown":"Main Location","closingBalance":10,"closingValue":1000,"reorderLevel":10})");
  EXPECT_EQ(rows[1].godown, "Shop");
  EXPECT_EQ(rows[1].closing_balance, 5);
  EXPECT_EQ(rows[3].godown, "");  // Bolt stays unsplit
}

TEST(StockDecodersTest, ItemsWithoutGUIDOrNameFail) {
  // The message names the item by whichever of name and GUID it does have. Unlike a ledger, a
  // stock item without a GUID does not fall back to its name but fails the decode.
  const std::pair<const char*, const char*> cases[] = {
      {"<STOCKITEM NAME=\"Nut\"/>", R"(stock item "Nut" is missing GUID)"},
      {"<STOCKITEM><GUID>g1</GUID></STOCKITEM>", R"(stock item "g1" is missing name)"}};
  for (const auto& [item, error] : cases) {
    StockItemsDecoder decoder;
    const Status decoded = DecodeXml(VoucherDocument(item), decoder);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Text(), error);
  }
}

TEST(OutstandingDecoderTest, CutsTheFlatReportIntoBills) {
  // The text given to the constructor comes back as billType in each bill; the report's rows are
  // not what sets it here.
  OutstandingDecoder decoder("receivable");
  const auto bills = Decode(decoder, Fixture("bills_receivable.xml")).Finish();
  ASSERT_EQ(bills.size(), 3u);
  EXPECT_EQ(ToJson(bills[0]), R"({"partyName":"Acme","billNumber":"INV-1","billDate":"2024-04-01",)"
                              R"("dueDate":"2024-05-01","amount":-5000,"billType":"receivable"})");
  // A bill with an amount of 0 is kept, and dates that are absent become empty strings.
  EXPECT_EQ(ToJson(bills[1]), R"({"partyName":"Zero Ref","billNumber":"INV-0","billDate":"","dueDate":"",)"
                              R"("amount":0,"billType":"receivable"})");
  EXPECT_EQ(bills[2].amount, 1250.5);  // the last bill needs no BILLFIXED after it

  OutstandingDecoder empty("payable");
  EXPECT_TRUE(Decode(empty, "<ENVELOPE/>").Finish().empty());
}

TEST(ProfitAndLossDecoderTest, RowsAndProfits) {
  ProfitAndLossDecoder decoder;
  const ProfitAndLossReport report = Decode(decoder, Fixture("profit_and_loss.xml")).Finish();
  EXPECT_EQ(report.gross_profit, 35000);
  EXPECT_EQ(report.net_profit, 27000);
  ASSERT_EQ(report.rows.size(), 8u);
  // A detail row takes the heading it belongs to as its parent and sits at level 1.
  EXPECT_EQ(
      ToJson(report.rows[1]),
      R"({"name":"Sales - Local","parent":"Sales Accounts","level":1,"amount":60000,"isTotal":false,"isDetail":true})");
  EXPECT_EQ(report.rows[3].name, "Freight Inward");
  EXPECT_EQ(report.rows[3].parent, "Purchase Accounts");
  EXPECT_EQ(report.rows[5].name, "Gross Profit c/o");
  EXPECT_EQ(report.rows[5].parent, "Direct Expenses");
}

TEST(ProfitAndLossDecoderTest, IndirectExpensesFirstAndLineErrors) {
  ProfitAndLossDecoder first;
  // A name and its amount are neighbours and not nested, so they are paired by their order. The
  // heading is recognised in lower case and with a colon behind it. No amount stands ahead of the
  // indirect expenses, so the gross profit is 0, while the net profit is -10 + 50 = 40.
  const auto report = Decode(first,
                             "<R><DSPACCNAME><DSPDISPNAME>indirect expenses:</DSPDISPNAME></DSPACCNAME>"
                             "<PLAMT><BSMAINAMT>-10</BSMAINAMT></PLAMT><DSPACCNAME><DSPDISPNAME>Sales"
                             "</DSPDISPNAME></DSPACCNAME><PLAMT><BSMAINAMT>50</BSMAINAMT></PLAMT></R>")
                          .Finish();
  EXPECT_EQ(report.gross_profit, 0);
  EXPECT_EQ(report.net_profit, 40);

  ProfitAndLossDecoder failing;
  // A LINEERROR fails the decode even after a complete row, so a report that broke off is not
  // taken for a short one. Its text is trimmed before it joins the message.
  const Status decoded = DecodeXml(
      "<R><DSPACCNAME><DSPDISPNAME>Sales</DSPDISPNAME></DSPACCNAME><PLAMT><BSMAINAMT>1"
      "</BSMAINAMT></PLAMT><LINEERROR> Could not find Report </LINEERROR></R>",
      failing);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().Text(), "tally profit and loss export failed: Could not find Report");

  ProfitAndLossDecoder empty;
  // A report without rows is not an error; its profits are 0 and its dates empty.
  EXPECT_EQ(ToJson(Decode(empty, "<ENVELOPE/>").Finish()),
            R"({"fromDate":"","toDate":"","rows":[],"grossProfit":0,"netProfit":0})");
}

// A broken element is named in the error; a break between elements is an error of the whole answer.
TEST(ReportDecodersTest, ElementErrorsNameTheElement) {
  struct Case {
    const char* document;
    const char* prefix;
  };
  // The breaks are of several kinds: a wrong end tag, input that ends too early, and an entity
  // that is not defined. The last case closes its PLAMT properly and breaks after it, so no
  // element can be named and the plain syntax error is expected.
  const Case pnl_cases[] = {
      {"<R><DSPACCNAME><DSPDISPNAME>Sales</X></DSPACCNAME></R>",
       "failed to parse profit and loss display name: "},
      {"<R><BSNAME><DSPACCNAME><DSPDISPNAME>a</DSPDISPNAME></DSPACCNAME>",
       "failed to parse profit and loss detail name: "},
      {"<R><PLAMT><BSMAINAMT>1</BSMAINAMT>", "failed to parse profit and loss amount: "},
      {"<R><BSAMT><BSSUBAMT>1</BSMAINAMT></BSAMT></R>", "failed to parse profit and loss amount: "},
      {"<R><LINEERROR>bad &nope; </LINEERROR></R>", "failed to parse profit and loss error: "},
      {"<R><PLAMT></PLAMT></Q>", "XML syntax error"}};
  for (const Case& c : pnl_cases) {
    ProfitAndLossDecoder decoder;
    const Status decoded = DecodeXml(c.document, decoder);
    ASSERT_FALSE(decoded.ok()) << c.document;
    // Compares the beginning alone, since the parser's own detail follows the prefix.
    EXPECT_TRUE(decoded.error().Text().starts_with(c.prefix)) << decoded.error().Text();
    // Checks both directions: a break between elements carries kInvalidInput, and an error that
    // names its element must not.
    EXPECT_EQ(decoded.error().Is(ErrorCode::kInvalidInput), std::string(c.prefix) == "XML syntax error");
  }
  const Case stock_cases[] = {
      {"<R><DSPACCNAME><DSPDISPNAME>W</DSPACCNAME></R>", "failed to parse stock summary display name: "},
      {"<R><SSBATCHNAME><SSGODOWN>Main</SSBATCHNAME></R>", "failed to parse stock summary godown: "},
      {"<R><DSPSTKINFO><DSPCLQTY>1</DSPSTKINFO></R>", "failed to parse stock summary closing values: "}};
  for (const Case& c : stock_cases) {
    // No set of names is passed here, which the constructor also accepts.
    StockSummaryDecoder decoder(std::nullopt);
    const Status decoded = DecodeXml(c.document, decoder);
    ASSERT_FALSE(decoded.ok()) << c.document;
    EXPECT_TRUE(decoded.error().Text().starts_with(c.prefix)) << decoded.error().Text();
  }
}

// Flags compare as they stand: white space around "Yes" is not "Yes".
TEST(CompaniesDecoderTest, FlagsAreNotTrimmed) {
  CompaniesDecoder companies;
  const auto listed = Decode(companies,
                             "<E><BODY><DATA><COLLECTION><COMPANY NAME=\"A\"><ISAGGREGATE> Yes </ISAGGREGATE>"
                             "</COMPANY></COLLECTION></DATA></BODY></E>")
                          .Finish();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].is_aggregate);
  VoucherScanDecoder scan;
  // The same holds for a voucher's flag: "Yes " with one blank behind it is not cancelled,
  // although a lower-case "yes" is. Trimming either value would turn its flag on.
  const auto rows = Decode(scan, VoucherDocument("<VOUCHER><GUID>g</GUID><ALTERID>3</ALTERID>"
                                                 "<ISCANCELLED>Yes </ISCANCELLED></VOUCHER>"))
                        .Finish();
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_FALSE(rows.rows[0].is_cancelled);
}

}  // namespace
}  // namespace brenvault::tally
