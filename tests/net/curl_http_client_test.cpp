// The libcurl client against a real loopback server: connections are reused across requests, and
// requests to this machine never go through a proxy.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "support/environment.h"

namespace brenvault::net {
namespace {

// Each test gets its own httplib server, listening on a separate thread. The handlers run on the
// server's threads while the test body runs on its own, so ports_ and done_ are touched only under
// mutex_ once the server is up.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/port", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // A kept-alive connection keeps its source port, so five requests over one connection leave
      // one entry here; a set drops the repeats.
      ports_.insert(request.remote_port);
      response.set_content("ok", "text/plain");
    });
    // A few bytes, then nothing until the test ends (or 20 s pass).
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            sink.write("0123456789", 10);
            std::unique_lock lock(mutex_);
            // The wait gives up mutex_ while it sleeps, so TearDown can take it to set done_. The
            // predicate also covers a done_ set before the wait began, when the notification would
            // be missed.
            stalled_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; });
            sink.done();
            return true;
          });
    });
    // Binding before the thread starts means port_ holds the real port by the time a test builds a
    // URL, and letting the system choose avoids clashes between runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    {
      // done_ must be set and announced before the server stops: a handler still in /stall would
      // otherwise hold up the join for as much as 20 s.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    stalled_.notify_all();
    server_.stop();
    listener_.join();
    // Done here rather than in the test that sets it, so a failed ASSERT, which leaves the test
    // early, cannot pass the proxy on to the next one.
    testing::UnsetEnv("http_proxy");
  }

  Result<std::string> Get(HttpClient& client) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/port";
    std::string body;
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view chunk) {
      body.append(chunk);
      return Ok();
    };
    auto sent = client.Send(request, handlers);
    if (!sent) return sent.error();
    return body;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  std::mutex mutex_;
  std::set<int> ports_;
  std::condition_variable stalled_;
  bool done_ = false;
};

TEST_F(CurlHttpClientTest, RequestsReuseOneConnection) {
  auto client = MakeHttpClient();
  // A failed request becomes an empty string, which differs from "ok", so the loop ends at the
  // first failure.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Get(*client).value_or(""), "ok");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ports_.size(), 1u) << "every request came from the same client port";
}

TEST_F(CurlHttpClientTest, LoopbackRequestsIgnoreTheProxy) {
  // A client that obeyed this variable would be refused a connection at port 1, and the request
  // would fail.
  testing::SetEnv("http_proxy", "http://127.0.0.1:1");  // nothing listens there
  auto client = MakeHttpClient();
  auto answer = Get(*client);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, "ok");
}

TEST_F(CurlHttpClientTest, StalledTransferIsAbandoned) {
  auto client = MakeHttpClient();
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + "/stall";
  request.timeout = std::chrono::milliseconds(0);  // no limit on the whole transfer...
  // The server sends 10 bytes and goes quiet, far under 1024 a second, so the stall rule should
  // end the transfer long before the handler's 20 s are over.
  request.stall_bytes_per_second = 1024;           // ...but it must keep moving
  request.stall_time = std::chrono::seconds(1);
  std::string body;
  HttpHandlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Ok();
  };
  auto sent = client->Send(request, handlers);
  ASSERT_FALSE(sent.ok()) << "the server never finished, yet the transfer succeeded";
  EXPECT_TRUE(sent.error().Is(ErrorCode::kTimeout)) << sent.error().Text();
  // Bytes that came in before the timeout have still been handed to on_body.
  EXPECT_EQ(body, "0123456789");
}

}  // namespace
}  // namespace brenvault::net
