// Who may use the control channel: whoever can read the key the service makes anew at each start
// ("control.key" in the data folder: administrators and connector users, nobody else). Each request
// carries a fresh nonce and an HMAC of it and the body under that key; each answer carries an HMAC of
// the same nonce and its body. The key itself never crosses the socket, so a program that took the
// port while the service was down learns nothing it can reuse, and its answers are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault::ipc {

inline constexpr char kControlKeyFile[] = "control.key";
inline constexpr char kNonceHeader[] = "X-Brenvault-Nonce";
inline constexpr char kProofHeader[] = "X-Brenvault-Proof";
// When the request was made, in whole seconds since 1970; under the proof, so it cannot be moved.
inline constexpr char kTimeHeader[] = "X-Brenvault-Time";

std::string ControlKeyPath(const std::string& data_dir);

// 32 bytes from the system's cryptographic source, as 64 hex digits.
[[nodiscard]] Result<std::string> NewControlKey();
// Writes the key as a new file, owned by this account, readable by the connector's group (the data
// folder's), writable by nobody else.
[[nodiscard]] Status WriteControlKey(const std::string& path, const std::string& key);
[[nodiscard]] Result<std::string> ReadControlKey(const std::string& path);

// 32 random hex digits.
[[nodiscard]] Result<std::string> NewNonce();
// This moment as a request's time: whole seconds since 1970, as a number and in decimal.
int64_t RequestTimeSeconds();
std::string RequestTimeNow();
std::string RequestProof(std::string_view key, std::string_view nonce, std::string_view sent_at,
                         std::string_view body);
std::string ResponseProof(std::string_view key, std::string_view nonce, std::string_view body);
// Compares in time that does not depend on where the texts differ.
bool ProofsEqual(std::string_view expected, std::string_view given);

}  // namespace brenvault::ipc
