// Tally answers its errors in the shape of data: every such shape, for every kind of request, is an
// error that says why, and nothing is decoded from it; a genuinely empty answer stays data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/capturing_sink.h"
#include "support/fake_http.h"
#include "tally/client.h"

namespace brenvault::tally {
namespace {

// Crosses a table of failing answers with a table of client calls and expects an error from the
// pairs, then checks the opposite case, where an empty answer must pass as data. Both tables are
// built once; the fixture joins a client to a fake HTTP transport with queued answers and to a log
// kept in memory. Answers have to be queued before the call under test, and a new fake has to be
// in place before its client is made. Two more tests watch what reaches a scan's callback and how
// long the log lines grow.
constexpr char kCompany[] = "Acme Traders";

struct Shape {
  // Shown in failure messages, but also compared as text in the cross test to pick out its
  // exceptions, so renaming an entry means changing those comparisons too.
  const char* name;
  long status;
  std::string body;
  ErrorCode code;        // what the error says about trying again
  // Searched for with find, so a fragment is enough; the STATUS 0 entry, for one, starts after the
  // company's name.
  const char* contains;  // in the error's text
};

const std::vector<Shape>& ErrorShapes() {
  // A new entry is tried against each operation without further code. Most entries come with HTTP
  // 200, so the status line alone can't give the error away. Two bodies hold a record on purpose:
  // a VOUCHER under HTTP 500, and a complete LEDGER ahead of the LINEERROR, which catches a reader
  // that settles for the first good rows.
  static const std::vector<Shape> shapes = {
      {"http500_empty", 500, "", ErrorCode::kUnavailable, "Tally answered HTTP 500"},
      {"http500_html", 500, "<html><body><VOUCHER><GUID>g</GUID></VOUCHER></body></html>",
       ErrorCode::kUnavailable, "Tally answered HTTP 500"},
      {"empty_body", 200, "", ErrorCode::kUnavailable, "Tally sent an empty answer"},
      {"company_not_open", 200,
       "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>Could not "
       "set "
       "'SVCurrentCompany' to 'Acme Traders'</LINEERROR></DATA></BODY></ENVELOPE>",
       ErrorCode::kUnavailable,
       "the company \"Acme Traders\" is not open in Tally (Tally said: Could not set 'SVCurrentCompany'"},
      {"status0_empty_data", 200,
       "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA></DATA></BODY></"
       "ENVELOPE>",
       ErrorCode::kUnavailable, "is not open in Tally (Tally said: STATUS 0)"},
      {"empty_envelope", 200, "<ENVELOPE></ENVELOPE>", ErrorCode::kUnavailable,
       "Tally answered an empty <ENVELOPE>"},
      {"line_error_after_rows", 200,
       "<ENVELOPE><BODY><DATA><COLLECTION><LEDGER NAME=\"Cash\"><GUID>l1</GUID><ALTERID>5</ALTERID></LEDGER>"
       "</COLLECTION>"
       "<LINEERROR>Memory Access Violation</LINEERROR></DATA></BODY></ENVELOPE>",
       ErrorCode::kRefused, "Tally could not answer the request (Tally said: Memory Access Violation)"},
      {"exception", 200, "<ENVELOPE><EXCEPTION>Error in TDL 'Collection: X'</EXCEPTION></ENVELOPE>",
       ErrorCode::kRefused, "(Tally said: Error in TDL 'Collection: X')"},
      {"unknown_request", 200, "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>",
       ErrorCode::kRefused, "Tally does not know the request"},
      {"unknown_request_as_text", 200, "Unknown Request, cannot be processed", ErrorCode::kRefused,
       "Tally does not know the request"},
  };
  return shapes;
}

// Every kind of request the gateway makes, each answering whether it got data.
struct Operation {
  const char* name;
  // Reduces calls with different result types to a plain Status, so that they fit in one table.
  std::function<Status(Client&)> run;
};

// Drops the value and keeps only success or the error; error() is read only once the result is
// known to have failed.
template <typename T>
Status StatusOf(const Result<T>& result) {
  if (result) return Ok();
  return result.error();
}

const std::vector<Operation>& Operations() {
  // The client comes in as an argument and kCompany has static storage, so these lambdas hold no
  // reference to a fixture, and the table can outlive each test.
  static const std::vector<Operation> operations = {
      {"probe", [](Client& c) { return StatusOf(c.GetCompanyChangeProbe(kCompany)); }},
      {"groups", [](Client& c) { return StatusOf(c.GetGroups(kCompany)); }},
      {"ledgers", [](Client& c) { return StatusOf(c.GetLedgers(kCompany)); }},
      {"ledger_scan", [](Client& c) { return StatusOf(c.GetLedgerAlterIDScan(kCompany)); }},
      {"vouchers", [](Client& c) { return StatusOf(c.GetVouchers(kCompany, "20240401", "20240430")); }},
      {"filtered_vouchers",
       [](Client& c) {
         // Same method as the entry above, now with a filter, so the filtered request is checked
         // as well.
         return StatusOf(c.GetVouchers(kCompany, "20240401", "20240430", AlterIDFilter{10, {}}));
       }},
      {"streamed_vouchers",
       [](Client& c) {
         size_t got = 0;
         // The sink accepts each voucher with Ok, so an error in the returned Status can't have
         // started in the sink.
         Status streamed = c.StreamVouchers(kCompany, "20240401", "20240430", [&got](Voucher&&) {
           ++got;
           return Ok();
         });
         return streamed;
       }},
      {"voucher_scan",
       [](Client& c) {
         return StatusOf(
             c.StreamVoucherAlterIDScan(kCompany, "20240401", "20240430", [](const VoucherScanEntry&) {}));
       }},
      {"day_counts",
       [](Client& c) { return StatusOf(c.GetVoucherDayCounts(kCompany, "20240401", "20240430")); }},
      {"stock_items", [](Client& c) { return StatusOf(c.GetStockItems(kCompany)); }},
      {"outstanding", [](Client& c) { return StatusOf(c.GetOutstanding(kCompany)); }},
      {"profit_and_loss",
       [](Client& c) { return StatusOf(c.GetProfitAndLoss(kCompany, "20240401", "20250331")); }},
  };
  return operations;
}

class AnswerCheckTest : public ::testing::Test {
 protected:
  Client MakeClient() {
    ClientSettings settings;
    settings.address = [] { return TallyAddress{"127.0.0.1", 9000}; };
    // Passes the fake that http_ points to at this moment. A test that replaces http_ must do so
    // first and make its client afterwards.
    return Client(settings, testing::CapturingLogger(log_), http_);
  }
  // Every request of the test gets the same answer.
  void AnswerAlways(long status, const std::string& body) {
    // One call may send several requests, and several calls of one client draw on the same queue,
    // hence eight copies. A test that needs more must raise the number.
    for (int i = 0; i < 8; ++i) http_->Answer(status, body);
  }
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
};

TEST_F(AnswerCheckTest, EveryErrorShapeIsAnErrorForEveryRequest) {
  for (const Shape& shape : ErrorShapes()) {
    // Ten shapes by twelve operations give 120 pairs: one is skipped outright, 119 must fail, and
    // 118 of them are also checked for code and text.
    for (const Operation& operation : Operations()) {
      // Tally's bills reports of a company without bills hold no line at all: that one stays data.
      if (std::string(shape.name) == "empty_envelope" && std::string(operation.name) == "outstanding")
        continue;
      // A fresh fake for each pair keeps answers left over from the last pair out of this one.
      http_ = std::make_shared<testing::FakeHttpClient>();
      AnswerAlways(shape.status, shape.body);
      Client client = MakeClient();
      const Status got = operation.run(client);
      // Fatal, because the checks below read got.error(), which needs a failed Status. The later
      // checks are not fatal, so one wrong text doesn't hide the remaining pairs.
      ASSERT_FALSE(got.ok()) << shape.name << " x " << operation.name << " was taken for data";
      // The day counts' decoder refuses a row without a date before Tally's error comes: an error too.
      if (std::string(shape.name) == "line_error_after_rows" && std::string(operation.name) == "day_counts")
        continue;
      EXPECT_TRUE(got.error().Is(shape.code))
          << shape.name << " x " << operation.name << ": " << got.error().Text();
      EXPECT_NE(got.error().Text().find(shape.contains), std::string::npos)
          << shape.name << " x " << operation.name << ": " << got.error().Text();
    }
  }
}

// A streamed read hands nothing to its sink from an answer whose header already said it failed.
TEST_F(AnswerCheckTest, AFailedHeaderStopsTheAnswerBeforeAnyRecord) {
  // The voucher after STATUS 0 has a GUID, an ALTERID and a DATE, so nothing but the header gives
  // a reason to hold it back.
  AnswerAlways(200,
               "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA><COLLECTION><VOUCHER><GUID>g1</GUID>"
               "<ALTERID>5</ALTERID><DATE>20240401</DATE></VOUCHER></COLLECTION></DATA></BODY></ENVELOPE>");
  Client client = MakeClient();
  size_t rows = 0;
  auto scanned = client.StreamVoucherAlterIDScan(kCompany, "20240401", "20240430",
                                                 [&rows](const VoucherScanEntry&) { ++rows; });
  ASSERT_FALSE(scanned.ok());
  // The failed result alone would not be enough: a scan that handed over g1 and then returned the
  // error would leave rows at 1.
  EXPECT_EQ(rows, 0u);
}

TEST_F(AnswerCheckTest, AGenuinelyEmptyAnswerIsData) {
  // STATUS 1 and a COLLECTION that is present but empty mark this as data, unlike the STATUS 0 and
  // bare envelope shapes above.
  const std::string empty_collection =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DESC></DESC><DATA><COLLECTION>"
      "</COLLECTION></DATA></BODY></ENVELOPE>";
  AnswerAlways(200, empty_collection);
  Client client = MakeClient();
  auto scan = client.GetVoucherAlterIDScan(kCompany, "20240401", "20240430");
  ASSERT_TRUE(scan.ok()) << scan.error().Text();
  EXPECT_TRUE(scan->rows.empty());
  auto groups = client.GetGroups(kCompany);
  ASSERT_TRUE(groups.ok()) << groups.error().Text();
  // A company with no bills: Tally's report holds no line at all.
  http_ = std::make_shared<testing::FakeHttpClient>();
  // For the other operations a bare envelope counts as an error; the cross test leaves out this
  // one pairing for the same reason.
  AnswerAlways(200, "<ENVELOPE>\n</ENVELOPE>");
  Client reports = MakeClient();
  auto bills = reports.GetOutstanding(kCompany);
  ASSERT_TRUE(bills.ok()) << bills.error().Text();
  EXPECT_TRUE(bills->empty());
}

// However long Tally's company list, its diagnostic line holds only the raw-preview limit of it.
TEST_F(AnswerCheckTest, TheCompanyListsDiagnosticLineIsBounded) {
  std::string companies;
  // The shortest entry, for company 0, is 36 characters, so 4000 entries come to at least 144,000,
  // well above the 100,000 checked below.
  for (int i = 0; i < 4000; ++i) companies += "<COMPANY NAME=\"Company " + std::to_string(i) + "\"></COMPANY>";
  AnswerAlways(200, "<ENVELOPE><BODY><DATA><COLLECTION>" + companies + "</COLLECTION></DATA></BODY></ENVELOPE>");
  Client client = MakeClient();
  auto listed = client.GetCompanies();
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(listed->size(), 4000u);
  // Takes the longest of all captured lines, so the bound holds for whatever else was logged too.
  size_t longest = 0;
  for (const std::string& line : log_->Lines()) longest = std::max(longest, line.size());
  EXPECT_GT(companies.size(), 100000u);
  // The margin above 4,000 leaves room for the other fields of the line.
  EXPECT_LT(longest, 5000u) << "the diagnostic line carries at most 4,000 characters of the answer";
  EXPECT_EQ(log_->Count("\"truncated\":true"), 1u);
}

}  // namespace
}  // namespace brenvault::tally
