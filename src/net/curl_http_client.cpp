/*
 * Sends HTTP requests with libcurl, handing the status and body to the caller's handlers while the
 * transfer runs. Each send uses a fresh handle and a transfer record on its own stack, which the
 * body callback reaches through curl's user pointer. The status is reported once, before the first
 * body block or after the transfer if there was none. HTTP error statuses such as 404 are normal
 * outcomes; only transfer and handler failures become errors.
 */
#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/http_client.h"

namespace brenvault::net {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Borrows the handlers and the handle, so it must not outlive the Send call that made it.
struct Transfer {
  const HttpHandlers* handlers = nullptr;
  CURL* handle = nullptr;
  bool headers_reported = false;
  std::optional<Error> consumer_error;

  void ReportHeaders() {
    if (headers_reported) return;
    headers_reported = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (handlers->on_headers) handlers->on_headers(status);
  }
};

size_t OnReadFile(char* buffer, size_t size, size_t count, void* user) {
  std::FILE* file = static_cast<std::FILE*>(user);
  const size_t got = std::fread(buffer, 1, size * count, file);
  // A short read can mean end of file or failure. Only ferror tells them apart, and aborting keeps
  // a truncated file from passing as a complete upload.
  return std::ferror(file) != 0 ? CURL_READFUNC_ABORT : got;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.ReportHeaders();
  const size_t length = size * count;
  if (!transfer.handlers->on_body) return length;
  Status consumed = transfer.handlers->on_body(std::string_view(data, length));
  if (!consumed) {
    // curl can only report a generic write error, so the handler's own error is kept here for Send
    // to return.
    transfer.consumer_error = consumed.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    // Global setup must run once per process, however many clients are made and from whichever
    // threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpOutcome> Send(const HttpRequest& request, const HttpHandlers& handlers) override {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return Error("cannot create HTTP handle");
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    Transfer transfer;
    transfer.handlers = &handlers;
    transfer.handle = handle.get();
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Declared outside the branch because curl reads from the file during the perform call.
    std::unique_ptr<std::FILE, FileCloser> upload;
    if (!request.body_file.empty()) {
      upload.reset(std::fopen(request.body_file.c_str(), "rb"));
      if (!upload) return Error("open " + request.body_file + ": " + std::strerror(errno));
      struct stat info {};
      fstat(fileno(upload.get()), &info);
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadFile);
      curl_easy_setopt(h, CURLOPT_READDATA, upload.get());
      // With the size known, curl can announce a Content-Length instead of sending in chunks.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    } else if (request.method != "GET" && request.method != "HEAD") {
      // curl keeps this pointer without copying, so the body must stay unchanged until the
      // transfer ends. The explicit size lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Limits the whole transfer, body included, not just connecting; curl takes zero as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // Keeps curl from using signals for timeouts, which is not safe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // a signed path must go out exactly as signed
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

    const CURLcode code = curl_easy_perform(h);
    // Checked before the curl code, which would describe a handler's refusal only as a failed
    // write.
    if (transfer.consumer_error) return *transfer.consumer_error;
    if (code != CURLE_OK) {
      // Headers that arrived before the failure are still reported, so callers can tell a
      // failed connection from an answer cut short.
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status > 0) transfer.ReportHeaders();
      const std::string what = request.method + " \"" + request.url + "\": " + curl_easy_strerror(code);
      return Error(what, code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kGeneric);
    }
    // Covers answers without a body, for which OnBody did not run; otherwise this does nothing.
    transfer.ReportHeaders();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpOutcome{status};
  }
};

}  // namespace

std::shared_ptr<HttpClient> MakeCurlHttpClient() { return std::make_shared<CurlHttpClient>(); }

}  // namespace brenvault::net
