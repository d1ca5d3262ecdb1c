#include "platform/data_protection.h"

#include <memory>
#include <utility>

#include "platform/machine_identity.h"

namespace brenvault::platform {
namespace {

// Stands in when the machine identifier cannot be read: nothing can be protected or recovered.
class UnavailableProtector final : public DataProtector {
 public:
  explicit UnavailableProtector(Error cause) : cause_(std::move(cause)) {}
  Result<std::string> Protect(std::string_view) const override { return cause_; }
  Result<std::string> Unprotect(std::string_view) const override { return cause_; }

 private:
  Error cause_;
};

}  // namespace

std::shared_ptr<const DataProtector> MachineDataProtector() {
  auto machine_id = ReadMachineID();
  if (!machine_id) {
    return std::make_shared<UnavailableProtector>(machine_id.error().Wrap("machine key unavailable"));
  }
  return DataProtectorForMachine(*machine_id);
}

}  // namespace brenvault::platform
