/*
 * Checks the CSV text the bulk export writes and the way its file is made, uploaded and removed.
 * The CsvRowsTest cases try quoting, decimals and party types directly; the BulkExporterTest cases
 * run whole exports through a fake HTTP client that keeps each uploaded body, so the text can be
 * compared byte for byte. The fixture's exporter works in a temporary root of its own, and after
 * success or failure the tests count what is left there. The later tests plant folders in that
 * root to show which ones an exporter sweeps, both when it is constructed and before an export.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "support/capturing_sink.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "sync/bulk_exporter.h"
#include "sync/csv_rows.h"

namespace brenvault::sync {
namespace {

// A comma, a quote, a line break, a leading space (the non-breaking one too) or a field that is
// just backslash and dot brings quotes, while a trailing space does not. Quotes inside a field are
// doubled.
TEST(CsvRowsTest, FieldQuoting) {
  const std::pair<std::string, std::string> cases[] = {{"plain", "plain"},
                                                       {"a,b", "\"a,b\""},
                                                       {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                                       {"line\nbreak", "\"line\nbreak\""},
                                                       {" lead", "\" lead\""},
                                                       {"\\.", "\"\\.\""},
                                                       {"", ""},
                                                       {"trail ", "trail "},
                                                       {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""}};
  for (const auto& [field, expected] : cases) {
    std::string line;
    // The function appends to the line it is given, so each case starts with an empty one.
    AppendCsvField(line, field);
    EXPECT_EQ(line, expected) << field;
  }
}

TEST(CsvRowsTest, FixedDecimals) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // 0.125 and 0.375 are exact in binary, so two decimals is a true tie and goes to the even digit:
  // 0.12 and 0.38. Negative zero keeps its sign.
  const Case cases[] = {{12.5, 2, "12.50"},
                        {2, 3, "2.000"},
                        {-0.0, 2, "-0.00"},
                        {0.125, 2, "0.12"},
                        {0.375, 2, "0.38"},
                        {-1180, 2, "-1180.00"},
                        {1e20, 2, "100000000000000000000.00"}};
  for (const Case& c : cases) EXPECT_EQ(FormatFixed(c.value, c.decimals), c.text) << c.value;
  EXPECT_EQ(FormatOptionalFixed(std::nullopt, 2), "");
  // Whatever the magnitude or rounding, the text is printf's, including the values too long for the
  // fast path and those that are not numbers.
  std::mt19937_64 random(11);
  // 2.675 and 1.005 are stored slightly below what is written, so two decimals give 2.67 and 1.00.
  // 0.5, 1.5 and 2.5 are exact ties at no decimals and give 0, 2 and 2.
  std::vector<double> values = {1e300, -1e300, 5e-324, std::nan(""), -std::numeric_limits<double>::infinity(),
                                2.675, 1.005,  0.5,    1.5,          2.5,
                                -2.5};
  // The fixed seed gives the same values on every run: a number from -1000 to 999.999, scaled by a
  // power of two from -60 to 59, which covers tiny fractions as well as magnitudes beyond 64-bit
  // integers.
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = static_cast<double>(random() % 2000000) / 1000.0 - 1000.0;
    values.push_back(std::ldexp(mantissa, static_cast<int>(random() % 120) - 60));
  }
  for (const double value : values) {
    for (const int decimals : {0, 2, 3, 6}) {
      // The longest text is that of -1e300 with six decimals: a sign, 301 digits, the point and 6
      // more, 309 characters, so nothing is cut off.
      char expected[512];
      std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
      ASSERT_EQ(FormatFixed(value, decimals), expected) << value << " " << decimals;
    }
  }
}

// A known type wins over the parent group once trimmed and lowercased. An empty or unknown one,
// like "vendor", falls back to the parent, which must match as a whole name in any case: "Sundry
// Debtors (Local)" gives no type.
TEST(CsvRowsTest, PartyTypes) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Customer ", "Sales Accounts", "customer"},
      {"", "SUNDRY creditors", "supplier"},
      {"", "Sundry Debtors (Local)", ""},
      {"both", "", "both"},
      {"vendor", "Sundry Debtors", "customer"}};
  for (const auto& [party_type, parent, expected] : cases) {
    tally::Ledger ledger;
    ledger.party_type = party_type;
    ledger.parent = parent;
    EXPECT_EQ(LedgerPartyType(ledger), expected) << party_type << "/" << parent;
  }
}

class BulkExporterTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  // Must stay below the three members above, since its initialiser reads them and members are
  // initialised in declaration order.
  BulkExporter exporter_{testing::CapturingLogger(log_), http_, temp_.path()};

  // Files and folders of ours left in the temporary root after an export.
  size_t FilesLeft() {
    size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(exporter_.TempRoot())) {
      // The trailing dash leaves out a folder of the old fixed name, which one test plants and
      // leaves in place.
      if (entry.path().filename().string().starts_with("brenvault-bulk-export-")) ++left;
    }
    return left;
  }
};

TEST_F(BulkExporterTest, VouchersBecomeOneRowPerEntryAndAreUploaded) {
  tally::Voucher voucher;
  voucher.tally_guid = "g1";
  voucher.voucher_type = "Sales";
  voucher.voucher_number = "S/1";
  voucher.date = "2024-04-15";
  voucher.party_name = "Acme, Ltd";
  voucher.amount = -1180;
  voucher.narration = "two\nlines";
  // In order: ledger name, debit, credit, item name, quantity, rate, line amount, sort order. The
  // third entry is an item line without a ledger, so its ledger_name column is empty.
  voucher.entries = {{"Customer", 1180, 0, "", 0, 0, 1180, 0},
                     {"Sales", 0, 1000, "", 0, 0, 1000, 1},
                     {"", 0, 0, "Widget", 4, 250, 1000, 2}};
  auto rows = exporter_.ExportVouchers({voucher}, "http://127.0.0.1:1/objects/x?sig=1");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // The header line is not counted.
  EXPECT_EQ(*rows, 3);
  ASSERT_EQ(http_->uploaded.size(), 1u);
  // The voucher's own columns repeat on each row. Quantities have three decimals and money two,
  // and the line break in the narration stays inside its quotes, so three rows take more than
  // three lines of text.
  EXPECT_EQ(http_->uploaded[0],
            "tally_id,voucher_type,voucher_number,voucher_date,party_name,amount,narration,reference_number,"
            "reference_date,is_cancelled,bill_to_name,ship_to_name,ledger_name,debit,credit,item_name,"
            "quantity,rate,"
            "line_amount,sort_order\n"
            "g1,Sales,S/1,2024-04-15,\"Acme, "
            "Ltd\",-1180.00,\"two\nlines\",,,false,,,Customer,1180.00,0.00,,0.000,0.00,"
            "1180.00,0\n"
            "g1,Sales,S/1,2024-04-15,\"Acme, "
            "Ltd\",-1180.00,\"two\nlines\",,,false,,,Sales,0.00,1000.00,,0.000,0.00,"
            "1000.00,1\n"
            "g1,Sales,S/1,2024-04-15,\"Acme, "
            "Ltd\",-1180.00,\"two\nlines\",,,false,,,,0.00,0.00,Widget,4.000,250.00,"
            "1000.00,2\n");
  const net::HttpRequest& put = http_->requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/csv"}}));
  EXPECT_EQ(put.timeout, std::chrono::seconds(300));
  EXPECT_EQ(FilesLeft(), 0u);
  EXPECT_EQ(
      log_->Count("\"msg\":\"Exported vouchers\",\"component\":\"BulkExporter\",\"count\":1,\"rows\":3"), 1u);
}

TEST_F(BulkExporterTest, FailuresStillRemoveTheFile) {
  http_->Answer(403, "denied");
  tally::OutstandingBill bill{"Acme", "INV-1", "2024-04-01", "", 12.5, "receivable"};
  auto rejected = exporter_.ExportOutstanding({bill}, "http://127.0.0.1:1/o");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Text(), "upload failed with status 403");
  // The body was sent in full before the refusal. The bill's type is the last member of the struct
  // but the second column here.
  EXPECT_EQ(http_->uploaded[0],
            "party_name,bill_type,bill_number,bill_date,due_date,pending_amount\n"
            "Acme,receivable,INV-1,2024-04-01,,12.50\n");
  EXPECT_EQ(FilesLeft(), 0u);

  // A name of blanks alone counts as missing.
  tally::StockItem nameless;
  nameless.tally_id = "s1";
  nameless.name = "  ";
  auto invalid = exporter_.ExportStock({nameless}, "http://127.0.0.1:1/o");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Text(), "stock item \"s1\" is missing name");
  // A voucher without entries would give no row at all, so the export refuses it instead of
  // dropping it silently.
  tally::Voucher empty;
  empty.tally_guid = "g9";
  EXPECT_EQ(exporter_.ExportVouchers({empty}, "http://127.0.0.1:1/o").error().Text(),
            "voucher g9 is missing component entries");
  // The one request is the upload answered with 403 above.
  EXPECT_EQ(http_->requests.size(), 1u) << "nothing uploaded for invalid records";
  EXPECT_EQ(FilesLeft(), 0u);
}

// A folder of the old fixed name left by another account, world-writable or planted as a link, must
// neither block the export nor receive its file.
TEST_F(BulkExporterTest, AForeignOrPlantedFolderOfTheOldNameIsIgnored) {
  const std::string old_name = exporter_.TempRoot() + "/brenvault-bulk-export";
  const std::string elsewhere = temp_.File("elsewhere");
  std::filesystem::create_directory(elsewhere);
  // The first round plants a real folder open to everyone, the second a link to a folder
  // elsewhere.
  for (const bool as_link : {false, true}) {
    // Removing a link this way leaves its target alone, and a path that does not exist is no
    // error, as in the first round.
    std::filesystem::remove_all(old_name);
    if (as_link) {
      std::filesystem::create_directory_symlink(elsewhere, old_name);
    } else {
      std::filesystem::create_directory(old_name);
      std::filesystem::permissions(old_name, std::filesystem::perms::all);
      // Only root can give a folder away, so under another account this round tests the open
      // permissions alone.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(old_name.c_str(), 65534, 65534), 0);
      }
    }
    auto rows = exporter_.ExportLedgers({}, "http://127.0.0.1:1/o");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // In the second round this follows the link and looks into the target again.
    EXPECT_TRUE(std::filesystem::is_empty(old_name));
  }
  // An empty list is not an error: the header is uploaded alone.
  EXPECT_EQ(http_->uploaded.back(),
            "tally_id,name,parent_group,opening_balance,closing_balance,is_party,party_type,gstin,phone,"
            "email,address,credit_limit,credit_days\n");
  EXPECT_EQ(FilesLeft(), 0u);
}

// A killed export leaves its folder behind; the next exporter removes only such folders of its own.
TEST_F(BulkExporterTest, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  // What a killed export leaves: its folder with the unlocked marker.
  const auto make = [&](const std::string& name, fs::perms perms) {
    const std::string path = temp_.File(name);
    fs::create_directory(path);
    testing::WriteFile(path + "/vouchers-1.csv", "tally_id\n");
    testing::WriteFile(path + "/.live", "");
    // Set explicitly because the mode a new folder gets depends on the umask, and the sweep judges
    // folders by their permissions.
    fs::permissions(path, perms);
    return path;
  };
  const std::string leftover = make("brenvault-bulk-export-Ab12Cd", fs::perms::owner_all);
  // An older version's leftover has no marker: removed once it is clearly not being made right now.
  const std::string old_name = make("brenvault-bulk-export", fs::perms::owner_all);
  fs::remove(old_name + "/.live");
  // Has to follow the removal of the marker, which itself renews the folder's modification time.
  fs::last_write_time(old_name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string being_made = temp_.File("brenvault-bulk-export-Zz99Yy");
  fs::create_directory(being_made);
  fs::permissions(being_made, fs::perms::owner_all);
  // Named and marked like a real leftover, so only its permissions for others can save it.
  const std::string shared = make("brenvault-bulk-export-Shared",
                                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Private and marked as well, so only the name sets it apart.
  const std::string other = make("someone-elses-export", fs::perms::owner_all);

  // The fixture's own exporter was constructed before these folders existed; constructing another
  // one runs the sweep over them.
  BulkExporter fresh(testing::CapturingLogger(log_), http_, temp_.path());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(old_name));
  EXPECT_TRUE(fs::exists(shared)) << "not private: not ours to judge";
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(being_made)) << "no marker yet and new: an export is making it";
  // The two are the marked leftover and the old fixed name.
  EXPECT_EQ(log_->Count("Removed a leftover export folder"), 2u);

  // Made after the constructor's sweep, so only the one at the start of an export can remove it.
  make("brenvault-bulk-export-Ef34Gh", fs::perms::owner_all);
  ASSERT_TRUE(fresh.ExportLedgers({}, "http://127.0.0.1:1/o").ok());
  EXPECT_FALSE(fs::exists(temp_.File("brenvault-bulk-export-Ef34Gh"))) << "swept before each export too";
}

// Two processes of one account export at once (a second service, the demo beside the tests): each
// sweep passes over the other's live export.
TEST_F(BulkExporterTest, ASweepLeavesAnotherExportersLiveExportAlone) {
  BulkExporter first(testing::CapturingLogger(log_), http_, temp_.path());
  {
    // Keeps its folder in use until the end of this block, which is why the block closes before
    // the folders are counted.
    CsvExport live = first.BeginVoucherExport();
    BulkExporter second(testing::CapturingLogger(log_), http_, temp_.path());
    ASSERT_TRUE(second.ExportLedgers({}, "http://127.0.0.1:1/o").ok());
    // Covers two sweeps, the second exporter's construction and its export, both made while the
    // first export was open.
    EXPECT_EQ(log_->Count("Removed a leftover export folder"), 0u);
    // The upload succeeds only if the file outlived those sweeps.
    auto rows = live.Upload("http://127.0.0.1:1/o");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
  }
  EXPECT_EQ(FilesLeft(), 0u);
}

// While the file exists it lives in a folder only this account can open.
TEST_F(BulkExporterTest, TheFileIsPrivateWhileItExists) {
  // Both start with no permission bits, so if the probe finds no folder or no file the comparisons
  // at the end fail.
  std::filesystem::perms folder_perms{};
  std::filesystem::perms file_perms{};
  auto probe = std::make_shared<testing::FakeHttpClient>();
  BulkExporter exporter(testing::CapturingLogger(log_), probe, temp_.path());
  // Looks from inside the send, the moment when the file is complete and not yet removed; after
  // the export returns there is nothing to inspect.
  probe->on_send = [&](const net::HttpRequest&) {
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      folder_perms = entry.status().permissions();
      for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
        // The marker file may lie in the same folder, so only the CSV file's mode is taken.
        if (file.path().extension() == ".csv") file_perms = file.status().permissions();
      }
    }
  };
  ASSERT_TRUE(exporter.ExportLedgers({}, "http://127.0.0.1:1/o").ok());
  EXPECT_EQ(folder_perms, std::filesystem::perms::owner_all);
  EXPECT_EQ(file_perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(BulkExporterTest, UploadAddressFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"not an address", "failed to create upload request: "},
      {"ftp://127.0.0.1/o", "failed to create upload request: "},
      // The books cross the network only encrypted.
      {"http://storage.example.com/o?sig=1",
       "failed to create upload request: the upload address is plain http to another machine"}};
  for (const auto& [address, prefix] : cases) {
    auto rows = exporter_.ExportLedgers({}, address);
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(rows.error().Text().starts_with(prefix)) << rows.error().Text();
  }
  // From here the address is good and the sending itself fails, which has a message of its own,
  // distinct from an answer with a bad status.
  http_->FailTransport();
  EXPECT_TRUE(exporter_.ExportLedgers({}, "http://127.0.0.1:1/o")
                  .error()
                  .Text()
                  .starts_with("failed to execute upload request: "));
  EXPECT_EQ(FilesLeft(), 0u);
}

// The party type is not set, so "customer" comes from the parent group. The leading space in the
// name is kept and quoted, the negative zero keeps its sign, and credit days are written without
// decimals.
TEST_F(BulkExporterTest, LedgersFile) {
  tally::Ledger ledger;
  ledger.tally_guid = "l1";
  ledger.name = " Acme";
  ledger.parent = "Sundry Debtors";
  ledger.opening_balance = -0.0;
  ledger.credit_limit = 50000;
  ledger.credit_days = 45;
  ASSERT_TRUE(exporter_.ExportLedgers({ledger}, "http://127.0.0.1:1/o").ok());
  EXPECT_EQ(http_->uploaded[0],
            "tally_id,name,parent_group,opening_balance,closing_balance,is_party,party_type,gstin,phone,"
            "email,address,"
            "credit_limit,credit_days\n"
            "l1,\" Acme\",Sundry Debtors,-0.00,0.00,true,customer,,,,,50000.00,45\n");
}

}  // namespace
}  // namespace brenvault::sync
