// Pairing: a code for the user to claim in the phone app, polled until the claim brings credentials;
// and the device identity sent with it.
#pragma once

#include <string>

#include "api/client.h"

namespace brenvault::api {

struct InitConnectorResponse {
  std::string pairing_code;
  std::string poll_token;
  bool restore_mode = false;
};

struct PollStatusResponse {
  std::string status;
  std::string connector_id;
  std::string api_key;
  std::string api_secret;
  bool restore_mode = false;
};

// SHA-256 of the hex HMAC-SHA256 of the machine's installation identifier under a fixed application id.
[[nodiscard]] Result<std::string> GetFingerprint();
std::string FingerprintFromMachineID(const std::string& machine_id);
// The host name, or "Unknown-PC" when it cannot be read.
std::string GetMachineName();
// A pairing code for logs: enough to tell two attempts apart, not enough to claim one.
std::string MaskPairingCode(const std::string& code);

class PairingService {
 public:
  PairingService(Client& client, Store& store, const Logger& logger);
  [[nodiscard]] Result<InitConnectorResponse> InitConnector();
  [[nodiscard]] Result<PollStatusResponse> PollForClaimOnce(const std::string& poll_token);

 private:
  Client& client_;
  Store& store_;
  Logger logger_;
};

// Empty when the claim carries all three credentials, else "claimed connector response missing ...".
Status ValidateClaimedCredentials(const PollStatusResponse& response);

}  // namespace brenvault::api
