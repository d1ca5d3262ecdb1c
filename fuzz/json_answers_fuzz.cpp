// Every JSON the connector reads from outside: control requests and answers, config.json, the
// cloud's answers (pairing, companies, baseline, bulk import status, errors) and the update files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "api/company_service.h"
#include "api/endpoints.h"
#include "api/pairing.h"
#include "config/connector_config.h"
#include "config/store.h"
#include "core/json_read.h"
#include "fuzz_support.h"
#include "ipc/protocol.h"
#include "platform/data_protection.h"
#include "update/manifest.h"

using namespace brenvault;

namespace {

// One store serves all inputs of the process: it is built on the first call and never deleted, so
// the folder and credentials are set up once and not per input.
Store& PairedStore() {
  static Store* store = [] {
    // mkdtemp replaces the X characters in place, so the name has to be a writable string.
    static std::string folder = "/tmp/brenvault-fuzz-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    auto* made = new Store(fuzz::DroppingLogger(), StoreOptions{folder,
                                                                platform::DataProtectorForMachine("fuzz"),
                                                                "https://cloud.test/api/v1",
                                                                nullptr,
                                                                {},
                                                                false});
    // Without a key and a secret, api::Client returns before sending any signed request, and the
    // fuzzer's bytes would never reach the decoders behind it.
    made->SetConnectorCredentials("con", "key", "secret");
    return made;
  }();
  return *store;
}

// Each call below gets the same body as its answer. The status picks the path: 200 leads into the
// decoders, 409 into the error formatting. The HTTP client only views body, so body must outlive
// it.
void CloudAnswers(std::string_view body, long status) {
  Store& store = PairedStore();
  api::Client client(store, fuzz::DroppingLogger(), std::make_shared<fuzz::AnswerHttpClient>(body, status));
  api::CompanyService companies(client, store, fuzz::DroppingLogger());
  (void)companies.GetCompanies();
  (void)companies.GetCompanyByID("cmp");
  (void)companies.CreateCompany("Acme");
  (void)api::GetVoucherBaseline(client, "cmp");
  (void)api::GetPresignedUploadURL(client, "cmp", "vouchers");
  (void)api::GetBulkImportStatus(client, "cmp", "imp");
  (void)api::GetBulkImportBatchStatus(client, "cmp", "batch");
  api::PairingService pairing(client, store, fuzz::DroppingLogger());
  if (auto polled = pairing.PollForClaimOnce("token")) (void)api::ValidateClaimedCredentials(*polled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Nesting past the bound is refused before anything parses it; within it, every reader below copies,
  // frees and writes out what it got.
  const bool shallow = CheckJsonDepth(text).ok();
  const bool parsed = !ParseJsonBounded(text).is_discarded();
  // The bounded parse must succeed exactly when the depth is allowed and the library accepts the
  // text: "[1" is shallow but incomplete, so it has to be discarded. The && keeps accept away from
  // text nested too deeply.
  if (parsed != (shallow && nlohmann::json::accept(text))) std::abort();
  (void)ipc::DecodeRequest(text);
  (void)ipc::DecodeResponse(text);
  (void)ParseConnectorConfig(text);
  // A manifest that decodes is also encoded again, so the writer meets odd but accepted values.
  if (auto manifest = update::DecodeManifest(text)) (void)update::EncodeUpdateCommand({*manifest, "1.0.4"});
  (void)update::DecodeUpdateCommand(text);
  (void)api::FormatAPIError(400, text);
  CloudAnswers(text, 200);
  CloudAnswers(text, 409);
  return 0;
}
