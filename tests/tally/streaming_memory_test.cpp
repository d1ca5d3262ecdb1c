// The streamed reads keep no records: the allocator's bytes in use stay flat however large the answer,
// where the reads that return a list grow with it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>

#include "sim_answers.h"
#include "support/capturing_sink.h"
#include "tally/client.h"

namespace brenvault::tally {
namespace {

// Heap chunks and the large blocks the allocator maps on their own.
size_t BytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Tally answering from a simulated company in this thread, piece by piece, while the bytes in use are
// sampled after every piece the reader took.
class SampledTally final : public net::HttpClient {
 public:
  explicit SampledTally(const tallysim::SimWorld& world) : world_(world) {}

  Result<net::HttpOutcome> Send(const net::HttpRequest& request, const net::HttpHandlers& handlers) override {
    auto parsed = tallysim::ParseSimRequest(request.body);
    if (!parsed) return parsed.error();
    if (handlers.on_headers) handlers.on_headers(200);
    const size_t before = BytesInUse();
    growth = 0;
    Status consumed = Ok();
    tallysim::WriteAnswer(world_, *parsed, {}, [&](std::string_view piece) {
      consumed = handlers.on_body(piece);
      const size_t now = BytesInUse();
      growth = std::max(growth, now > before ? now - before : 0);
      return consumed.ok();
    });
    if (!consumed) return consumed.error();
    return net::HttpOutcome{200, {}};
  }

  size_t growth = 0;  // the most bytes in use beyond those at the start of the last answer

 private:
  const tallysim::SimWorld& world_;
};

class StreamingMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tallysim::GeneratorOptions options;
    options.companies = 1;
    options.vouchers = 20000;  // an answer of ~17 MB, hundreds of times one record
    world_ = new tallysim::SimWorld(tallysim::GenerateWorld(options));
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    http_ = std::make_shared<SampledTally>(*world_);
    ClientSettings settings;
    settings.address = [] { return TallyAddress{"simulated", 9000}; };
    client_ = std::make_unique<Client>(settings, testing::CapturingLogger(log_), http_);
  }

  const std::string& Company() const { return world_->companies.at(0).name; }

  // The growth of the list-returning read first: where it shows nothing, the allocator keeps no
  // statistics this test can read (a sanitizer's allocator replaces it).
  void ExpectFlat(size_t kept_growth, size_t streamed_growth, size_t records) {
    if (kept_growth < 4u << 20) GTEST_SKIP() << "the allocator's statistics are not available here";
    EXPECT_GT(records, 10000u);
    EXPECT_LT(streamed_growth, 2u << 20) << "kept: " << kept_growth;
  }

  static tallysim::SimWorld* world_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<SampledTally> http_;
  std::unique_ptr<Client> client_;
};

tallysim::SimWorld* StreamingMemoryTest::world_ = nullptr;

TEST_F(StreamingMemoryTest, StreamedVouchersAreNotKept) {
  auto kept = client_->GetVouchers(Company(), "20000101", "20991231");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  const size_t kept_growth = http_->growth;
  size_t streamed = 0;
  ASSERT_TRUE(client_
                  ->StreamVouchers(Company(), "20000101", "20991231",
                                   [&](Voucher&& /*voucher*/) {
                                     ++streamed;
                                     return Ok();
                                   })
                  .ok());
  EXPECT_EQ(streamed, kept->size());
  ExpectFlat(kept_growth, http_->growth, streamed);
}

TEST_F(StreamingMemoryTest, StreamedScanRowsAreNotKept) {
  auto kept = client_->GetVoucherAlterIDScan(Company(), "20000101", "20991231");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  const size_t kept_growth = http_->growth;
  size_t streamed = 0;
  auto available = client_->StreamVoucherAlterIDScan(Company(), "20000101", "20991231",
                                                     [&](const VoucherScanEntry& /*row*/) { ++streamed; });
  ASSERT_TRUE(available.ok() && *available);
  EXPECT_EQ(streamed, kept->rows.size());
  ExpectFlat(kept_growth, http_->growth, streamed);
}

}  // namespace
}  // namespace brenvault::tally
