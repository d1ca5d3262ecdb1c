// Windows data protection: DPAPI in the local-machine scope, so the service and the desktop app (other
// accounts on the same machine) can both turn the credentials back, and no other machine can. The
// machine identifier goes in as DPAPI's extra entropy, which also keeps two test protectors apart.
//
// Blob layout: "BVW1" | DPAPI blob of (32-byte random key | plain) | HMAC-SHA256 under that key of
// "BVW1" and the DPAPI blob. DPAPI leaves parts of its own blob (descriptions, key identifiers)
// unauthenticated; the HMAC makes any altered byte fail, with a key only this machine can recover.
#include "platform/data_protection.h"

#include <windows.h>
// windows.h first: dpapi.h needs its types.
#include <dpapi.h>

#include <memory>

#include "core/hash.h"
#include "core/random.h"
#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

constexpr std::string_view kApplicationID = "brenvault-connector/data-protection/v1:";
constexpr std::string_view kMagic = "BVW1";
constexpr size_t kKeySize = 32;
constexpr size_t kMacSize = 64;  // hex

std::string MacOf(std::string_view key, std::string_view dpapi_blob) {
  return HmacSha256Hex(key, std::string(kMagic) + std::string(dpapi_blob));
}

// Compared in a time that does not depend on where the texts differ, so a probe learns nothing from how
// fast it fails.
bool EqualInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

Error NotProtectedHere() {
  return Error("the data was not protected on this machine or was altered", ErrorCode::kInvalidInput);
}

DATA_BLOB BlobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string TakeOutput(DATA_BLOB& output) {
  const std::unique_ptr<void, windows::LocalFreer> owner(output.pbData);
  return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

class DpapiProtector final : public DataProtector {
 public:
  explicit DpapiProtector(const std::string& machine_id)
      : entropy_(std::string(kApplicationID) + machine_id) {}

  Result<std::string> Protect(std::string_view plain) const override {
    auto key = RandomBytes(kKeySize);
    if (!key) return key.error().Wrap("generate key");
    const std::string keyed_plain = *key + std::string(plain);
    DATA_BLOB input = BlobOf(keyed_plain);
    DATA_BLOB entropy = BlobOf(entropy_);
    DATA_BLOB output{};
    if (!::CryptProtectData(&input, L"brenvault", &entropy, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &output)) {
      return windows::LastWindowsError("CryptProtectData");
    }
    const std::string dpapi_blob = TakeOutput(output);
    return std::string(kMagic) + dpapi_blob + MacOf(*key, dpapi_blob);
  }

  Result<std::string> Unprotect(std::string_view blob) const override {
    if (blob.size() <= kMagic.size() + kMacSize || blob.substr(0, kMagic.size()) != kMagic) {
      return Error("not a protected blob", ErrorCode::kInvalidInput);
    }
    const std::string_view dpapi_blob = blob.substr(kMagic.size(), blob.size() - kMagic.size() - kMacSize);
    const std::string_view mac = blob.substr(blob.size() - kMacSize);
    DATA_BLOB input = BlobOf(dpapi_blob);
    DATA_BLOB entropy = BlobOf(entropy_);
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &output)) {
      return windows::LastWindowsError("CryptUnprotectData")
          .Wrap("the data was not protected on this machine or was altered");
    }
    const std::string keyed_plain = TakeOutput(output);
    if (keyed_plain.size() < kKeySize ||
        !EqualInConstantTime(MacOf(keyed_plain.substr(0, kKeySize), dpapi_blob), mac)) {
      return NotProtectedHere();
    }
    return keyed_plain.substr(kKeySize);
  }

 private:
  std::string entropy_;
};

}  // namespace

DataProtectionNames MachineDataProtectionNames() { return {"CryptProtectData", "CryptUnprotectData"}; }

std::shared_ptr<const DataProtector> DataProtectorForMachine(const std::string& machine_id) {
  return std::make_shared<DpapiProtector>(machine_id);
}

}  // namespace brenvault::platform
