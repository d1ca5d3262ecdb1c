// HTTP requests with streamed answers. One interface, so tests and tools can point requests anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace brenvault::net {

// A body read piece by piece while it is sent, so large uploads never sit in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  [[nodiscard]] virtual uint64_t Size() const = 0;
  // Fills up to `capacity` bytes; 0 at the end.
  [[nodiscard]] virtual Result<size_t> Read(char* buffer, size_t capacity) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from here instead; the caller keeps it alive during Send.
  BodySource* body_source = nullptr;
  std::chrono::milliseconds timeout{30000};  // the whole request: connect, send, read everything; 0: none
  // A transfer slower than this many bytes per second for `stall_time` is abandoned (0: never).
  long stall_bytes_per_second = 0;
  std::chrono::seconds stall_time{0};
  bool follow_redirects = false;
  // Answer headers whose values the outcome should carry (by name, letter case ignored).
  std::vector<std::string> response_headers;
};

struct HttpHandlers {
  // Called once the status line and headers have arrived, before any body byte.
  std::function<void(long status)> on_headers;
  // Called per body chunk; an error stops the transfer and becomes the result.
  std::function<Status(std::string_view chunk)> on_body;
};

struct HttpOutcome {
  long status = 0;
  // The headers named in the request's `response_headers` that the answer had, names as asked.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a captured header, "" when the answer had none.
  [[nodiscard]] std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual Result<HttpOutcome> Send(const HttpRequest& request,
                                                 const HttpHandlers& handlers) = 0;
};

// The platform's client: libcurl on Linux, WinHTTP on Windows. Safe to use from several threads at
// once. Its connections are kept and reused by later requests to the same host, so a program builds one
// and hands it to every user.
std::shared_ptr<HttpClient> MakeHttpClient();

}  // namespace brenvault::net
