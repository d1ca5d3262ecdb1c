/*
 * Sends JSON calls to the cloud API and turns each answer into either the body text or an Error.
 * Signed calls meet in Signed, which reads the key pair from the store, signs a canonical text of
 * the request and hands the result to Send; DoRequest and DoRequestWithAuth skip the signing and
 * go to Send directly. Send reports any HTTP status as a success, so its callers judge the status,
 * and those of 400 and above become errors through FormatAPIError. Missing credentials and a 401
 * on a signed call are passed to the hooks; nothing here changes the store.
 */
#include "api/client.h"

#include "config/store.h"
#include "core/build_info.h"
#include "core/hash.h"
#include "core/json_read.h"
#include "core/random.h"
#include "core/text.h"
#include "core/url.h"

namespace brenvault::api {
namespace {

// Bounds what a preview puts in the log; the errors from FormatAPIError still quote the whole
// body.
constexpr size_t kPreviewBytes = 1024;

// The percent-decoded path of a full URL, exactly as written (doubled slashes kept).
Result<std::string> URLPath(const std::string& url) {
  auto parts = ParseURL(url);
  if (!parts) return parts.error();
  return PercentDecode(parts->path);
}

// Whole seconds since the epoch, with the fraction cut off: 1700000000.9 s gives "1700000000".
std::string Seconds(SystemTime now) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

// Uses up the writer and encodes once, so every later Bytes() call gives the same text to hash and
// to send.
RequestBody RequestBody::FromWriter(JsonWriter&& writer) {
  RequestBody body;
  body.encoded_ = std::move(writer).Finish();
  return body;
}

Result<std::string> RequestBody::Bytes() const {
  // A body never filled from a writer is empty, not an error; DoSignedRequestTo relies on this.
  if (!encoded_) return std::string();
  return *encoded_;
}

JsonWriter BodyWriter() { return JsonWriter(JsonStyle{.indent = false, .escape_html = true}); }

Result<std::string> NewUuidV4() {
  auto bytes = RandomBytes(16);
  if (!bytes) return bytes.error();
  std::string& b = *bytes;
  // Fixes the version and variant bits that mark a random UUID; the other 122 bits stay random.
  // Byte 6 keeps its low four bits (0xAB becomes 0x4B) and byte 8 its low six (0xFF becomes 0xBF).
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise shift to a
    // negative index.
    text += kHex[static_cast<unsigned char>(b[i]) >> 4];
    text += kHex[static_cast<unsigned char>(b[i]) & 0xF];
  }
  return text;
}

Result<std::string> CanonicalText(const std::string& method, const std::string& full_url,
                                  const std::string& timestamp, const std::string& nonce,
                                  std::string_view body) {
  auto path = URLPath(full_url);
  if (!path) return path.error();
  return "v1:" + method + ":" + *path + ":" + timestamp + ":" + nonce + ":" + Sha256Hex(body);
}

std::string ResponsePreview(std::string_view body) {
  // A body of exactly 1024 bytes is returned whole; one of 1025 is cut and marked. The cut counts
  // bytes, so it can split a UTF-8 character.
  if (body.size() <= kPreviewBytes) return std::string(body);
  return std::string(body.substr(0, kPreviewBytes)) + "...[truncated]";
}

namespace {

std::string ReasonPhrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Statuses without a phrase above fall back to their class: 507 gives "server error", 418
      // "client error".
      return status >= 500 ? "server error" : "client error";
  }
}

}  // namespace

Error FormatAPIError(long status, std::string_view body) {
  const std::string prefix = "API error " + std::to_string(status);
  std::string message, code;
  auto document = ParseJsonBody(body);
  // The && keeps FieldReader from touching a document that failed to parse.
  const bool decoded =
      document.ok() && FieldReader(*document).Text("message", message).Text("code", code).Done().ok();
  // An empty body says nothing more than the status; the reason phrase is the detail then.
  if (TrimSpace(body).empty()) return Error(prefix + " (" + ReasonPhrase(status) + ", no details given)");
  // An answer that is not the expected JSON, such as a proxy's HTML page, or one with a blank
  // message is quoted as it came. With both fields, a 409 reads "API error 409 (CODE): message".
  if (!decoded || TrimSpace(message).empty()) return Error(prefix + ": " + std::string(body));
  if (!TrimSpace(code).empty()) return Error(prefix + " (" + code + "): " + message);
  return Error(prefix + ": " + message);
}

Client::Client(Store& store, const Logger& logger, std::shared_ptr<net::HttpClient> http, AuthHooks hooks,
               ClientOptions options)
    : store_(store),
      logger_(logger.With({{"component", "APIClient"}})),
      http_(std::move(http)),
      hooks_(std::move(hooks)),
      options_(std::move(options)) {
  // Signed calls both functions without checking them, so neither may stay empty after
  // construction.
  if (!options_.nonce) options_.nonce = NewUuidV4;
  if (!options_.clock) options_.clock = SystemClock();
}

Result<Client::Response> Client::Send(const std::string& method, const std::string& url,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      std::string body, size_t response_limit, bool follow_redirects) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = options_.timeout;
  request.follow_redirects = follow_redirects;

  Response response;
  bool headers_seen = false;
  net::HttpHandlers handlers;
  // Tells a failure before any answer ("request failed") from one while the body was arriving
  // ("failed to read response").
  handlers.on_headers = [&](long) { headers_seen = true; };
  handlers.on_body = [&](std::string_view chunk) -> Status {
    // Checked before appending, so the kept body never passes the limit: with a limit of 10 and 8
    // bytes held, a chunk of 3 is refused. A limit of 0 means none.
    if (response_limit > 0 && response.body.size() + chunk.size() > response_limit) {
      return Error("the answer is longer than " + std::to_string(response_limit) + " bytes");
    }
    response.body.append(chunk);
    return Ok();
  };
  auto sent = http_->Send(request, handlers);
  if (!sent) return sent.error().Wrap(headers_seen ? "failed to read response" : "request failed");
  response.status = sent->status;
  return response;
}

Result<std::string> Client::DoSignedRequest(const std::string& method, const std::string& path,
                                            const RequestBody& body) {
  return DoSignedRequestWithCompany(method, path, "", body);
}

Result<std::string> Client::DoSignedRequestWithCompany(const std::string& method, const std::string& path,
                                                       const std::string& company_id,
                                                       const RequestBody& body) {
  return Signed(store_.GetAPIBaseURL(), method, path, company_id, body);
}

// Signs with the stored key pair whatever base_url is, and sends an empty body.
Result<std::string> Client::DoSignedRequestTo(const std::string& base_url, const std::string& method,
                                              const std::string& path, size_t response_limit) {
  return Signed(base_url, method, path, "", {}, response_limit);
}

Result<std::string> Client::Signed(const std::string& base_url, const std::string& method,
                                   const std::string& path, const std::string& company_id,
                                   const RequestBody& body, size_t response_limit) {
  const std::string api_key = store_.GetAPIKey();
  const std::string api_secret = store_.GetAPISecret();
  // Stops before anything is sent. The error carries the same code as a 401 answer, so callers can
  // treat both as unpaired.
  if (api_key.empty() || api_secret.empty()) {
    if (hooks_.on_missing_credentials) hooks_.on_missing_credentials();
    return Error("connector not paired: missing api_key or api_secret", ErrorCode::kUnauthorized);
  }
  const std::string url = base_url + path;
  const std::string timestamp = Seconds(options_.clock());
  auto nonce = options_.nonce();
  if (!nonce) return nonce.error().Wrap("failed to generate request nonce");
  // The same bytes are hashed here and later moved into Send; encoding or altering the body in
  // between would break the signature. The canonical text must be built before that move.
  auto bytes = body.Bytes();
  if (!bytes) return bytes.error().Wrap("failed to marshal request body");
  auto canonical = CanonicalText(method, url, timestamp, *nonce, *bytes);
  if (!canonical) return canonical.error().Wrap("failed to parse URL");

  // The timestamp and nonce headers repeat the strings that were signed, since the receiver needs
  // them to rebuild the canonical text.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"X-Api-Key", api_key},
      {"X-Signature", HmacSha256Hex(api_secret, *canonical)},
      {"X-Timestamp", timestamp},
      {"X-Nonce", *nonce},
      {"X-Connector-Version", kConnectorVersion},
      {"X-Connector-Capabilities", kConnectorCapabilities}};
  if (!company_id.empty()) headers.emplace_back("X-Company-ID", company_id);

  logger_.Debug("Sending signed request", {{"method", method}, {"path", path}, {"companyID", company_id}});
  // A signed request goes only where it was addressed: a redirect would carry the key and the
  // signature to whatever address the answer names (another host, plain http).
  auto response = Send(method, url, std::move(headers), std::move(*bytes), response_limit,
                       /*follow_redirects=*/false);
  if (!response) return response.error();
  // Without this check a 3xx would pass the tests below and its body would be returned as a
  // success.
  if (response->status >= 300 && response->status < 400) {
    logger_.Error("The cloud redirected a signed request; it is not sent on",
                  {{"method", method}, {"path", path}, {"status", response->status}});
    return Error("the cloud answered HTTP " + std::to_string(response->status) +
                 " (a redirect): a signed request is not sent on to another address; check apiBaseUrl");
  }

  // Must come before the general test for 400 and above, which would return an error without the
  // unauthorized code and never run the hook.
  if (response->status == 401) {
    logger_.Error(
        "[AUTH] 401 Unauthorized \xE2\x80\x94 connector has been removed from server, clearing credentials",
        {{"path", path},
         {"responseSize", response->body.size()},
         {"responsePreview", ResponsePreview(response->body)}});
    if (hooks_.on_unauthorized) hooks_.on_unauthorized();
    return Error("connector unpaired: API returned 401 Unauthorized", ErrorCode::kUnauthorized);
  }
  if (response->status >= 400) return FormatAPIError(response->status, response->body);
  return std::move(response->body);
}

// Needs no stored credentials, so it works before pairing. A 401 here is an ordinary API error:
// the hooks are not called.
Result<std::string> Client::DoRequest(const std::string& method, const std::string& path,
                                      const RequestBody& body) {
  auto bytes = body.Bytes();
  if (!bytes) return bytes.error().Wrap("failed to marshal request body");
  auto response =
      Send(method, store_.GetAPIBaseURL() + path, {{"Content-Type", "application/json"}}, std::move(*bytes));
  if (!response) return response.error();
  if (response->status >= 400) {
    logger_.Warn("Signed request failed", {{"method", method},
                                           {"path", path},
                                           {"status", response->status},
                                           {"responseSize", response->body.size()},
                                           {"responsePreview", ResponsePreview(response->body)}});
    return FormatAPIError(response->status, response->body);
  }
  return std::move(response->body);
}

Result<std::string> Client::DoRequestWithAuth(const std::string& method, const std::string& path,
                                              const RequestBody& body, const std::string& authorization) {
  auto bytes = body.Bytes();
  if (!bytes) return bytes.error().Wrap("failed to marshal request body");
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  // The value is sent exactly as given, so the caller includes any scheme word such as "Bearer".
  // An empty one leaves the header out.
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  auto response = Send(method, store_.GetAPIBaseURL() + path, std::move(headers), std::move(*bytes));
  if (!response) return response.error();
  if (response->status >= 400) return FormatAPIError(response->status, response->body);
  return std::move(response->body);
}

}  // namespace brenvault::api
