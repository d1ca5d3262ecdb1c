// Every Tally operation decodes the same bytes: cleaner, streaming XML parser and each decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tally/client.h"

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
  return 0;
}
