// release-sign: the release pipeline's signing command. It runs where the private release key is kept
// (offline), never on the cloud or a connector.
//
//   release-sign public --key FILE
//       prints the key's public point in hex, the form packaging/release-keys.txt lists
//   release-sign sign --key FILE --key-id ID [--channel stable] [--valid-days 30] < manifest.json
//       prints the manifest with its channel, expiry and signature set
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "core/text.h"
#include "core/time_text.h"
#include "release_signer.h"

namespace {

using namespace brenvault;

constexpr char kUsage[] =
    "usage: release-sign public --key FILE\n"
    "       release-sign sign --key FILE --key-id ID [--channel stable] [--valid-days 30] < manifest.json\n"
    "A key is made with: openssl ecparam -name prime256v1 -genkey -noout -out release-key.pem\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "release-sign: %s\n", message.c_str());
  return 1;
}

int SignManifest(const releasesign::Signer& signer, const std::map<std::string, std::string>& flags) {
  const auto flag = [&](const std::string& name, const std::string& fallback) {
    const auto found = flags.find(name);
    return found == flags.end() ? fallback : found->second;
  };
  if (!flags.contains("--key-id")) return Fail("--key-id is required");
  const std::string text(std::istreambuf_iterator<char>(std::cin), {});
  auto manifest = update::DecodeManifest(text);
  if (!manifest) return Fail("the manifest does not read: " + manifest.error().Text());
  int valid_days = 0;
  try {
    valid_days = std::stoi(flag("--valid-days", "30"));
  } catch (const std::exception&) {
    return Fail("--valid-days takes a number of days");
  }
  if (valid_days < 1 || valid_days > 366) return Fail("--valid-days must be 1 to 366");
  manifest->channel = flag("--channel", "stable");
  manifest->expires = FormatUtcSeconds(std::chrono::system_clock::now() + std::chrono::days(valid_days));
  if (Status signed_ok = signer.SignManifest(*manifest, flags.at("--key-id")); !signed_ok) {
    return Fail(signed_ok.error().Text());
  }
  auto encoded = update::EncodeManifest(*manifest);
  if (!encoded) return Fail(encoded.error().Text());
  std::printf("%s\n", encoded->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 2 != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if (!flags.contains("--key")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto signer = releasesign::Signer::FromPemFile(flags["--key"]);
  if (!signer) return Fail(signer.error().Text());
  if (command == "public") {
    std::printf("%s\n", LowerHex(signer->PublicKey()).c_str());
    return 0;
  }
  if (command == "sign") return SignManifest(*signer, flags);
  std::fputs(kUsage, stderr);
  return 2;
}
