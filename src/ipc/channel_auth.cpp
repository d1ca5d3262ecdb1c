/*
 * Makes and stores the key both ends of the control channel share, and computes the HMACs that
 * show a message came from a holder of that key. The server writes a fresh key when it starts. The
 * client reads it back for a request, then sends a new nonce, the time and a proof over both and
 * the body. The server recomputes that proof and answers with one over the same nonce and its own
 * body. Nothing here remembers a nonce or judges a time; the server does both.
 */
#include "ipc/channel_auth.h"

#include <chrono>

#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/files.h"

namespace brenvault::ipc {
namespace {

// A key of any other form is not one the service wrote.
constexpr size_t kKeyHexDigits = 64;

Result<std::string> RandomHex(size_t bytes) {
  auto random = RandomBytes(bytes);
  if (!random) return random.error();
  return LowerHex(*random);
}

// A request signs "request\n<nonce>\n<sent_at>\n<body>", an answer "response\n<nonce>\n<body>".
// The leading word stops a request's proof from being echoed back as an answer's. Both ends must
// build identical bytes, or the proofs no longer match.
std::string Proof(std::string_view direction, std::string_view key, std::string_view nonce,
                  std::string_view body) {
  std::string message;
  message.reserve(direction.size() + nonce.size() + body.size() + 2);
  message.append(direction).append("\n").append(nonce).append("\n").append(body);
  return HmacSha256Hex(key, message);
}

}  // namespace

std::string ControlKeyPath(const std::string& data_dir) { return data_dir + "/" + kControlKeyFile; }

Result<std::string> NewControlKey() { return RandomHex(kKeyHexDigits / 2); }

Status WriteControlKey(const std::string& path, const std::string& key) {
  // A new file renamed over the name: whatever another account left there (its owner, its mode, a
  // link) is replaced, never written through or kept.
  return platform::ReplaceFileAtomically(path, key, platform::FileAccess::kGroupRead);
}

Result<std::string> ReadControlKey(const std::string& path) {
  auto key = platform::ReadStateFile(path, 4096);
  if (!key) {
    return key.error().Wrap(
        "cannot read the control channel's key (is the service running, and is this "
        "account allowed to use the connector?)");
  }
  // A text with a trailing line feed has 65 characters and is refused, as are upper-case digits.
  if (key->size() != kKeyHexDigits || key->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error("the control channel's key " + Quote(path) + " is not one the service wrote");
  }
  return key;
}

Result<std::string> NewNonce() { return RandomHex(16); }

int64_t RequestTimeSeconds() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_1970).count();
}

std::string RequestTimeNow() { return std::to_string(RequestTimeSeconds()); }

std::string RequestProof(std::string_view key, std::string_view nonce, std::string_view sent_at,
                         std::string_view body) {
  std::string stamped;
  stamped.reserve(sent_at.size() + body.size() + 1);
  stamped.append(sent_at).append("\n").append(body);
  return Proof("request", key, nonce, stamped);
}

std::string ResponseProof(std::string_view key, std::string_view nonce, std::string_view body) {
  return Proof("response", key, nonce, body);
}

bool ProofsEqual(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // OR keeps every differing bit, so the loop has no reason to stop early.
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

}  // namespace brenvault::ipc
