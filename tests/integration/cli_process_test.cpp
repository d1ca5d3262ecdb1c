// brenvault-cli and tally-sim as a support person would run them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

const std::string kCli = BRENVAULT_CLI_BINARY;
const std::string kSim = TALLY_SIM_BINARY;
const std::string kCloud = CLOUD_SIM_BINARY;
const std::string kFixtures = std::string(BRENVAULT_FIXTURES_DIR) + "/tally/";

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CliProcessTest, TallyOperationsAgainstTheSimulator) {
  testing::BackgroundProcess sim({kSim, "--port", "0", "--vouchers", "200", "--quirks", "safe"});
  const int port = testing::PortFromListeningLine(sim.ReadLine());
  ASSERT_GT(port, 0);
  const std::vector<std::string> base = {kCli,        "tally",  "--host",
                                         "127.0.0.1", "--port", std::to_string(port)};
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::RunProcess(argv);
  };

  const auto companies = run({"companies"});
  EXPECT_EQ(companies.exit_code, 0) << companies.err;
  EXPECT_EQ(companies.out,
            "{\"name\":\"Sharma Traders\"}\n{\"name\":\"Gupta Textiles\"}\n"
            "{\"name\":\"Group Consolidated\",\"isAggregate\":true}\n");
  const auto scan = run({"ledger-scan", "Sharma Traders"});
  EXPECT_EQ(scan.exit_code, 0);
  EXPECT_TRUE(scan.out.ends_with("{\"available\":true}\n")) << scan.out;
  const auto vouchers = run({"vouchers", "Sharma Traders", "2025-01-01", "2025-12-31"});
  EXPECT_EQ(vouchers.exit_code, 0) << vouchers.err;
  EXPECT_GT(LineCount(vouchers.out), 10u);
  EXPECT_EQ(run({"test"}).out, "{\"connected\":true}\n");

  const auto bad_date = run({"vouchers", "Sharma Traders", "soon", "2025-12-31"});
  EXPECT_EQ(bad_date.exit_code, 1);
  EXPECT_EQ(bad_date.out, "");
  EXPECT_EQ(bad_date.err,
            "invalid voucher from date \"soon\": expected YYYYMMDD, YYYY-MM-DD, or dd-Mmm-yyyy\n");
}

TEST(CliProcessTest, ATallyThatIsNotThereFailsWithTheGatewaysText) {
  const auto result = testing::RunProcess({kCli, "tally", "--host", "127.0.0.1", "--port", "1", "companies"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("failed to connect to Tally: ")) << result.err;
}

TEST(CliProcessTest, DecodesSavedAnswers) {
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
  EXPECT_NE(summary.out.find(R"({"item":"Widget","godown":"Shop","closingBalance":5,"closingValue":500})"),
            std::string::npos)
      << summary.out;
}

TEST(CliProcessTest, AMalformedAnswerFailsWithNothingPrinted) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("bad.xml"), "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHER>");
  const auto result = testing::RunProcess({kCli, "decode", "vouchers", dir.File("bad.xml")});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("failed to parse vouchers response: ")) << result.err;

  testing::WriteFile(dir.File("doctype.xml"),
                     "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><E>&e;</E>");
  const auto doctype = testing::RunProcess({kCli, "decode", "groups", dir.File("doctype.xml")});
  EXPECT_EQ(doctype.exit_code, 1);
  EXPECT_EQ(doctype.err, "failed to parse groups response: DOCTYPE is not allowed in a Tally answer\n");
}

TEST(CliProcessTest, AnOutputThatCannotBeWrittenIsAFailure) {
  const auto result = testing::RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" decode vouchers \"$1\" > /dev/full", kCli, kFixtures + "vouchers.xml"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "cannot write the output\n");
}

// Output beyond a megabyte goes through a spool file: it still reaches standard output only when the
// whole answer decoded, and the spool is gone afterwards either way.
TEST(CliProcessTest, ALargeDecodeIsSpooledAndPrintedOnlyOnSuccess) {
  const std::string fixture = testing::ReadFileOrEmpty(kFixtures + "vouchers.xml");
  const size_t open = fixture.find("<COLLECTION>") + 12;
  const size_t close = fixture.find("</COLLECTION>");
  ASSERT_LT(open, close);
  const std::string once = testing::RunProcess({kCli, "decode", "vouchers", kFixtures + "vouchers.xml"}).out;
  ASSERT_FALSE(once.empty());
  std::string records;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    records += fixture.substr(open, close - open);
    expected += once;
  }
  ASSERT_GT(expected.size(), 2u << 20);
  testing::TempDir dir;
  testing::TempDir spool;
  const std::map<std::string, std::string> env = {{"TMPDIR", spool.path()}};
  testing::WriteFile(dir.File("large.xml"), fixture.substr(0, open) + records + fixture.substr(close));
  testing::WriteFile(dir.File("broken.xml"), fixture.substr(0, open) + records + "<VOUCHER>");

  const auto large = testing::RunProcess({kCli, "decode", "vouchers", dir.File("large.xml")}, env);
  EXPECT_EQ(large.exit_code, 0) << large.err;
  EXPECT_TRUE(large.out == expected) << large.out.size() << " bytes instead of " << expected.size();
  const auto broken = testing::RunProcess({kCli, "decode", "vouchers", dir.File("broken.xml")}, env);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("failed to parse vouchers response: ")) << broken.err;
  const auto full = testing::RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" decode vouchers \"$1\" > /dev/full", kCli, dir.File("large.xml")}, env);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "cannot write the output\n");
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST(CliProcessTest, HeadlessPairingAgainstTheCloudSimulator) {
  testing::BackgroundProcess cloud({kCloud, "--port", "0"});
  const int port = testing::PortFromListeningLine(cloud.ReadLine());
  ASSERT_GT(port, 0);
  testing::TempDir data;
  const std::map<std::string, std::string> env = {{"PROGRAMDATA", data.path()}};
  const std::string base = "\"http://127.0.0.1:" + std::to_string(port) + "/api/v1\"";
  ASSERT_EQ(testing::RunProcess({kCli, "config", "set", "apiBaseUrl", base}, env).exit_code, 0);
  EXPECT_NE(testing::RunProcess({kCli, "whoami"}, env).out.find("\"paired\":false"), std::string::npos);

  testing::BackgroundProcess pair({kCli, "pair"}, env);
  const std::string first = pair.ReadLine();
  ASSERT_TRUE(first.starts_with("Pairing code: ")) << first;
  const std::string code = first.substr(14);
  httplib::Client admin("127.0.0.1", port);
  auto claimed = admin.Post("/admin/claim", "{\"code\":\"" + code + "\"}", "application/json");
  ASSERT_TRUE(claimed && claimed->status == 200);
  EXPECT_EQ(pair.Wait(), 0);

  const auto whoami = testing::RunProcess({kCli, "whoami"}, env);
  EXPECT_NE(whoami.out.find("\"paired\":true"), std::string::npos) << whoami.out;
  EXPECT_NE(whoami.out.find("\"connectorId\":\"con_"), std::string::npos) << whoami.out;
  const std::string config = testing::ReadFileOrEmpty(data.File("brenvault-connector/config.json"));
  EXPECT_EQ(config.find(code), std::string::npos);
  EXPECT_EQ(testing::RunProcess({kCli, "unpair"}, env).exit_code, 0);
  EXPECT_NE(testing::RunProcess({kCli, "whoami"}, env).out.find("\"paired\":false"), std::string::npos);
  EXPECT_EQ(testing::RunProcess({kCli, "config", "show"}, env).out.find("apiSecret\": \""),
            std::string::npos);
}

}  // namespace
}  // namespace brenvault
