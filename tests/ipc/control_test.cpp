// The control channel over real loopback sockets.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/channel_auth.h"
#include "ipc/client.h"
#include "ipc_server/recent_nonces.h"
#include "ipc_server/server.h"
#include "support/capturing_sink.h"
#include "support/raw_tcp.h"
#include "support/temp_dir.h"

namespace brenvault::ipc {
namespace {

using testing::RawExchange;

// Both ends of every test connection live in this process. Linux counts them against a per-process
// limit; Windows has none to raise.
void RaiseDescriptorLimit(unsigned long wanted) {
#ifndef _WIN32
  rlimit limit{};
  const auto target = static_cast<rlim_t>(wanted);
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= target) return;
  limit.rlim_cur = std::min(target, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
#else
  static_cast<void>(wanted);
#endif
}

// More idle connections than the server has slots; under Wine (a thread per connection on both
// ends) a few dozen, which exercise the same reads but not the making of room.
#ifndef _WIN32
constexpr int kIdleConnections = 600;
#else
constexpr int kIdleConnections = 40;
#endif

struct SmallHandler final : RequestHandler {
  Response HandleRequest(const Request& request) override {
    if (request.type == "GET_STATUS") {
      return {
          "STATUS",
          R"({"isRunning":false,"lastSyncAt":null,"lastSyncStatus":"never","lastError":null,"itemsSynced":0})",
          ""};
    }
    if (request.type == "TEST_TALLY") return {"TALLY_CONNECTED", "\"yes\"", ""};
    if (request.type == "SET_CONFIG") {
      last_payload = request.payload;
      return {"ACK", std::nullopt, ""};
    }
    return ErrorResponse("Unknown request type: " + request.type);
  }
  nlohmann::json last_payload;
};

// The headers a client that can read the key sends with `body`, as if sent at `sent_at`.
std::string ProofHeaders(const std::string& key_path, const std::string& body,
                         const std::string& sent_at = RequestTimeNow()) {
  const std::string key = testing::ReadFileOrEmpty(key_path);
  const std::string nonce = NewNonce().value();
  return std::string(kNonceHeader) + ": " + nonce + "\r\n" + kTimeHeader + ": " + sent_at + "\r\n" +
         kProofHeader + ": " + RequestProof(key, nonce, sent_at, body) + "\r\n";
}

std::string PostRequestBytes(int port, const std::string& headers, const std::string& body,
                             const std::string& content_type = "application/json") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + content_type +
         "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string PostWithHeaders(int port, const std::string& headers, const std::string& body,
                            const std::string& content_type = "application/json") {
  return RawExchange(port, PostRequestBytes(port, headers, body, content_type));
}

// The same as an HTTP client's request, for tests that need the client's own time-out.
net::HttpRequest SignedRequest(int port, const std::string& key_path, const std::string& body,
                               std::chrono::seconds timeout) {
  const std::string key = testing::ReadFileOrEmpty(key_path);
  const std::string nonce = NewNonce().value();
  const std::string sent_at = RequestTimeNow();
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port);
  request.headers = {{"Content-Type", "application/json"},
                     {kNonceHeader, nonce},
                     {kTimeHeader, sent_at},
                     {kProofHeader, RequestProof(key, nonce, sent_at, body)}};
  request.body = body;
  request.timeout = timeout;
  return request;
}

// A request as an administrator or connector user sends it.
std::string Post(int port, const std::string& key_path, const std::string& body,
                 const std::string& extra_headers = "",
                 const std::string& content_type = "application/json") {
  return PostWithHeaders(port, ProofHeaders(key_path, body) + extra_headers, body, content_type);
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ =
        std::make_unique<Server>(handler_, testing::CapturingLogger(main_log_, Level::kInfo), 0, key_path_);
    server_->SetPollingLogger(testing::CapturingLogger(polling_log_));
    ASSERT_TRUE(server_->Start().ok());
    for (int i = 0; i < 200 && server_->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  [[nodiscard]] Client MakeClient(const std::shared_ptr<testing::CapturingSink>& log) const {
    return Client(testing::CapturingLogger(log), net::MakeHttpClient(), port_, key_path_);
  }

  testing::TempDir keys_;
  std::string key_path_ = keys_.File("control.key");
  std::shared_ptr<SmallHandler> handler_ = std::make_shared<SmallHandler>();
  std::shared_ptr<testing::CapturingSink> main_log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<testing::CapturingSink> polling_log_ = std::make_shared<testing::CapturingSink>();
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ControlTest, TheWireRules) {
  struct Case {
    std::string reply_starts;
    std::string reply;
  };
  const std::string get = RawExchange(
      port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 405")) << get;
  EXPECT_TRUE(get.ends_with("Method Not Allowed\n"));
  for (const std::string method : {"TRACE", "CONNECT", "PROPFIND", "PUT"}) {
    const std::string reply =
        RawExchange(port_, method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 405")) << method << ": " << reply;
  }
  const std::string garbled = RawExchange(port_, "GET /\r\n\r\n");
  EXPECT_TRUE(garbled.starts_with("HTTP/1.1 400")) << garbled;
  const std::string empty = Post(port_, key_path_, "");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 400")) << empty;
  EXPECT_TRUE(empty.ends_with("{\"type\":\"ERROR\",\"message\":\"Invalid request format\"}\n"));
  const std::string ping = Post(port_, key_path_, R"({"TYPE":"PING","extra":1} trailing)");
  EXPECT_TRUE(ping.starts_with("HTTP/1.1 200")) << ping;
  EXPECT_TRUE(ping.ends_with("{\"type\":\"ERROR\",\"message\":\"Unknown request type: PING\"}\n"));
  EXPECT_NE(ping.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(ControlTest, ANonLoopbackPeerIsRefusedBeforeItsMethodIsLookedAt) {
  const std::string reply = RawExchange(
      port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n",
      "127.0.0.2");
  ASSERT_FALSE(reply.empty());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  EXPECT_TRUE(reply.ends_with("Forbidden\n"));
  EXPECT_NE(reply.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(
      main_log_->Count(
          "[IPC] HTTP request rejected from non-localhost\",\"component\":\"IPCServer\",\"ip\":\"127.0.0.2:"),
      1u);
}

TEST_F(ControlTest, BrowserStyleRequestsAreRefused) {
  const std::string body = R"({"type":"SET_CONFIG","payload":{"tallyHost":"evil"}})";
  for (const std::string& reply :
       {Post(port_, key_path_, body, "", "text/plain"),
        Post(port_, key_path_, body, "Origin: http://evil.example\r\n"),
        RawExchange(port_, "POST / HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port_) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)}) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  }
  EXPECT_TRUE(handler_->last_payload.is_null()) << "nothing was decoded or handled";
  EXPECT_TRUE(
      Post(port_, key_path_, body, "", "application/json; charset=utf-8").starts_with("HTTP/1.1 200"));
}

// Only an account that can read the key (administrators and connector users) is served.
// Any account can connect: a flood of refused requests writes a bounded log, and a type of any
// length is logged only by its start.
TEST_F(ControlTest, AFloodOfRefusalsWritesABoundedLog) {
  const std::string body = R"({"type":"GET_STATUS"})";
  for (int i = 0; i < 60; ++i) PostWithHeaders(port_, "", body, "application/json");
  EXPECT_LE(main_log_->Count("[IPC] HTTP request refused"), 10u);
  EXPECT_GE(main_log_->Count("[IPC] HTTP request refused"), 1u);

  const std::string long_type = R"({"type":")" + std::string(900000, 'X') + R"("})";
  ASSERT_TRUE(Post(port_, key_path_, long_type).starts_with("HTTP/1.1 200"));
  size_t longest = 0;
  for (const std::string& line : main_log_->Lines()) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2000u);
}

// A nonce is remembered for twice the request window: the longest a proved request can still pass
// the time check after it was first seen, however many other requests come meanwhile.
TEST(RecentNoncesTest, AReplayIsRefusedForTwiceTheWindow) {
  RecentNonces nonces(Server::kNonceMemory);
  const auto start = RecentNonces::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_TRUE(nonces.Remember("n-1", start));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(nonces.Remember("other-" + std::to_string(i), start));
  EXPECT_FALSE(nonces.Remember("n-1", start + std::chrono::seconds(119)));
  EXPECT_TRUE(nonces.Remember("n-1", start + std::chrono::seconds(121)))
      << "past both windows its request fails the time check anyway";
}

TEST_F(ControlTest, RequestsWithoutTheKeysProofAreRefused) {
  const std::string body = R"({"type":"SET_CONFIG","payload":{"tallyHost":"evil"}})";
  const std::string accepted_headers = ProofHeaders(key_path_, body);
  const std::string old_key_headers = accepted_headers;
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
  };
  const std::string nonce = NewNonce().value();
  const Case cases[] = {
      {"no proof", "", body},
      {"a proof under a guessed key",
       std::string(kNonceHeader) + ": " + nonce + "\r\n" + kTimeHeader + ": " + RequestTimeNow() + "\r\n" +
           kProofHeader + ": " + RequestProof(std::string(64, '0'), nonce, RequestTimeNow(), body) + "\r\n",
       body},
      {"a proof of another body", accepted_headers, R"({"type":"SET_CONFIG","payload":{"tallyHost":"x"}})"},
      {"a request made two minutes ago",
       ProofHeaders(key_path_, body, std::to_string(RequestTimeSeconds() - 120)), body},
      {"a request dated two minutes ahead",
       ProofHeaders(key_path_, body, std::to_string(RequestTimeSeconds() + 120)), body},
      {"a request whose time was changed after it was proved",
       [&] {
         std::string headers = ProofHeaders(key_path_, body);
         const size_t at = headers.find(kTimeHeader) + std::string(kTimeHeader).size() + 2;
         headers[at + 9] = headers[at + 9] == '0' ? '1' : '0';
         return headers;
       }(),
       body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PostWithHeaders(port_, c.headers, c.body).starts_with("HTTP/1.1 403"));
  }
  EXPECT_TRUE(handler_->last_payload.is_null()) << "nothing was handled";

  EXPECT_TRUE(PostWithHeaders(port_, accepted_headers, body).starts_with("HTTP/1.1 200"));
  handler_->last_payload = nullptr;
  EXPECT_TRUE(PostWithHeaders(port_, accepted_headers, body).starts_with("HTTP/1.1 403"))
      << "a request is taken once";
  // A restart makes a new key: what was seen before is worth nothing.
  server_->Stop();
  ASSERT_TRUE(server_->Start().ok());
  for (int i = 0; i < 200 && server_->port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  port_ = server_->port();
  EXPECT_TRUE(PostWithHeaders(port_, old_key_headers, body).starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(handler_->last_payload.is_null());
  EXPECT_GE(main_log_->Count("[IPC] HTTP request refused"), 8u);
  EXPECT_TRUE(MakeClient(main_log_).IsAlive()) << "a client that reads the new key is served";
}

// A program that took the port while the service was down cannot prove the key: the client acts on
// none of its answers.
TEST(ControlClientTest, AnswersWithoutTheServicesProofAreNotTaken) {
  testing::TempDir keys;
  ASSERT_TRUE(WriteControlKey(keys.File("control.key"), NewControlKey().value()).ok());
  struct Squatter final : RequestHandler {
    Response HandleRequest(const Request&) override {
      return {
          "STATUS",
          R"({"isRunning":true,"lastSyncAt":null,"lastSyncStatus":"success","lastError":null,"itemsSynced":1})",
          ""};
    }
  };
  testing::TempDir squatter_keys;  // its own key: it could not read the service's
  Server squatter(std::make_shared<Squatter>(),
                  testing::CapturingLogger(std::make_shared<testing::CapturingSink>()), 0,
                  squatter_keys.File("control.key"));
  ASSERT_TRUE(squatter.Start().ok());
  for (int i = 0; i < 200 && squatter.port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto log = std::make_shared<testing::CapturingSink>();
  Client client(testing::CapturingLogger(log), net::MakeHttpClient(), squatter.port(),
                keys.File("control.key"));
  const auto status = client.GetStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(),
            "the answer on the control channel did not come from the connector's service");
  EXPECT_FALSE(client.IsAlive());

  std::filesystem::remove(keys.File("control.key"));
  EXPECT_TRUE(
      client.GetStatus().error().Text().starts_with("HTTP request failed: cannot read the control channel's "
                                                    "key (is the service running, and is this account "
                                                    "allowed to use the connector?)"))
      << client.GetStatus().error().Text();
}

TEST_F(ControlTest, TheClientTurnsAnswersIntoValuesAndErrors) {
  Client client = MakeClient(main_log_);
  auto status = client.GetStatus();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->last_sync_status, "never");
  EXPECT_TRUE(client.IsAlive());
  EXPECT_FALSE(client.TestTally().value_or(true)) << "a payload that is not a boolean reads as false";
  EXPECT_EQ(client.SyncNow().error().Text(), "Unknown request type: SYNC_NOW");
  ASSERT_TRUE(client.SetConfig(nlohmann::json{{"tallyPort", 9001}}).ok());
  EXPECT_EQ(handler_->last_payload, (nlohmann::json{{"tallyPort", 9001}}));
  EXPECT_EQ(main_log_->Count("GET_STATUS"), 0u) << "status polls stay out of the main log";
  EXPECT_EQ(polling_log_->Count("\"msg\":\"[IPC] HTTP request\""), 2u);

  server_->Stop();
  EXPECT_FALSE(client.IsAlive());
  EXPECT_TRUE(client.GetStatus().error().Text().starts_with("HTTP request failed: "))
      << client.GetStatus().error().Text();
  EXPECT_FALSE(std::filesystem::exists(key_path_)) << "no key is left to trust a squatter with";
}

// A port another program holds: Start tries again for a while, then fails with the system's cause,
// and leaves no key behind that a client would trust whoever holds the port with.
TEST_F(ControlTest, ATakenPortFailsTheStartAndLeavesNoKey) {
  auto log = std::make_shared<testing::CapturingSink>();
  testing::TempDir second_keys;
  const std::string second_key = second_keys.File("control.key");
  ASSERT_TRUE(WriteControlKey(second_key, NewControlKey().value()).ok());  // a previous run's
  // The whole patience of the service, on manual time.
  auto time = std::make_shared<ManualScheduler>();
  Server second(handler_, testing::CapturingLogger(log), port_, second_key, time);
  const Status started = second.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_GE(time->Elapsed(), Server::kBindPatience - std::chrono::seconds(4))
      << "tried for about its patience";
  EXPECT_LE(time->Elapsed(), Server::kBindPatience);
  EXPECT_NE(started.error().Text().find("127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << started.error().Text();
  EXPECT_GE(log->Count("[IPC] Control port unavailable; trying again"), 3u) << "with a growing pause";
  EXPECT_EQ(log->Count("[IPC] HTTP server error"), 1u);
#ifndef _WIN32
  EXPECT_NE(started.error().Text().find("Address already in use"), std::string::npos) << "the system's cause";
#endif
  EXPECT_FALSE(std::filesystem::exists(second_key));
  EXPECT_EQ(second.port(), 0);
  EXPECT_TRUE(MakeClient(log).IsAlive()) << "the first server still answers";
}

#ifndef _WIN32
// Accepted requests are remembered for the whole time window, however many come after them. (Linux
// only: thousands of connections under Wine take minutes; the rule is the same code there.)
TEST_F(ControlTest, AReplayIsRefusedAfterThousandsOfNewerRequests) {
  const std::string body = R"({"type":"GET_STATUS"})";
  const std::string first = ProofHeaders(key_path_, body);
  ASSERT_TRUE(PostWithHeaders(port_, first, body).starts_with("HTTP/1.1 200"));
  for (int i = 0; i < 4200; ++i) ASSERT_TRUE(Post(port_, key_path_, body).starts_with("HTTP/1.1 200")) << i;
  EXPECT_TRUE(PostWithHeaders(port_, first, body).starts_with("HTTP/1.1 403"));
}
#endif

TEST(ControlServerStopTest, StopRightAfterStartAlwaysEnds) {
  auto handler = std::make_shared<SmallHandler>();
  auto log = std::make_shared<testing::CapturingSink>();
  testing::TempDir keys;
  for (int round = 0; round < 40; ++round) {
    Server server(handler, testing::CapturingLogger(log), 0, keys.File("control.key"));
    ASSERT_TRUE(server.Start().ok());
    if (round % 4 == 1) std::this_thread::yield();
    if (round % 4 == 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    server.Stop();  // a hang here is the failure
  }
  EXPECT_EQ(log->Count("[IPC] HTTP server stopped"), 40u);
}

// A handler that waits (a Tally that never answers) must not hold the stop.
struct BlockingHandler final : RequestHandler {
  Response HandleRequest(const Request&) override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return {"TALLY_CONNECTED", "false", ""};
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

TEST(ControlServerStopTest, StopDoesNotWaitForARequestInProgress) {
  auto handler = std::make_shared<BlockingHandler>();
  auto log = std::make_shared<testing::CapturingSink>();
  testing::TempDir keys;
  auto server = std::make_unique<Server>(handler, testing::CapturingLogger(log), 0, keys.File("control.key"));
  ASSERT_TRUE(server->Start().ok());
  for (int i = 0; i < 200 && server->port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = server->port();
  std::thread caller([port, key_path = keys.File("control.key")] {
    (void)Post(port, key_path, R"({"type":"TEST_TALLY"})");
  });
  {
    std::unique_lock lock(handler->mutex);
    ASSERT_TRUE(handler->changed.wait_for(lock, std::chrono::seconds(10), [&] { return handler->entered; }));
  }
  server->Stop();
  server.reset();
  EXPECT_EQ(log->Count("[IPC] HTTP server stopped"), 1u);
  EXPECT_EQ(RawExchange(port, "GET / HTTP/1.1\r\n\r\n"), "") << "the port is closed";
  handler->Release();  // the request finishes on its own, after the stop
  caller.join();
}

// More header lines than the limit, each short, far under the byte limit.
TEST_F(ControlTest, OneHeaderLineTooManyIsRefused) {
  const std::string body = R"({"type":"GET_STATUS"})";
  const auto lines = [](size_t count) {
    std::string extra;
    for (size_t i = 0; i < count; ++i) extra += "X-" + std::to_string(i) + ": a\r\n";
    return extra;
  };
  // The request already carries Host, Content-Type, the proof's three, Content-Length and Connection.
  const size_t own = 7;
  EXPECT_TRUE(Post(port_, key_path_, body, lines(Server::kMaxHeaderLines - own)).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(
      Post(port_, key_path_, body, lines(Server::kMaxHeaderLines - own + 1)).starts_with("HTTP/1.1 431"));
}

// Nesting by the hundred thousand, well under the body limit: refused as a malformed request, and
// the server goes on answering.
TEST_F(ControlTest, ADeeplyNestedRequestIsRefusedAndSurvived) {
  for (const char* open_close : {"[]", "{}"}) {
    SCOPED_TRACE(open_close);
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open_close[0] == '[' ? "[" : "{\"a\":";
    deep += "0";
    deep += std::string(100000, open_close[1]);
    const std::string body = R"({"type":"SET_CONFIG","payload":{"tallyHost":)" + deep + "}}";
    ASSERT_LT(body.size(), Server::kMaxRequestBytes);
    const std::string reply = Post(port_, key_path_, body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 60);
    EXPECT_NE(reply.find("Invalid request format"), std::string::npos);
  }
  EXPECT_TRUE(handler_->last_payload.is_null());
  EXPECT_TRUE(MakeClient(main_log_).IsAlive());
}

TEST_F(ControlTest, AnOversizedBodyIsRefusedUnread) {
  const std::string body =
      R"({"type":"SET_CONFIG","payload":{"tallyHost":")" + std::string(2 * 1024 * 1024, 'a') + "\"}}";
  const std::string reply = Post(port_, key_path_, body);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 40);
  EXPECT_TRUE(handler_->last_payload.is_null());
}

// Idle connections from any local process must not starve the channel, even more of them than it
// has slots: the oldest that has not sent its request makes room for a new one.
TEST_F(ControlTest, IdleConnectionsDoNotStarveTheChannel) {
  RaiseDescriptorLimit(4096);  // both ends of every connection live in this process
  auto idle = std::make_unique<testing::IdleConnections>();
  for (int i = 0; i < kIdleConnections; ++i) ASSERT_TRUE(idle->Open(port_)) << i;
  auto http = net::MakeHttpClient();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // A starved request is closed at once; the time-out only bounds a server still accepting the idle
    // ones, which under ThreadSanitizer (a slow thread per connection) takes seconds.
    const net::HttpRequest request =
        SignedRequest(port_, key_path_, R"({"type":"GET_STATUS"})", std::chrono::seconds(15));
    auto answered = http->Send(request, net::HttpHandlers{});
    ASSERT_TRUE(answered.ok()) << answered.error().Text();
    EXPECT_EQ(answered->status, 200);
  }
  // The idle ones are then refused for sending nothing and drained while their peers stay silent;
  // requests all through that stretch still find room.
  const auto until = std::chrono::steady_clock::now() + 3 * Server::kHeaderArrivalLimit;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    SCOPED_TRACE(i);
    const net::HttpRequest request =
        SignedRequest(port_, key_path_, R"({"type":"GET_STATUS"})", std::chrono::seconds(15));
    auto answered = http->Send(request, net::HttpHandlers{});
    ASSERT_TRUE(answered.ok()) << answered.error().Text();
    EXPECT_EQ(answered->status, 200);
  }
  idle.reset();
}

#ifndef _WIN32
// Descriptors and resident memory are read from Linux's /proc; elsewhere the round trips alone are
// checked.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}
#else
size_t OpenDescriptors() { return 0; }
long ResidentKb() { return 0; }
#endif

#ifndef _WIN32
// A connection to the channel from this test, written to by hand.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }
  [[nodiscard]] bool connected() const { return connected_; }
  bool Send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Whether the server's answer has begun within `patience`.
  bool Answered(std::chrono::milliseconds patience) {
    pollfd wanted{fd_, POLLIN, 0};
    char first = 0;
    return ::poll(&wanted, 1, static_cast<int>(patience.count())) == 1 &&
           ::recv(fd_, &first, 1, MSG_DONTWAIT) == 1;
  }
  // Whether the server has closed its side (what it answered is read and dropped).
  bool ClosedByServer() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (got < 0) return false;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Any local account can connect: 64 peers that trickle a header line now and then hold nothing an
// administrator's or a connector user's request needs, and each is cut off by its deadline.
TEST_F(ControlTest, SlowClientsDelayNobodyAndAreCutOff) {
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("POST / HTTP/1.1\r\n"));
  }
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    for (int round = 0; trickling && round < 100; ++round) {
      for (auto& connection : slow) (void)connection->Send("X-Slow: " + std::to_string(round) + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Answered before the slow ones' cut-off (3 s); under ThreadSanitizer beside the other tests a
  // request alone can take about a second, so the bound is two.
  static_assert(Server::kRequestArrivalLimit > std::chrono::seconds(2));
  const net::HttpRequest request =
      SignedRequest(port_, key_path_, R"({"type":"GET_STATUS"})", std::chrono::seconds(2));
  auto answered = net::MakeHttpClient()->Send(request, net::HttpHandlers{});
  EXPECT_TRUE(answered.ok()) << answered.error().Text();
  if (answered.ok()) {
    EXPECT_EQ(answered->status, 200);
  }

  // The whole request must arrive within the limit, however steadily its lines come.
  std::this_thread::sleep_for(Server::kRequestArrivalLimit + std::chrono::seconds(2));
  size_t closed = 0;
  for (auto& connection : slow) closed += connection->ClosedByServer() ? 1 : 0;
  trickling = false;
  trickle.join();
  EXPECT_EQ(closed, slow.size());
}

// A refused connection is drained for a while so its peer reads the answer; with every slot held by
// such a drain, a new request takes the oldest one's slot instead of being turned away.
TEST_F(ControlTest, ADrainingRefusedConnectionGivesWayWhenEverySlotIsTaken) {
  RaiseDescriptorLimit(4096);
  std::vector<std::unique_ptr<RawConnection>> refused;
  for (int i = 0; i < Server::kMaxConnections; ++i) {
    refused.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(refused.back()->connected()) << i;
  }
  // Unsigned: each is answered 403 and then drained while its peer stays silent.
  const std::string body = R"({"type":"GET_STATUS"})";
  for (auto& connection : refused) ASSERT_TRUE(connection->Send(PostRequestBytes(port_, "", body)));
  // Once all are answered every slot is a draining one (a drain lasts a second; were it over by
  // now, the request below would find a free slot and prove nothing, but still pass).
  for (auto& connection : refused) ASSERT_TRUE(connection->Answered(std::chrono::seconds(10)));
  const net::HttpRequest request = SignedRequest(port_, key_path_, body, std::chrono::seconds(15));
  auto answered = net::MakeHttpClient()->Send(request, net::HttpHandlers{});
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  EXPECT_EQ(answered->status, 200);
}

// Header lines by the megabyte are refused once they pass the limit; nothing piles up.
TEST_F(ControlTest, EndlessHeadersAreRefusedAtTheLimit) {
  RawConnection flood(port_);
  ASSERT_TRUE(flood.connected());
  ASSERT_TRUE(flood.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n"));
  const std::string lines(64 * 1024, 'a');
  std::string chunk;
  for (int i = 0; i < 64; ++i)
    chunk += "X-Flood-" + std::to_string(i) + ": " + lines.substr(0, 1000) + "\r\n";
  size_t sent = 0;
  while (sent < size_t{80} * 1024 * 1024 && flood.Send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, size_t{80} * 1024 * 1024) << "the server kept reading";
  EXPECT_GE(main_log_->Count("headers too large"), 1u);
}
#endif

TEST_F(ControlTest, ManyPollingClientsCauseNoErrorsNoLeaksAndNoMainLogLines) {
  const auto poll_round = [&](int requests) {
    std::atomic<int> failures = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        Client client = MakeClient(main_log_);
        for (int i = 0; i < requests; ++i) failures += client.GetStatus().ok() ? 0 : 1;
      });
    }
    for (auto& client : clients) client.join();
    return failures.load();
  };
#ifndef _WIN32
  constexpr int kWarmUpRequests = 50;
  constexpr int kMeasuredRequests = 250;
#else
  // Nothing is measured there, and each request costs ten times as much under Wine.
  constexpr int kWarmUpRequests = 10;
  constexpr int kMeasuredRequests = 40;
#endif
  EXPECT_EQ(poll_round(kWarmUpRequests), 0);  // warm up allocator and thread pools
  const size_t descriptors = OpenDescriptors();
  const long resident = ResidentKb();
  EXPECT_EQ(poll_round(kMeasuredRequests), 0);
  EXPECT_LE(OpenDescriptors(), descriptors + 4);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under ASan freed memory sits in quarantine and under TSan in the tool's own allocator, so
  // resident size grows by design; LeakSanitizer checks leaks there instead.
  EXPECT_LT(ResidentKb() - resident, 8 * 1024) << "resident memory grew by more than 8 MB over 2,000 polls";
#else
  (void)resident;
#endif
  EXPECT_EQ(main_log_->Lines().size(), 1u) << "only the listening line";
}

}  // namespace
}  // namespace brenvault::ipc
