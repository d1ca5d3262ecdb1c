/*
 * Builds the JSON answers of the simulator and supplies its clock and random hex text.
 */
#include "cloud_http.h"

#include <httplib.h>

#include <chrono>

#include "core/random.h"

namespace brenvault::cloudsim {

void Reply(httplib::Response& response, const nlohmann::json& body, int status) {
  response.status = status;
  // The replace handler puts a substitute character for invalid UTF-8, where dump would otherwise
  // throw.
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

void ReplyError(httplib::Response& response, int status, const std::string& code,
                const std::string& message) {
  Reply(response, nlohmann::json{{"message", message}, {"code", code}}, status);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string random = RandomBytes(bytes).value_or(std::string(bytes, '\x5a'));
  std::string text;
  for (const char c : random) {
    // High half first: the byte 0xA7 becomes "a7", so the text is twice as long as the byte count.
    text += kHex[static_cast<unsigned char>(c) >> 4];
    text += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

}  // namespace brenvault::cloudsim
