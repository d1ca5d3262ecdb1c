// Every Tally operation decodes the same bytes: cleaner, streaming XML parser and each decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "support/flat_record_capture.h"
#include "tally/client.h"
#include "tally/decoders.h"
#include "tally/xml_cleaner.h"

using namespace brenvault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Logger logger = fuzz::DroppingLogger();
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  tally::ClientSettings settings;
  settings.address = [] { return tally::TallyAddress{"fuzz", 9000}; };
  tally::Client client(settings, logger, std::make_shared<fuzz::AnswerHttpClient>(answer, 200));
  (void)client.GetCompanies();
  (void)client.GetGroups("Acme");
  (void)client.GetLedgers("Acme");
  (void)client.GetLedgerAlterIDScan("Acme");
  (void)client.GetVouchers("Acme", "20240401", "20240430");
  (void)client.GetVoucherAlterIDScan("Acme", "20240401", "20240430");
  (void)client.GetStockItems("Acme");
  (void)client.GetOutstanding("Acme");
  (void)client.GetProfitAndLoss("Acme", "20240401", "20250331");

  // Vouchers are read flat, straight from the parser's events: they must hold what their trees give.
  const std::string cleaned = tally::SanitizeXml(answer);
  testing::TreeRecordCapture trees("VOUCHER", tally::VoucherShape());
  testing::FlatRecordCapture flat("VOUCHER", tally::VoucherShape());
  const bool read_as_trees = tally::DecodeXml(cleaned, trees).ok();
  const bool read_flat = tally::DecodeXml(cleaned, flat).ok();
  if (read_as_trees != read_flat || (read_flat && trees.records != flat.records)) __builtin_trap();
  return 0;
}
