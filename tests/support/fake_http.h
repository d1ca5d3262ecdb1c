// An HTTP client that records requests and answers from a script, for tests of what goes on the wire.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/temp_dir.h"

namespace brenvault::testing {

struct ScriptedAnswer {
  long status = 200;
  std::string body;
  bool transport_failure = false;
};

class FakeHttpClient final : public net::HttpClient {
 public:
  void Answer(long status, std::string body) { answers_.push_back({status, std::move(body), false}); }
  void FailTransport() { answers_.push_back({0, "", true}); }

  // The lock is held for the whole exchange, so on_send and the handlers must not send through the
  // same client.
  Result<net::HttpOutcome> Send(const net::HttpRequest& request, const net::HttpHandlers& handlers) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (on_send) on_send(request);
    if (request.body_source != nullptr) uploaded.push_back(Drain(*request.body_source));
    // Answers are used up in the order they were queued. With none left the request gets 200 and
    // "{}", so a test scripts only the answers it cares about.
    ScriptedAnswer answer = answers_.empty() ? ScriptedAnswer{200, "{}", false} : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    // The request is already recorded and its body read, so a failed attempt still counts; no
    // handler hears of it.
    if (answer.transport_failure) return Error("connection refused");
    if (handlers.on_headers) handlers.on_headers(answer.status);
    if (handlers.on_body && !answer.body.empty()) {
      // The body arrives in one piece, and an error from the handler becomes the result of Send.
      if (Status consumed = handlers.on_body(answer.body); !consumed) return consumed.error();
    }
    return net::HttpOutcome{answer.status, {}};
  }

  // Names are compared by exact case. An index past the recorded requests throws, and the marker
  // tells a missing header from an empty one.
  [[nodiscard]] std::string Header(size_t index, const std::string& name) const {
    for (const auto& [key, value] : requests.at(index).headers) {
      if (key == name) return value;
    }
    return "<absent>";
  }

  std::function<void(const net::HttpRequest&)> on_send;  // runs while the request is being sent
  std::vector<net::HttpRequest> requests;
  std::vector<std::string> uploaded;  // the contents of streamed bodies, read when they were sent

 private:
  static std::string Drain(net::BodySource& source) {
    std::string content;
    char buffer[1024];
    for (;;) {
      auto got = source.Read(buffer, sizeof buffer);
      if (!got || *got == 0) return content;
      content.append(buffer, *got);
    }
  }

  std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
};

}  // namespace brenvault::testing
