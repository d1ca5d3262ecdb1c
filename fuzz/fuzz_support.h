// What the fuzz targets share: an HTTP client that answers every request with the fuzzer's bytes,
// and a logger that drops everything.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "net/http_client.h"

namespace brenvault::fuzz {

class AnswerHttpClient final : public net::HttpClient {
 public:
  AnswerHttpClient(std::string_view body, long status) : body_(body), status_(status) {}
  Result<net::HttpOutcome> Send(const net::HttpRequest&, const net::HttpHandlers& handlers) override {
    if (handlers.on_headers) handlers.on_headers(status_);
    // Arrives in pieces, as a network answer does: the parsers must not care where it is cut.
    for (size_t at = 0; at < body_.size() && handlers.on_body; at += 4096) {
      if (Status taken = handlers.on_body(body_.substr(at, 4096)); !taken) return taken.error();
    }
    return net::HttpOutcome{status_, {}};
  }

 private:
  std::string_view body_;
  long status_;
};

class DropSink final : public LogSink {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

inline Logger DroppingLogger() {
  return Logger(std::make_shared<DropSink>(), std::make_shared<FixedLevel>(Level::kDebug));
}

}  // namespace brenvault::fuzz
