// The HTTP client on libcurl. Easy handles are pooled: a handle keeps its open connections between
// transfers, so a handle taken from the pool reuses them (Tally, the cloud and the control channel
// each see one handshake, not one per request).
#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/url.h"
#include "net/http_client.h"

namespace brenvault::net {
namespace {

// Idle handles kept for reuse; more concurrent requests than this still work, their handles are freed.
constexpr size_t kMaxIdleHandles = 8;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  const HttpHandlers* handlers = nullptr;
  BodySource* body_source = nullptr;
  CURL* handle = nullptr;
  bool headers_reported = false;
  std::optional<Error> consumer_error;
  std::optional<Error> source_error;

  void ReportHeaders() {
    if (headers_reported) return;
    headers_reported = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (handlers->on_headers) handlers->on_headers(status);
  }
};

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto got = transfer.body_source->Read(buffer, size * count);
  if (!got) {
    transfer.source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.ReportHeaders();
  const size_t length = size * count;
  if (!transfer.handlers->on_body) return length;
  Status consumed = transfer.handlers->on_body(std::string_view(data, length));
  if (!consumed) {
    transfer.consumer_error = consumed.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpOutcome> Send(const HttpRequest& request, const HttpHandlers& handlers) override {
    EasyHandle handle = TakeHandle();
    if (!handle) return Error("cannot create HTTP handle");
    auto outcome = Perform(handle.get(), request, handlers);
    GiveBack(std::move(handle));
    return outcome;
  }

 private:
  EasyHandle TakeHandle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back());
        idle_.pop_back();
        // Clears every option of the last request; its connections stay open for this one.
        curl_easy_reset(handle.get());
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void GiveBack(EasyHandle handle) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
  }

  static Result<HttpOutcome> Perform(CURL* h, const HttpRequest& request, const HttpHandlers& handlers) {
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      std::string line = name;
      line.append(": ").append(value);
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    Transfer transfer;
    transfer.handlers = &handlers;
    transfer.handle = h;
    transfer.body_source = request.body_source;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body_source != nullptr) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->Size()));
    } else if (request.method != "GET" && request.method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.stall_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // a signed path must go out exactly as signed
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leads from the network down to plain http; a request to this machine (the
    // simulators, a local update origin) may stay on it.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, IsLoopbackURL(request.url) ? "http,https" : "https");
    // The proxy variables are for the way out to the cloud; a request to this machine (Tally on the
    // same PC, the control channel) must never be handed to a proxy.
    if (IsLoopbackURL(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");

    const CURLcode code = curl_easy_perform(h);
    if (transfer.consumer_error) return *transfer.consumer_error;
    if (transfer.source_error) return *transfer.source_error;
    if (code != CURLE_OK) {
      // Headers that arrived before the failure are still reported, so callers can tell a
      // failed connection from an answer cut short.
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status > 0) transfer.ReportHeaders();
      const std::string what = request.method + " \"" + request.url + "\": " + curl_easy_strerror(code);
      return Error(what, code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kGeneric);
    }
    transfer.ReportHeaders();
    HttpOutcome outcome;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    for (const std::string& name : request.response_headers) {
      curl_header* header = nullptr;
      // The last answer's headers only, so a redirect's own headers never count.
      if (curl_easy_header(h, name.c_str(), 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        outcome.headers.emplace_back(name, header->value);
      }
    }
    return outcome;
  }

  std::mutex mutex_;
  std::vector<EasyHandle> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> MakeHttpClient() { return std::make_shared<CurlHttpClient>(); }

}  // namespace brenvault::net
