#include "core/signature.h"

#include <string>

namespace brenvault {

// The shape is checked here, once for both systems; the backend does the arithmetic.
Status VerifyP256Signature(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  if (public_key.size() != kP256PublicKeyBytes) return Error("the public key is not 65 bytes");
  if (signature.size() != kP256SignatureBytes) {
    return Error("the signature is " + std::to_string(signature.size()) + " bytes, not 64");
  }
  if (public_key[0] != '\x04') return Error("the public key is not an uncompressed P-256 point");
  return VerifyP256SignatureOfShape(public_key, message, signature);
}

}  // namespace brenvault
