// brenvault-cli and tally-sim as a support person would run them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

const std::string kCli = BRENVAULT_CLI_BINARY;
const std::string kSim = TALLY_SIM_BINARY;
const std::string kCloud = CLOUD_SIM_BINARY;
// The path ends in a slash, so a fixture's file name can be appended to it directly.
const std::string kFixtures = std::string(BRENVAULT_FIXTURES_DIR) + "/tally/";

// Counts newline characters, not lines of text: "a\nb\n" gives 2, "a\nb" gives 1 and an empty
// string 0. An output whose last record lacks its newline therefore comes out one short and fails
// the comparison.
size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CliProcessTest, TallyOperationsAgainstTheSimulator) {
  testing::BackgroundProcess sim({kSim, "--port", "0", "--vouchers", "200", "--quirks", "safe"});
  // The simulator is started with port 0, so its real port is known only from the line it prints.
  // That line has to be read before anything tries to connect.
  const int port = testing::PortFromListeningLine(sim.ReadLine());
  ASSERT_GT(port, 0);
  const std::vector<std::string> base = {kCli,        "tally",  "--host",
                                         "127.0.0.1", "--port", std::to_string(port)};
  const auto run = [&](std::vector<std::string> extra) {
    // Each call extends its own copy of the common arguments, so one call's operation does not end
    // up in the next call's command line.
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::RunProcess(argv);
  };

  const auto companies = run({"companies"});
  EXPECT_EQ(companies.exit_code, 0) << companies.err;
  // The whole text is compared, which fixes the order of the companies, one object to a line, and
  // that isAggregate appears for the consolidated company alone.
  EXPECT_EQ(companies.out,
            "{\"name\":\"Sharma Traders\"}\n{\"name\":\"Gupta Textiles\"}\n"
            "{\"name\":\"Group Consolidated\",\"isAggregate\":true}\n");
  const auto scan = run({"ledger-scan", "Sharma Traders"});
  EXPECT_EQ(scan.exit_code, 0);
  // Only the closing line is compared, because the ledgers before it come from the simulator's
  // generated books.
  EXPECT_TRUE(scan.out.ends_with("{\"available\":true}\n")) << scan.out;
  const auto vouchers = run({"vouchers", "Sharma Traders", "2025-01-01", "2025-12-31"});
  EXPECT_EQ(vouchers.exit_code, 0) << vouchers.err;
  EXPECT_GT(LineCount(vouchers.out), 10u);
  EXPECT_EQ(run({"test"}).out, "{\"connected\":true}\n");

  const auto bad_date = run({"vouchers", "Sharma Traders", "soon", "2025-12-31"});
  // The date is refused with nothing on standard output, so a script reading the records sees a
  // failure and not an empty period. The dashed form used in the call above is one of the three
  // the message lists.
  EXPECT_EQ(bad_date.exit_code, 1);
  EXPECT_EQ(bad_date.out, "");
  EXPECT_EQ(bad_date.err,
            "invalid voucher from date \"soon\": expected YYYYMMDD, YYYY-MM-DD, or dd-Mmm-yyyy\n");
}

TEST(CliProcessTest, ATallyThatIsNotThereFailsWithTheGatewaysText) {
  // The test starts nothing on port 1, and only the fixed beginning of the message is compared,
  // not the reason that follows it.
  const auto result = testing::RunProcess({kCli, "tally", "--host", "127.0.0.1", "--port", "1", "companies"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("failed to connect to Tally: ")) << result.err;
}

TEST(CliProcessTest, DecodesSavedAnswers) {
  // One saved answer and what its decoding must print. The line count includes closing lines that
  // are not records: ledger-scan expects 4, which is three lines and then the availability line. A
  // null last_line means that only the count is checked.
  struct Case {
    const char* kind;
    const char* file;
    size_t lines;
    const char* last_line;
  };
  const Case cases[] = {
      {"companies", "companies.xml", 3, "{\"name\":\"Gamma & Sons\"}"},
      {"ledger-scan", "ledgers.xml", 4, "{\"available\":true}"},
      {"vouchers", "vouchers.xml", 2, nullptr},
      {"stock-summary", "stock_summary.xml", 4, nullptr},
      {"bills-receivable", "bills_receivable.xml", 3, nullptr},
      {"pnl", "profit_and_loss.xml", 1, nullptr},
  };
  for (const Case& c : cases) {
    const auto result = testing::RunProcess({kCli, "decode", c.kind, kFixtures + c.file});
    EXPECT_EQ(result.exit_code, 0) << c.kind << ": " << result.err;
    EXPECT_EQ(LineCount(result.out), c.lines) << c.kind << ":\n" << result.out;
    if (c.last_line != nullptr) {
      EXPECT_TRUE(result.out.ends_with(std::string(c.last_line) + "\n")) << result.out;
    }
  }
  const auto summary =
      testing::RunProcess({kCli, "decode", "stock-summary", kFixtures + "stock_summary.xml"});
  // The row is searched for rather than compared by position. It shows one item in one godown,
  // with 5 and 500 printed as JSON numbers, without quotes or decimals.
  EXPECT_NE(summary.out.find(R"({"item":"Widget","godown":"Shop","closingBalance":5,"closingValue":500})"),
            std::string::npos)
      << summary.out;
}

TEST(CliProcessTest, AMalformedAnswerFailsWithNothingPrinted) {
  testing::TempDir dir;
  // The XML stops inside an open VOUCHER element, as an answer cut off on the way would. Standard
  // output must stay empty, so that a reader of the pipe does not take part of an answer for all
  // of it.
  testing::WriteFile(dir.File("bad.xml"), "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHER>");
  const auto result = testing::RunProcess({kCli, "decode", "vouchers", dir.File("bad.xml")});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("failed to parse vouchers response: ")) << result.err;

  // The entity would pull a local file into the document if it were expanded. The expected message
  // shows that the DOCTYPE itself is refused, whatever it declares.
  testing::WriteFile(dir.File("doctype.xml"),
                     "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><E>&e;</E>");
  const auto doctype = testing::RunProcess({kCli, "decode", "groups", dir.File("doctype.xml")});
  EXPECT_EQ(doctype.exit_code, 1);
  EXPECT_EQ(doctype.err, "failed to parse groups response: DOCTYPE is not allowed in a Tally answer\n");
}

// A Tally on the LAN names a company with a CSI (U+009B) and a DEL (an ESC reference the cleaner
// removes): the JSON the CLI prints holds them escaped, so none reaches the terminal raw.
TEST(CliProcessTest, ControlCharactersOfAnyKindLeaveAsEscapes) {
  testing::TempDir dir;
  // The literal is split because a hex escape in C++ takes every hex digit that follows: \x9B
  // directly before 2J would be read as \x9B2, and \x7F before B as \x7FB. The bytes C2 9B are the
  // UTF-8 form of U+009B.
  testing::WriteFile(dir.File("companies.xml"),
                     "<ENVELOPE><BODY><DATA><COLLECTION><COMPANY NAME=\"A\xC2\x9B"
                     "2J\x7F"
                     "B&#27;C\">"
                     "</COMPANY></COLLECTION></DATA></BODY></ENVELOPE>");
  const auto result = testing::RunProcess({kCli, "decode", "companies", dir.File("companies.xml")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"name\":\"A\\u009b2J\\u007fBC\"}\n");
}

TEST(CliProcessTest, AnOutputThatCannotBeWrittenIsAFailure) {
  // The arguments after the script become $0 and $1, so the paths need no quoting inside it, and
  // exec makes the exit code that of the CLI itself. Every write to /dev/full fails for lack of
  // space. The fixture decodes well, so the failure can come only from the output.
  const auto result = testing::RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" decode vouchers \"$1\" > /dev/full", kCli, kFixtures + "vouchers.xml"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "cannot write the output\n");
}

// Output beyond a megabyte goes through a spool file: it still reaches standard output only when the
// whole answer decoded, and the spool is gone afterwards either way.
TEST(CliProcessTest, ALargeDecodeIsSpooledAndPrintedOnlyOnSuccess) {
  const std::string fixture = testing::ReadFileOrEmpty(kFixtures + "vouchers.xml");
  // 12 is the length of the opening tag, so open is the first character after it, and the text
  // from open up to close is the records without their wrapper.
  const size_t open = fixture.find("<COLLECTION>") + 12;
  const size_t close = fixture.find("</COLLECTION>");
  // With close at or before open, the length close - open used below would be zero or wrap round
  // to a huge unsigned number.
  ASSERT_LT(open, close);
  // The expected text is built from the CLI's own output for one copy of the records. This test
  // therefore checks how a large output travels, and leaves the content of a record to the tests
  // above. An empty result would make the later comparison meaningless, hence the assertion.
  const std::string once = testing::RunProcess({kCli, "decode", "vouchers", kFixtures + "vouchers.xml"}).out;
  ASSERT_FALSE(once.empty());
  std::string records;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    records += fixture.substr(open, close - open);
    expected += once;
  }
  // 2u << 20 is 2,097,152 bytes. With 3000 copies, one decode of the fixture has to print at least
  // 700 bytes to get past it. If the fixture shrinks, this stops the test before it quietly runs
  // without a spool.
  ASSERT_GT(expected.size(), 2u << 20);
  testing::TempDir dir;
  testing::TempDir spool;
  // The spool gets a directory of its own through TMPDIR, so that the check at the end sees
  // nothing but what these runs left there.
  const std::map<std::string, std::string> env = {{"TMPDIR", spool.path()}};
  testing::WriteFile(dir.File("large.xml"), fixture.substr(0, open) + records + fixture.substr(close));
  // All 3000 copies are whole and the fault comes after them, so the failure is met when megabytes
  // have already been decoded. This is the case in which printing along the way would have let
  // records out.
  testing::WriteFile(dir.File("broken.xml"), fixture.substr(0, open) + records + "<VOUCHER>");

  const auto large = testing::RunProcess({kCli, "decode", "vouchers", dir.File("large.xml")}, env);
  EXPECT_EQ(large.exit_code, 0) << large.err;
  // Compared with == inside EXPECT_TRUE, so that a failure prints two sizes instead of megabytes
  // of text.
  EXPECT_TRUE(large.out == expected) << large.out.size() << " bytes instead of " << expected.size();
  const auto broken = testing::RunProcess({kCli, "decode", "vouchers", dir.File("broken.xml")}, env);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("failed to parse vouchers response: ")) << broken.err;
  // Here the decode succeeds and the copy to standard output fails, the third way a run can end
  // with a spool in use.
  const auto full = testing::RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" decode vouchers \"$1\" > /dev/full", kCli, dir.File("large.xml")}, env);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "cannot write the output\n");
  // Checked once after all three runs: the successful one, the one that failed to parse and the
  // one that could not write.
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST(CliProcessTest, HeadlessPairingAgainstTheCloudSimulator) {
  testing::BackgroundProcess cloud({kCloud, "--port", "0"});
  const int port = testing::PortFromListeningLine(cloud.ReadLine());
  ASSERT_GT(port, 0);
  testing::TempDir data;
  const std::map<std::string, std::string> env = {{"PROGRAMDATA", data.path()}};
  const std::string base = "\"http://127.0.0.1:" + std::to_string(port) + "/api/v1\"";
  // The address goes into the configuration under PROGRAMDATA first, because the later commands
  // are separate processes that share nothing but that folder.
  ASSERT_EQ(testing::RunProcess({kCli, "config", "set", "apiBaseUrl", base}, env).exit_code, 0);
  EXPECT_NE(testing::RunProcess({kCli, "whoami"}, env).out.find("\"paired\":false"), std::string::npos);

  // The command prints the code and then waits for it to be claimed, so it runs in the background.
  // Waiting for its end here would block the test before it could claim the code.
  testing::BackgroundProcess pair({kCli, "pair"}, env);
  const std::string first = pair.ReadLine();
  ASSERT_TRUE(first.starts_with("Pairing code: ")) << first;
  // "Pairing code: " is 14 characters long, and the rest of the line is the code.
  const std::string code = first.substr(14);
  httplib::Client admin("127.0.0.1", port);
  auto claimed = admin.Post("/admin/claim", "{\"code\":\"" + code + "\"}", "application/json");
  // The result is tested before its status is read, since a request without a response holds
  // nothing to dereference.
  ASSERT_TRUE(claimed && claimed->status == 200);
  EXPECT_EQ(pair.Wait(), 0);

  const auto whoami = testing::RunProcess({kCli, "whoami"}, env);
  EXPECT_NE(whoami.out.find("\"paired\":true"), std::string::npos) << whoami.out;
  EXPECT_NE(whoami.out.find("\"connectorId\":\"con_"), std::string::npos) << whoami.out;
  const std::string config = testing::ReadFileOrEmpty(data.File("brenvault-connector/config.json"));
  // The code has done its work once the pairing is complete and must not stay behind in the file.
  EXPECT_EQ(config.find(code), std::string::npos);
  EXPECT_EQ(testing::RunProcess({kCli, "unpair"}, env).exit_code, 0);
  EXPECT_NE(testing::RunProcess({kCli, "whoami"}, env).out.find("\"paired\":false"), std::string::npos);
  // The text searched for includes the opening quote of a value, so any secret printed as a string
  // would match.
  EXPECT_EQ(testing::RunProcess({kCli, "config", "show"}, env).out.find("apiSecret\": \""),
            std::string::npos);
}

// Each refused change exits 2 with the reason and leaves config.json byte for byte as it was.
TEST(CliProcessTest, ConfigSetTakesOnlyWhatTheSettingsTableAllows) {
  testing::TempDir data;
  const std::map<std::string, std::string> env = {{"PROGRAMDATA", data.path()}};
  const std::string file = data.File("brenvault-connector/config.json");
  // All calls share one data folder, so the settings accumulate in a single config.json, and a
  // later value for the same key replaces the earlier one.
  const auto set = [&](const std::string& key, const std::string& value) {
    return testing::RunProcess({kCli, "config", "set", key, value}, env);
  };
  struct Good {
    const char* key;
    const char* value;
    const char* written;
  };
  // A value that is not JSON, such as a bare address, is stored as a string, and a quoted one
  // loses its outer quotes and is stored the same way. 9001 and false are written without quotes,
  // as a number and a boolean.
  const Good goods[] = {
      {"tallyHost", "192.168.1.20", "\"tallyHost\": \"192.168.1.20\""},
      {"tallyHost", "\"tally.office.lan\"", "\"tallyHost\": \"tally.office.lan\""},
      {"tallyPort", "9001", "\"tallyPort\": 9001"},
      {"autoSync", "false", "\"autoSync\": false"},
      {"syncIntervalMinutes", "15", "\"syncIntervalMinutes\": 15"},
      {"apiBaseUrl", "http://127.0.0.1:8080/api/v1", "\"apiBaseUrl\": \"http://127.0.0.1:8080/api/v1\""},
      {"s3Bucket", "dumps", "\"s3Bucket\": \"dumps\""},
  };
  for (const Good& good : goods) {
    const auto result = set(good.key, good.value);
    EXPECT_EQ(result.exit_code, 0) << good.key << ": " << result.err;
    // The file is read after each change because the second tallyHost overwrites the first.
    EXPECT_NE(testing::ReadFileOrEmpty(file).find(good.written), std::string::npos) << good.written;
  }

  struct Bad {
    const char* key;
    const char* value;
    const char* message;
  };
  const Bad bads[] = {
      {"tallyPort", "\"abc\"", "setting tallyPort must be a whole number from 1 to 65535\n"},
      {"tallyPort", "70000", "setting tallyPort must be a whole number from 1 to 65535\n"},
      {"tallyPrt", "9001", "unknown setting \"tallyPrt\"; did you mean \"tallyPort\"?\n"},
      {"autoSync", "yes", "setting autoSync must be true or false\n"},
      {"tallyHost", "null", "a null changes nothing; give a value\n"},
      {"apiBaseUrl", "cloud.example", "setting apiBaseUrl must be an http or https URL\n"},
      {"apiSecret", "stolen",
       "setting \"apiSecret\" is kept by the connector itself and cannot be set by hand\n"},
      {"companyMappings", "{\"Acme\":\"c1\"}",
       "setting \"companyMappings\" is kept by the connector itself and cannot be set by hand\n"},
      {"s3SecretKey", "on-the-command-line",
       "setting s3SecretKey is a secret: give - as its value and the value on standard input\n"},
  };
  // Taken after the accepted changes, so that the refused ones are compared with a file that has
  // settings to lose.
  const std::string before = testing::ReadFileOrEmpty(file);
  for (const Bad& bad : bads) {
    const auto result = set(bad.key, bad.value);
    EXPECT_EQ(result.exit_code, 2) << bad.key << " " << bad.value;
    EXPECT_EQ(result.err, bad.message);
    EXPECT_EQ(testing::ReadFileOrEmpty(file), before) << bad.key << " " << bad.value;
  }
  // A key without a value is a usage error too and gets the same code.
  EXPECT_EQ(testing::RunProcess({kCli, "config", "set", "tallyPort"}, env).exit_code, 2);

  // A secret comes on standard input and is stored protected, never shown.
  const auto secret = testing::RunProcess(
      {"/bin/sh", "-c", "echo s3-secret-from-stdin | \"$0\" config set s3SecretKey -", kCli}, env);
  EXPECT_EQ(secret.exit_code, 0) << secret.err;
  // In the administrators' own file, which only they may read; config.json has none of it.
  const std::string secrets = data.File("brenvault-connector-admin/secrets.json");
  // The first check shows that a value was stored under the key, the second that it is not the
  // text that was typed. Either alone would pass when nothing was saved or when it was saved in
  // the clear.
  EXPECT_NE(testing::ReadFileOrEmpty(secrets).find("\"s3SecretKey\": \""), std::string::npos);
  EXPECT_EQ(testing::ReadFileOrEmpty(secrets).find("s3-secret-from-stdin"), std::string::npos);
  EXPECT_EQ(testing::ReadFileOrEmpty(file).find("s3SecretKey"), std::string::npos);
  EXPECT_EQ(
      testing::ReadFileOrEmpty(data.File("brenvault-connector-admin/settings.json")).find("s3SecretKey"),
      std::string::npos);
  EXPECT_EQ(testing::RunProcess({kCli, "config", "show"}, env).out.find("s3SecretKey"), std::string::npos);

  const auto help = testing::RunProcess({kCli, "config", "set", "--help"}, env);
  EXPECT_EQ(help.exit_code, 0);
  for (const char* key : {"tallyHost", "apiBaseUrl", "syncIntervalMinutes", "s3UseSSL"}) {
    // The line break, the two spaces and the space after the key match an entry of the list, not a
    // mention of the key inside some description.
    EXPECT_NE(help.out.find(std::string("\n  ") + key + " "), std::string::npos) << key;
  }
  EXPECT_EQ(help.out.find("apiSecret"), std::string::npos);
}

// A file the store could not use is reported with its own exit code; nothing replaces it.
TEST(CliProcessTest, AnUnreadableConfigFileIsReportedAndLeftAlone) {
  testing::TempDir data;
  const std::map<std::string, std::string> env = {{"PROGRAMDATA", data.path()}};
  // No command has run in this data folder yet, so the connector's folder is made by hand.
  std::filesystem::create_directories(data.File("brenvault-connector"));
  const std::string file = data.File("brenvault-connector/config.json");
  { std::ofstream(file) << "{\"tallyPort\": 90"; }
  // One command that would write the file and three that read it must all stop in the same way.
  // The first element names its type so that the loop can deduce it for the other braces.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"config", "set", "tallyPort", "9000"},
        {"config", "show"},
        {"status"},
        {"support-bundle", data.File("bundle.tar.gz")}}) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto result = testing::RunProcess(argv, env);
    EXPECT_EQ(result.exit_code, 3) << command[0];
    EXPECT_EQ(result.err, file + " is not a settings file: invalid JSON\n") << command[0];
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(file), "{\"tallyPort\": 90");
  // Counting the entries shows that config.json is alone in its folder, with no temporary or
  // backup copy beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.File("brenvault-connector")),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace brenvault
