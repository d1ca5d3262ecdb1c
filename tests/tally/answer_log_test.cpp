// What the gateway logs about an answer it could not read, over a scripted transport.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/capturing_sink.h"
#include "support/environment.h"
#include "support/fake_http.h"
#include "tally/client.h"

namespace brenvault::tally {
namespace {

class AnswerLogTest : public ::testing::Test {
 protected:
  // The limit is set with a plus sign, so the test also shows that a signed value reaches the
  // logging code and not just the parser. It is in place before a client is made, and TearDown
  // removes it so that later tests in the process get the default.
  void SetUp() override { testing::SetEnv("TALLY_RAW_LOG_CHAR_LIMIT", "+10"); }
  void TearDown() override { testing::UnsetEnv("TALLY_RAW_LOG_CHAR_LIMIT"); }

  Client MakeClient() {
    ClientSettings settings;
    settings.address = [] { return TallyAddress{"127.0.0.1", 9000}; };
    return Client(settings, testing::CapturingLogger(log_, Level::kDebug), http_);
  }

  std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
};

// The size logged is the whole answer's even when the parse stopped at its start.
TEST_F(AnswerLogTest, ABrokenAnswerIsLoggedWithItsWholeSize) {
  // The stray closing tag stops the parse within the first 20 bytes. The whole body has 20 + 20000
  // + 11 = 20031 bytes, a size that cannot come from what the parser read.
  const std::string body = "<ENVELOPE><BODY></X>" + std::string(20000, ' ') + "</ENVELOPE>";
  http_->Answer(200, body);
  Client client = MakeClient();
  auto ledgers = client.GetLedgers("Acme");
  ASSERT_FALSE(ledgers.ok());
  EXPECT_TRUE(ledgers.error().Text().starts_with("failed to parse ledgers response: "))
      << ledgers.error().Text();
  const std::string size = "\"bodySize\":" + std::to_string(body.size());
  EXPECT_EQ(log_->Count("\"msg\":\"Tally raw XML preview\""), 1u);
  EXPECT_EQ(log_->Count(size + ",\"previewSize\":10,\"truncated\":true"), 1u);
  // The closing brace right after the size sets this line apart from the preview line, where a
  // comma follows the same number.
  EXPECT_EQ(log_->Count(size + "}"), 1u) << "the received line carries the same size";
}

TEST(RawLogLimitTest, SignedWholeNumbersCount) {
  // Surrounding spaces and one sign are accepted. Negative, exponent, empty and doubly signed
  // texts fall back to 4000, while "-0" counts as zero.
  const std::pair<const char*, size_t> cases[] = {{"+10", 10},   {"-0", 0},  {" 25 ", 25}, {"-5", 4000},
                                                  {"1e3", 4000}, {"", 4000}, {"+-1", 4000}};
  for (const auto& [text, expected] : cases) {
    // The limit has to be read from the environment on each call: a value kept from the first case
    // would give 10 for all the others.
    testing::SetEnv("TALLY_RAW_LOG_CHAR_LIMIT", text);
    EXPECT_EQ(RawLogCharLimit(), expected) << text;
  }
  testing::UnsetEnv("TALLY_RAW_LOG_CHAR_LIMIT");
}

}  // namespace
}  // namespace brenvault::tally
