// The HTTP client on WinHTTP, the system's own: proxies as the machine is set up, TLS through Schannel
// and the machine's certificate store. One session serves every request; WinHTTP keeps its connections
// per session and reuses them (Tally, the cloud and the control channel each see one handshake, not one
// per request).
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/url.h"
#include "net/http_client.h"
#include "platform/windows/win32.h"

namespace brenvault::net {
namespace {

using platform::windows::Narrow;
using platform::windows::Wide;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunkSize = size_t{64} * 1024;

struct InternetCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

std::string WinHttpMessage(DWORD code) {
  return platform::windows::SystemMessage(code, ::GetModuleHandleW(L"winhttp.dll"));
}

// WinHTTP's own code, or the socket's when a wait ran out while the body was read.
bool IsTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

struct URLParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;
};

Result<URLParts> CrackURL(const std::string& url) {
  const std::wstring wide = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return Error("invalid URL \"" + url + "\": " + WinHttpMessage(::GetLastError()),
                 ErrorCode::kInvalidInput);
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Error("unsupported scheme in \"" + url + "\"", ErrorCode::kInvalidInput);
  }
  URLParts cracked;
  cracked.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  cracked.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  cracked.port = parts.nPort;
  cracked.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.dwExtraInfoLength > 0)
    cracked.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (cracked.path_and_query.empty()) cracked.path_and_query = L"/";
  return cracked;
}

// One request's life: its deadline, its stall check and the error that ends it.
class Exchange {
 public:
  Exchange(const HttpRequest& request, const HttpHandlers& handlers)
      : request_(request), handlers_(handlers), started_(Clock::now()), window_start_(started_) {}

  Result<HttpOutcome> Run(HINTERNET session) {
    auto url = CrackURL(request_.url);
    if (!url) return url.error();
    InternetHandle connection(::WinHttpConnect(session, url->host.c_str(), url->port, 0));
    if (!connection) return Failed("WinHttpConnect");
    // A signed path must go out exactly as signed: no escaping of its path or query.
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (url->secure ? WINHTTP_FLAG_SECURE : 0);
    InternetHandle handle(::WinHttpOpenRequest(connection.get(), Wide(request_.method).c_str(),
                                               url->path_and_query.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) return Failed("WinHttpOpenRequest");
    request_handle_ = handle.get();
    if (Status set = Configure(); !set) return set.error();
    if (Status sent = SendRequest(); !sent) return sent.error();
    if (!::WinHttpReceiveResponse(request_handle_, nullptr)) return Failed("WinHttpReceiveResponse");
    if (Status status = ReadStatus(); !status) return status.error();
    if (handlers_.on_headers) handlers_.on_headers(status_);
    if (Status read = ReadBody(); !read) return read.error();
    HttpOutcome outcome{status_, {}};
    for (const std::string& name : request_.response_headers) {
      if (auto value = QueryHeader(name)) outcome.headers.emplace_back(name, std::move(*value));
    }
    return outcome;
  }

 private:
  [[nodiscard]] bool Unlimited() const { return request_.timeout.count() == 0; }

  // What is left of the whole request's time, as a WinHTTP time-out (at least 1 ms; 0 means none).
  [[nodiscard]] int RemainingMs() const {
    if (Unlimited()) return 0;
    const auto left =
        request_.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    return static_cast<int>(std::max<int64_t>(1, left.count()));
  }

  [[nodiscard]] bool PastDeadline() const {
    return !Unlimited() && Clock::now() - started_ >= request_.timeout;
  }

  Error Failed(const std::string& call, DWORD code) const {
    const bool timed_out = IsTimeout(code);
    return Error(request_.method + " \"" + request_.url + "\": " + call + ": " + WinHttpMessage(code),
                 timed_out ? ErrorCode::kTimeout : ErrorCode::kGeneric);
  }
  Error Failed(const std::string& call) const { return Failed(call, ::GetLastError()); }

  Error TimedOut() const {
    return Error(request_.method + " \"" + request_.url + "\": the operation timed out", ErrorCode::kTimeout);
  }

  Status Configure() {
    const int ms = RemainingMs();
    if (!::WinHttpSetTimeouts(request_handle_, ms, ms, ms, static_cast<int>(ReadWaitMs()))) {
      return Failed("WinHttpSetTimeouts");
    }
    DWORD redirects = request_.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(request_handle_, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects)) {
      return Failed("WinHttpSetOption redirect policy");
    }
    std::wstring headers;
    for (const auto& [name, value] : request_.headers) headers += Wide(name) + L": " + Wide(value) + L"\r\n";
    if (!headers.empty() &&
        !::WinHttpAddRequestHeaders(request_handle_, headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Failed("WinHttpAddRequestHeaders");
    }
    return Ok();
  }

  Status SendRequest() {
    if (request_.body_source == nullptr) {
      const bool has_body = request_.method != "GET" && request_.method != "HEAD";
      const std::string_view body = has_body ? std::string_view(request_.body) : std::string_view();
      const auto size = static_cast<DWORD>(body.size());
      if (!::WinHttpSendRequest(request_handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                const_cast<char*>(body.empty() ? nullptr : body.data()), size, size, 0)) {
        return Failed("WinHttpSendRequest");
      }
      return Ok();
    }
    const uint64_t total = request_.body_source->Size();
    if (total > MAXDWORD) {
      return Error(request_.method + " \"" + request_.url + "\": a body over 4 GB cannot be sent",
                   ErrorCode::kInvalidInput);
    }
    if (!::WinHttpSendRequest(request_handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                              static_cast<DWORD>(total), 0)) {
      return Failed("WinHttpSendRequest");
    }
    std::vector<char> buffer(kChunkSize);
    uint64_t sent = 0;
    while (sent < total) {
      auto got = request_.body_source->Read(buffer.data(), buffer.size());
      if (!got) return got.error();
      if (*got == 0) {
        return Error(request_.method + " \"" + request_.url + "\": the body ended before its announced size");
      }
      if (Status moved = CheckProgress(*got); !moved) return moved;
      DWORD written = 0;
      if (!::WinHttpWriteData(request_handle_, buffer.data(), static_cast<DWORD>(*got), &written)) {
        return Failed("WinHttpWriteData");
      }
      sent += *got;
    }
    return Ok();
  }

  std::optional<std::string> QueryHeader(const std::string& name) {
    const std::wstring wide_name = Wide(name);
    std::wstring value(256, L'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // WINHTTP_QUERY_CUSTOM takes the header's name in the buffer's place.
    if (!::WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_CUSTOM, wide_name.c_str(), value.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return Narrow(value);
  }

  Status ReadStatus() {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Failed("WinHttpQueryHeaders");
    }
    status_ = static_cast<long>(status);
    return Ok();
  }

  Status ReadBody() {
    std::vector<char> buffer(kChunkSize);
    for (;;) {
      DWORD wait = ReadWaitMs();
      ::WinHttpSetOption(request_handle_, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
      // Waiting for data and then reading only what arrived hands every piece on as it comes, never
      // holding a partial buffer back until more follows.
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request_handle_, &available)) {
        const DWORD error = ::GetLastError();
        if (!IsTimeout(error)) return Failed("WinHttpQueryDataAvailable", error);
        return PastDeadline() || !StallCheckOn() ? TimedOut() : Stalled();
      }
      if (available == 0) return Ok();
      DWORD got = 0;
      const auto want = static_cast<DWORD>(std::min<size_t>(available, buffer.size()));
      if (!::WinHttpReadData(request_handle_, buffer.data(), want, &got)) {
        const DWORD error = ::GetLastError();
        if (!IsTimeout(error)) return Failed("WinHttpReadData", error);
        return PastDeadline() || !StallCheckOn() ? TimedOut() : Stalled();
      }
      if (got == 0) return Ok();
      if (handlers_.on_body) {
        if (Status consumed = handlers_.on_body(std::string_view(buffer.data(), got)); !consumed)
          return consumed;
      }
      if (Status moved = CheckProgress(got); !moved) return moved;
    }
  }

  [[nodiscard]] bool StallCheckOn() const {
    return request_.stall_bytes_per_second > 0 && request_.stall_time.count() > 0;
  }

  // Each wait gets only what is left of the whole request's time, and no more than the stall window:
  // nothing at all arriving within it is a stall too.
  [[nodiscard]] DWORD ReadWaitMs() const {
    int wait = RemainingMs();
    if (StallCheckOn()) {
      const auto window = static_cast<int>(std::chrono::milliseconds(request_.stall_time).count());
      wait = wait == 0 ? window : std::min(wait, window);
    }
    return static_cast<DWORD>(wait);
  }

  Error Stalled() const {
    return Error(request_.method + " \"" + request_.url + "\": the transfer stalled", ErrorCode::kTimeout);
  }

  // The whole request's deadline, and the stall rule: fewer than `stall_bytes_per_second` on average
  // over `stall_time` abandons the transfer.
  Status CheckProgress(size_t bytes) {
    if (PastDeadline()) return TimedOut();
    if (!StallCheckOn()) return Ok();
    window_bytes_ += bytes;
    const auto elapsed = Clock::now() - window_start_;
    if (elapsed < request_.stall_time) return Ok();
    const auto seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(window_bytes_) / seconds < static_cast<double>(request_.stall_bytes_per_second)) {
      return Stalled();
    }
    window_start_ = Clock::now();
    window_bytes_ = 0;
    return Ok();
  }

  const HttpRequest& request_;
  const HttpHandlers& handlers_;
  HINTERNET request_handle_ = nullptr;
  long status_ = 0;
  Clock::time_point started_;
  Clock::time_point window_start_;
  uint64_t window_bytes_ = 0;
};

// A WinHTTP session, or why it could not be opened.
struct Session {
  InternetHandle handle;
  DWORD open_error = 0;
};

Session OpenSession(DWORD access_type) {
  Session session;
  session.handle.reset(
      ::WinHttpOpen(L"brenvault-connector", access_type, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.handle) session.open_error = ::GetLastError();
  return session;
}

class WinHttpClient final : public HttpClient {
 public:
  // The machine's proxy is for the way out to the cloud (automatic settings where the system has them,
  // Windows 8.1 on); a request to this machine (Tally on the same PC, the control channel) goes through
  // a session of its own that never uses a proxy.
  WinHttpClient()
      : proxied_(OpenSession(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)),
        direct_(OpenSession(WINHTTP_ACCESS_TYPE_NO_PROXY)) {
    if (!proxied_.handle) proxied_ = OpenSession(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
  }

  Result<HttpOutcome> Send(const HttpRequest& request, const HttpHandlers& handlers) override {
    const Session& session = IsLoopbackURL(request.url) ? direct_ : proxied_;
    if (!session.handle) {
      return Error("cannot create HTTP session: WinHttpOpen: " + WinHttpMessage(session.open_error));
    }
    Exchange exchange(request, handlers);
    return exchange.Run(session.handle.get());
  }

 private:
  Session proxied_;
  Session direct_;
};

}  // namespace

std::shared_ptr<HttpClient> MakeHttpClient() { return std::make_shared<WinHttpClient>(); }

}  // namespace brenvault::net
