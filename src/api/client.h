// The cloud API client: URL joining, JSON bodies, HMAC-signed requests and uniform error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace brenvault {
class Store;
}  // namespace brenvault

namespace brenvault::api {

inline constexpr char kConnectorCapabilities[] = "voucher_entries_v1";

// A request body: absent, JSON text, or the reason a record could not be encoded.
class RequestBody {
 public:
  RequestBody() = default;
  static RequestBody FromWriter(JsonWriter&& writer);
  template <typename Record>
  static RequestBody Of(const Record& record) {
    JsonWriter writer(JsonStyle{.indent = false, .escape_html = true});
    WriteJson(writer, record);
    return FromWriter(std::move(writer));
  }
  [[nodiscard]] bool present() const { return encoded_.has_value(); }
  // The bytes to send ("" when absent), or the encoding error.
  [[nodiscard]] Result<std::string> Bytes() const;

 private:
  std::optional<Result<std::string>> encoded_;
};

// The writer every request body is built with: compact, with "<", ">" and "&" escaped.
JsonWriter BodyWriter();

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  Clock clock = SystemClock();
  // Version-4 UUIDs for nonces; a failure stops the request before it is sent.
  std::function<Result<std::string>()> nonce;
};

// What the program does when a signed request finds the connector unpaired. The transport only
// reports it; the program's wiring decides (the service forgets the credentials and brings the app
// up, a terminal command does nothing more).
struct AuthHooks {
  // No API key or secret in the store; the request is not sent.
  std::function<void()> on_missing_credentials;
  // The cloud answered 401: the connector was removed from the account.
  std::function<void()> on_unauthorized;
};

class Client {
 public:
  // The store provides the base URL and the credentials at the moment of each request.
  Client(Store& store, const Logger& logger, std::shared_ptr<net::HttpClient> http, AuthHooks hooks = {},
         ClientOptions options = {});

  [[nodiscard]] Result<std::string> DoSignedRequest(const std::string& method, const std::string& path,
                                                    const RequestBody& body = {});
  [[nodiscard]] Result<std::string> DoSignedRequestWithCompany(const std::string& method,
                                                               const std::string& path,
                                                               const std::string& company_id,
                                                               const RequestBody& body = {});
  // Signed, to `base_url` instead of the store's: the update check asks the origin administrators
  // chose, which a connector user's settings cannot move. An answer longer than `response_limit`
  // bytes (0: no limit) is cut off and an error.
  [[nodiscard]] Result<std::string> DoSignedRequestTo(const std::string& base_url, const std::string& method,
                                                      const std::string& path, size_t response_limit = 0);
  // Unsigned, without credentials (pairing starts with it).
  [[nodiscard]] Result<std::string> DoRequest(const std::string& method, const std::string& path,
                                              const RequestBody& body = {});
  // Unsigned, with an "Authorization" header when `authorization` is not empty.
  [[nodiscard]] Result<std::string> DoRequestWithAuth(const std::string& method, const std::string& path,
                                                      const RequestBody& body,
                                                      const std::string& authorization);

  [[nodiscard]] Store& store() { return store_; }
  [[nodiscard]] const Logger& logger() const { return logger_; }

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  [[nodiscard]] Result<std::string> Signed(const std::string& base_url, const std::string& method,
                                           const std::string& path, const std::string& company_id,
                                           const RequestBody& body, size_t response_limit = 0);
  [[nodiscard]] Result<Response> Send(const std::string& method, const std::string& url,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      std::string body, size_t response_limit = 0,
                                      bool follow_redirects = true);

  Store& store_;
  Logger logger_;
  std::shared_ptr<net::HttpClient> http_;
  AuthHooks hooks_;
  ClientOptions options_;
};

// "API error 409 (code): message", or the whole body when it carries no usable message.
Error FormatAPIError(long status, std::string_view body);
// The body, cut to 1024 bytes followed by "...[truncated]" when longer.
std::string ResponsePreview(std::string_view body);
// "v1:METHOD:PATH:TIMESTAMP:NONCE:BODYHASH" where PATH is the percent-decoded path of the full URL.
[[nodiscard]] Result<std::string> CanonicalText(const std::string& method, const std::string& full_url,
                                                const std::string& timestamp, const std::string& nonce,
                                                std::string_view body);
// A random version-4 UUID, lower case and hyphenated.
[[nodiscard]] Result<std::string> NewUuidV4();

}  // namespace brenvault::api
