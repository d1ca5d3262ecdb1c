#include "ipc_server/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/channel_auth.h"
#include "ipc_server/recent_nonces.h"
#include "logging/log_budget.h"
#include "platform/data_paths.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace brenvault::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// A refused request may still be sending its body; it is read and dropped for this long (and up to
// this much) so the peer reads the answer instead of a reset connection.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr std::chrono::milliseconds kListenerBackstop{30000};
constexpr size_t kDrainBytes = size_t{8} * 1024 * 1024;

// Seconds since 1970 as the client wrote them; nothing else is a request time.
std::optional<int64_t> RequestSeconds(const std::string& text) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(text);
}

bool FromLoopback(const std::string& peer) {
  return peer.rfind("127.0.0.1:", 0) == 0 || peer.rfind("[::1]:", 0) == 0;
}

bool IsPollingType(const std::string& type) {
  return type == request_type::kGetStatus || type == request_type::kGetConfig;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Incoming {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  [[nodiscard]] const std::string* Find(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
      if (name == lower_name) return &value;
    }
    return nullptr;
  }
  [[nodiscard]] std::string Header(std::string_view lower_name) const {
    const std::string* value = Find(lower_name);
    return value != nullptr ? *value : std::string();
  }
};

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

Answer PlainText(int status, const char* text) {
  return {
      status, "text/plain; charset=utf-8", std::string(text) + "\n", {{"X-Content-Type-Options", "nosniff"}}};
}

std::string Serialise(const Answer& answer) {
  std::string wire = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  wire += "Content-Type: " + answer.content_type + "\r\n";
  wire += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  for (const auto& [name, value] : answer.headers)
    wire.append(name).append(": ").append(value).append("\r\n");
  wire += "Connection: close\r\n\r\n";
  wire += answer.body;
  return wire;
}

// A web page can make the user's browser post to 127.0.0.1, and a rebinding host name can point
// there too. Browsers send an Origin header or a foreign Host, or a form body type; our client
// sends none of these, so refusing them costs nothing.
const char* BrowserRefusal(const Incoming& request, int port) {
  if (request.Find("origin") != nullptr) return "requests from web pages are not accepted";
  const std::string host = request.Header("host");
  const std::string suffix = ":" + std::to_string(port);
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix && host != "[::1]" + suffix) {
    return "unexpected Host header";
  }
  std::string type = request.Header("content-type");
  type = std::string(Trimmed(type.substr(0, type.find(';'))));
  if (type != "application/json") return "Content-Type must be application/json";
  return nullptr;
}

// A connection whose request has not arrived whole yet, or whose refusal is being drained. The
// listener may ask it to close, to make room for a newer one when every slot is taken.
struct Arrival {
  std::atomic<bool> closing{false};
};

// Reads as the socket does, but gives up early once the connection is asked to close.
Result<size_t> ReadUnlessClosing(platform::StreamSocket& socket, char* buffer, size_t capacity,
                                 platform::Deadline deadline, const Arrival& arrival) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    auto got = socket.ReadSome(buffer, capacity, std::min(deadline, Clock::now() + kSlice));
    if (got || !got.error().Is(ErrorCode::kTimeout)) return got;
    if (arrival.closing || Clock::now() >= deadline) return got;
  }
}

// Either a whole request or the status to refuse it with (0: close without an answer).
struct ReadOutcome {
  std::optional<Incoming> request;
  int status = 0;
  const char* reason = "";
};

ReadOutcome Refuse(int status, const char* reason) { return {std::nullopt, status, reason}; }

// Reads the request line and headers before `head_deadline`, then the body before `deadline`, all
// within the limits.
ReadOutcome ReadRequest(platform::StreamSocket& socket, platform::Deadline head_deadline,
                        platform::Deadline deadline, const Arrival& arrival) {
  std::string bytes;
  char buffer[4096];
  size_t head_end = std::string::npos;
  while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
    if (bytes.size() > Server::kMaxHeaderBytes) return Refuse(431, "headers too large");
    auto got = ReadUnlessClosing(socket, buffer, sizeof buffer, head_deadline, arrival);
    if (!got) return Refuse(got.error().Is(ErrorCode::kTimeout) ? 408 : 0, "request did not arrive in time");
    if (*got == 0) return Refuse(bytes.empty() ? 0 : 400, "connection closed mid-request");
    bytes.append(buffer, *got);
  }
  if (head_end > Server::kMaxHeaderBytes) return Refuse(431, "headers too large");

  Incoming request;
  std::string_view head(bytes.data(), head_end);
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return Refuse(400, "malformed request line");
  const std::string_view version = line.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(400, "malformed request line");
  request.method = std::string(line.substr(0, first));
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refuse(400, "malformed header");
    if (request.headers.size() >= Server::kMaxHeaderLines) return Refuse(431, "too many headers");
    request.headers.emplace_back(Lower(field.substr(0, colon)),
                                 std::string(Trimmed(field.substr(colon + 1))));
  }
  // The method is judged before the body is read.
  if (request.method != "POST") return {std::move(request), 0, ""};
  if (request.Find("transfer-encoding") != nullptr) return Refuse(400, "a body must have a Content-Length");
  const std::string length_text = request.Header("content-length");
  if (length_text.size() > 12 || length_text.find_first_not_of("0123456789") != std::string::npos) {
    return Refuse(400, "malformed Content-Length");
  }
  const size_t length = length_text.empty() ? 0 : static_cast<size_t>(std::stoull(length_text));
  if (length > Server::kMaxRequestBytes) return Refuse(413, "body too large");
  request.body = bytes.substr(head_end + 4, length);
  while (request.body.size() < length) {
    auto got = ReadUnlessClosing(socket, buffer, std::min(sizeof buffer, length - request.body.size()),
                                 deadline, arrival);
    if (!got) return Refuse(got.error().Is(ErrorCode::kTimeout) ? 408 : 0, "body did not arrive in time");
    if (*got == 0) return Refuse(400, "connection closed mid-body");
    request.body.append(buffer, *got);
  }
  return {std::move(request), 0, ""};
}

// A peer still sending a refused body reads the answer rather than a reset connection.
// A peer that never closes would otherwise hold its slot for the whole drain, so a draining
// connection gives way like an arriving one.
void Drain(platform::StreamSocket& socket, const Arrival& arrival) {
  socket.ShutdownSending();
  const auto deadline = Clock::now() + kDrainTime;
  char buffer[16384];
  size_t drained = 0;
  while (drained < kDrainBytes) {
    auto got = ReadUnlessClosing(socket, buffer, sizeof buffer, deadline, arrival);
    if (!got || *got == 0) return;
    drained += *got;
  }
}

}  // namespace

// What the listener and the connection threads share. It outlives the Server object when Stop leaves
// a request to finish on its own.
struct Server::Shared {
  Shared(std::shared_ptr<RequestHandler> request_handler, const Logger& server_logger)
      : handler(std::move(request_handler)), logger(server_logger), polling_logger(server_logger) {}

  std::shared_ptr<RequestHandler> handler;
  Logger logger;
  // Refusals are as many as outsiders make them: a few a second of each reach the log.
  LogBudget refusals;
  std::mutex mutex;  // the polling logger and the key
  Logger polling_logger;
  std::string key;
  RecentNonces nonces{kNonceMemory};
  std::atomic<int> bound_port{0};
  std::atomic<bool> stopping{false};
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool listener_done = false;
  int connections = 0;  // connection threads still running
  // Connections whose request has not arrived whole, oldest first.
  std::list<std::shared_ptr<Arrival>> arriving;

  static void Listen(const std::shared_ptr<Shared>& shared, platform::LoopbackListener listener);
  static void Serve(const std::shared_ptr<Shared>& shared, platform::StreamSocket socket,
                    const std::shared_ptr<Arrival>& arrival);
  // Whether a new connection gets a thread: with every slot taken, the oldest connection still
  // waiting for its request is asked to close first.
  bool AdmitLocked();
  void Arrived(const std::shared_ptr<Arrival>& arrival) {
    std::lock_guard lock(done_mutex);
    arriving.remove(arrival);
  }
  // Drains a refused connection, which may be asked to close meanwhile.
  void DrainRefused(platform::StreamSocket& socket, const std::shared_ptr<Arrival>& arrival) {
    {
      std::lock_guard lock(done_mutex);
      if (!arrival->closing) arriving.push_back(arrival);
    }
    Drain(socket, *arrival);
    Arrived(arrival);
  }
  Answer Handle(const Incoming& request);
  // Logs a refusal within the budget; `reason` is one of this server's own texts.
  void LogRefusal(const char* message, std::string_view reason, std::string_view peer = {});
  [[nodiscard]] const char* ProofRefusal(const Incoming& request, const std::string& current_key);
  void MarkListenerDone() {
    std::lock_guard lock(done_mutex);
    listener_done = true;
    done_changed.notify_all();
  }
  void ConnectionDone() {
    std::lock_guard lock(done_mutex);
    --connections;
    done_changed.notify_all();
  }
};

Server::Server(std::shared_ptr<RequestHandler> handler, const Logger& logger, int port, std::string key_path,
               std::shared_ptr<Scheduler> time)
    : shared_(std::make_shared<Shared>(std::move(handler), logger.With({{"component", "IPCServer"}}))),
      requested_port_(port),
      key_path_(key_path.empty() ? ControlKeyPath(GetDataDir()) : std::move(key_path)),
      time_(std::move(time)) {}

Server::~Server() { Stop(); }

void Server::SetPollingLogger(const Logger& logger) {
  std::lock_guard lock(shared_->mutex);
  shared_->polling_logger = logger;
}

int Server::port() const { return shared_->bound_port; }

Result<platform::LoopbackListener> Server::BindPatiently() {
  const std::string address = "127.0.0.1:" + std::to_string(requested_port_);
  const auto started = time_->Ticks();
  std::chrono::milliseconds pause{250};
  for (;;) {
    auto listener = platform::LoopbackListener::Bind(requested_port_);
    if (listener) return listener;
    const std::string cause = "listen tcp " + address + ": " + listener.error().Text();
    if (time_->Ticks() - started + pause > kBindPatience) {
      shared_->logger.Error("[IPC] HTTP server error", {{"error", cause}});
      return Error("the control port " + address +
                   " cannot be opened (another program may hold it): " + listener.error().Text());
    }
    shared_->logger.Warn("[IPC] Control port unavailable; trying again",
                         {{"error", cause}, {"retryInMs", static_cast<int64_t>(pause.count())}});
    time_->SleepFor(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(4000));
  }
}

void Server::RemoveKeyOfThisRun() {
  // With the service down no key is left: a program that takes the port then cannot sign its answers
  // with it. A key another start wrote since is not this run's to remove.
  std::string key;
  {
    std::lock_guard key_lock(shared_->mutex);
    key = shared_->key;
  }
  auto stored = ReadControlKey(key_path_);
  if (!stored || *stored != key) return;
  if (Status removed = platform::RemoveFile(key_path_); !removed) {
    shared_->logger.Warn("[IPC] Failed to remove the channel key",
                         {{"path", key_path_}, {"error", removed.error()}});
  }
}

Status Server::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return Ok();
  auto listener = BindPatiently();
  if (!listener) {
    // A client that finds no key says the service is not there, instead of trusting whoever holds
    // the port with the key of a run that has ended.
    if (platform::PathExists(key_path_)) (void)platform::RemoveFile(key_path_);
    return listener.error();
  }
  // A new key at each start: whatever a program that held the port before learnt is worthless now.
  auto key = NewControlKey();
  if (!key) return key.error().Wrap("failed to make the control channel's key");
  if (Status written = WriteControlKey(key_path_, *key); !written) {
    shared_->logger.Error("[IPC] Failed to write the channel key",
                          {{"path", key_path_}, {"error", written.error()}});
    return written.error().Wrap("failed to write the control channel's key");
  }
  {
    std::lock_guard key_lock(shared_->mutex);
    shared_->key = std::move(*key);
  }
  shared_->nonces.Clear();
  {
    std::lock_guard done(shared_->done_mutex);
    shared_->listener_done = false;
  }
  shared_->stopping = false;
  shared_->bound_port = listener->port();
  shared_->logger.Info("[IPC] HTTP server listening",
                       {{"addr", "127.0.0.1:" + std::to_string(listener->port())}});
  running_ = true;
  listener_ = std::thread([shared = shared_, bound = std::move(*listener)]() mutable {
    Shared::Listen(shared, std::move(bound));
    shared->MarkListenerDone();
  });
  return Ok();
}

bool Server::Shared::AdmitLocked() {
  if (connections >= kMaxConnections) {
    // Closing ones end within a read slice; past twice the limit nothing more is taken meanwhile.
    if (arriving.empty() || connections >= 2 * kMaxConnections) return false;
    arriving.front()->closing = true;
    arriving.pop_front();
  }
  ++connections;
  return true;
}

void Server::Shared::Listen(const std::shared_ptr<Shared>& shared, platform::LoopbackListener listener) {
  while (!shared->stopping) {
    // An idle service sleeps here: a connection or the stop's knock wakes it. The long wait is only
    // the backstop for a knock that could not be made.
    auto accepted = listener.Accept(kListenerBackstop);
    if (!accepted) {
      shared->logger.Error("[IPC] HTTP server error", {{"error", accepted.error()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!accepted->has_value()) continue;
    if (shared->stopping) break;  // the stop's knock, or a connection that came with it
    auto arrival = std::make_shared<Arrival>();
    {
      std::lock_guard lock(shared->done_mutex);
      if (!shared->AdmitLocked()) continue;
      shared->arriving.push_back(arrival);
    }
    // A thread per connection: however slowly one peer sends, no other request waits for it.
    std::thread([shared, arrival, socket = std::move(**accepted)]() mutable {
      Serve(shared, std::move(socket), arrival);
      shared->ConnectionDone();
    }).detach();
  }
}

void Server::Shared::Serve(const std::shared_ptr<Shared>& shared, platform::StreamSocket socket,
                           const std::shared_ptr<Arrival>& arrival) {
  Answer answer;
  // The listener is bound to loopback, but another loopback address is another host's name for it.
  if (!FromLoopback(socket.peer())) {
    shared->Arrived(arrival);
    shared->LogRefusal("[IPC] HTTP request rejected from non-localhost", "non-localhost", socket.peer());
    (void)socket.WriteAll(Serialise(PlainText(403, "Forbidden")), Clock::now() + kRequestArrivalLimit);
    return shared->DrainRefused(socket, arrival);
  }
  const auto accepted_at = Clock::now();
  ReadOutcome read =
      ReadRequest(socket, accepted_at + kHeaderArrivalLimit, accepted_at + kRequestArrivalLimit, *arrival);
  shared->Arrived(arrival);
  if (!read.request) {
    if (read.status == 0) return;
    shared->LogRefusal("[IPC] HTTP request refused", read.reason);
    answer = PlainText(read.status, Reason(read.status));
  } else {
    answer = shared->Handle(*read.request);
  }
  (void)socket.WriteAll(Serialise(answer), Clock::now() + kRequestArrivalLimit);
  if (answer.status != 200) shared->DrainRefused(socket, arrival);
}

const char* Server::Shared::ProofRefusal(const Incoming& request, const std::string& current_key) {
  const std::string nonce = request.Header(Lower(kNonceHeader));
  if (nonce.size() < 16 || nonce.size() > 64) return "no channel proof";
  const std::string sent_at = request.Header(Lower(kTimeHeader));
  const auto seconds = RequestSeconds(sent_at);
  if (!seconds) return "no request time";
  const std::string proof = request.Header(Lower(kProofHeader));
  if (!ProofsEqual(RequestProof(current_key, nonce, sent_at, request.body), proof))
    return "wrong channel proof";
  const int64_t now = RequestTimeSeconds();
  if (*seconds < now - kRequestTimeWindow.count() || *seconds > now + kRequestTimeWindow.count())
    return "a request sent too long ago or in the future";
  if (!nonces.Remember(nonce, Clock::now())) return "a request already answered";
  return nullptr;
}

void Server::Shared::LogRefusal(const char* message, std::string_view reason, std::string_view peer) {
  int64_t dropped = 0;
  if (!refusals.Take(reason, std::chrono::steady_clock::now(), dropped)) return;
  if (!peer.empty()) {
    logger.Warn(message, {{"ip", LogExcerpt(peer)}, {"droppedBefore", dropped}});
  } else {
    logger.Warn(message, {{"reason", reason}, {"droppedBefore", dropped}});
  }
}

Answer Server::Shared::Handle(const Incoming& request) {
  if (request.method != "POST") {
    const bool token = std::all_of(request.method.begin(), request.method.end(),
                                   [](char c) { return c >= 'A' && c <= 'Z'; });
    return token && !request.method.empty() ? PlainText(405, "Method Not Allowed")
                                            : PlainText(400, "Bad Request");
  }
  if (const char* refusal = BrowserRefusal(request, bound_port)) {
    LogRefusal("[IPC] HTTP request refused", refusal);
    return PlainText(403, "Forbidden");
  }
  Logger polling = logger;
  std::string current_key;
  {
    std::lock_guard lock(mutex);
    polling = polling_logger;
    current_key = key;
  }
  // Only administrators and connector users can read the key: every other account stops here.
  if (const char* refusal = ProofRefusal(request, current_key)) {
    LogRefusal("[IPC] HTTP request refused", refusal);
    return PlainText(403, "Forbidden");
  }
  const std::string nonce = request.Header(Lower(kNonceHeader));
  const auto answer_with = [&](int status, const Response& response) {
    Answer answer;
    answer.status = status;
    answer.body = EncodeResponse(response);
    answer.headers = {{kProofHeader, ResponseProof(current_key, nonce, answer.body)}};
    return answer;
  };
  auto decoded = DecodeRequest(request.body);
  if (!decoded) {
    int64_t dropped = 0;
    if (refusals.Take("parse", std::chrono::steady_clock::now(), dropped)) {
      logger.Error("[IPC] Failed to parse HTTP request",
                   {{"error", LogExcerpt(decoded.error().Text(), 200)}, {"droppedBefore", dropped}});
    }
    return answer_with(400, ErrorResponse("Invalid request format"));
  }
  const bool quiet = IsPollingType(decoded->type);
  const Logger& log = quiet ? polling : logger;
  const auto write = [&](const char* message, const std::string& type) {
    // The type is the sender's text: the log keeps its start.
    if (quiet) {
      log.Debug(message, {{"type", LogExcerpt(type)}});
    } else {
      log.Info(message, {{"type", LogExcerpt(type)}});
    }
  };
  write("[IPC] HTTP request", decoded->type);
  const Response response = handler->HandleRequest(*decoded);
  write("[IPC] HTTP response", response.type);
  return answer_with(200, response);
}

void Server::Stop() {
  std::unique_lock lock(mutex_);
  if (!running_) return;
  running_ = false;
  lock.unlock();
  shared_->stopping = true;
  // The knock's connection is accepted and, with the stop set, dropped.
  if (Status knocked = platform::KnockOnLoopback(shared_->bound_port); !knocked) {
    shared_->logger.Warn("[IPC] Could not wake the listener; it stops within its backstop wait",
                         {{"error", knocked.error()}});
  }
  listener_.join();  // the port is closed once it returns
  shared_->bound_port = 0;
  // A Tally that never answers must not hold the service's stop: a request still running after the
  // grace finishes on its own, its connection thread holding what it needs.
  std::unique_lock done(shared_->done_mutex);
  shared_->done_changed.wait_for(done, kStopGrace, [this] { return shared_->connections == 0; });
  done.unlock();
  RemoveKeyOfThisRun();
  shared_->logger.Info("[IPC] HTTP server stopped");
}

}  // namespace brenvault::ipc
