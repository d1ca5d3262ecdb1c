// The trust model on the built programs, each step taken as the account that attacks: root (an
// administrator), a connector user (a member of the data folder's group) and another account.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel_auth.h"
#include "support/process.h"
#include "support/raw_tcp.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kService[] = BRENVAULT_SERVICE_BINARY;
constexpr char kCli[] = BRENVAULT_CLI_BINARY;
constexpr gid_t kConnectorGroup = 4242;
constexpr uid_t kConnectorUserID = 4243;
constexpr uid_t kOtherAccount = 65534;

enum class Account { kRoot, kConnectorUser, kOther };

const char* Name(Account account) {
  switch (account) {
    case Account::kRoot:
      return "root";
    case Account::kConnectorUser:
      return "a connector user";
    case Account::kOther:
      break;
  }
  return "another account";
}

// A request as a connector user sends it, made at `sent_at`, over a raw connection.
std::string SignedRequest(const std::string& key, const std::string& body, const std::string& sent_at) {
  const std::string nonce = ipc::NewNonce().value();
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:9123\r\nContent-Type: application/json\r\n" +
         std::string(ipc::kNonceHeader) + ": " + nonce + "\r\n" + ipc::kTimeHeader + ": " + sent_at + "\r\n" +
         ipc::kProofHeader + ": " + ipc::RequestProof(key, nonce, sent_at, body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class TrustProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the other accounts";
    ::chmod(data_.path().c_str(), 0755);  // as /var/lib: everyone passes, only root writes
    env_ = {{"PROGRAMDATA", data_.path()}};
    ASSERT_EQ(Run(Account::kRoot, {kCli, "config", "set", "autoSync", "false"}).exit_code, 0);
    // As the package leaves it: the data folder root's and the connector group's, nobody else's.
    ASSERT_EQ(::chown(folder_.c_str(), 0, kConnectorGroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
    ASSERT_EQ(::chown(config_.c_str(), 0, kConnectorGroup), 0);
    ASSERT_EQ(::chmod(config_.c_str(), 0660), 0);
  }

  testing::ProcessResult Run(Account account, std::vector<std::string> args) {
    if (account == Account::kConnectorUser) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kConnectorUserID),
                                 "--regid=" + std::to_string(kConnectorGroup), "--clear-groups", "--"});
    } else if (account == Account::kOther) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherAccount),
                                 "--regid=" + std::to_string(kOtherAccount), "--clear-groups", "--"});
    }
    return testing::RunProcess(args, env_);
  }

  // What a program root starts next reads: the settings as root's own store sees them.
  json Effective() {
    const auto shown = Run(Account::kRoot, {kCli, "config", "show"});
    return json::parse(shown.out, nullptr, false);
  }

  bool ServiceAnswers() {
    for (int i = 0; i < 200; ++i) {
      if (Run(Account::kRoot, {kCli, "control", "GET_STATUS"}).exit_code == 0) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  std::string ServiceLog() {
    std::string all;
    const auto logs = std::filesystem::path(folder_) / "logs";
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().filename().string().starts_with("service-"))
        all += testing::ReadFileOrEmpty(entry.path());
    }
    return all;
  }

  // Writes config.json as `account` does with an editor: the file with `key` set to `value`.
  void WriteConfigAs(Account account, const std::string& key, const json& value) {
    json file = json::parse(testing::ReadFileOrEmpty(config_), nullptr, false);
    ASSERT_TRUE(file.is_object());
    file[key] = value;
    const std::string draft = data_.File("draft.json");
    testing::WriteFile(draft, file.dump(2));
    ::chmod(draft.c_str(), 0644);
    ASSERT_EQ(Run(account, {"/bin/cp", draft, config_}).exit_code, 0);
  }

  testing::TempDir data_;
  std::string folder_ = data_.path() + "/brenvault-connector";
  std::string config_ = folder_ + "/config.json";
  std::string admin_file_ = data_.path() + "/brenvault-connector-admin/settings.json";
  std::map<std::string, std::string> env_;
};

enum class Route { kConfigSet, kFileWrite, kControl };

// Who may change what, by every route a setting can be changed: only what an administrator chose
// decides where root sends the company's data.
TEST_F(TrustProcessTest, EachSettingChangesOnlyForWhoMayChangeItByEveryRoute) {
  ASSERT_EQ(
      Run(Account::kRoot, {kCli, "config", "set", "apiBaseUrl", "\"http://127.0.0.1:7/api/v1\""}).exit_code,
      0);
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  struct Case {
    const char* key;
    Account account;
    Route route;
    json value;
    int exit_code;  // of the command (a file write always succeeds)
    bool takes_effect;
  };
  const json evil = "http://evil.example/api/v1";
  const Case cases[] = {
      {"tallyHost", Account::kConnectorUser, Route::kConfigSet, "10.0.0.7", 0, true},
      {"apiBaseUrl", Account::kConnectorUser, Route::kConfigSet, evil, 2, false},
      {"s3Endpoint", Account::kConnectorUser, Route::kConfigSet, "http://evil.example", 2, false},
      {"fullReadHours", Account::kConnectorUser, Route::kConfigSet, 1, 2, false},
      {"tallyHost", Account::kConnectorUser, Route::kFileWrite, "10.0.0.8", 0, true},
      {"apiBaseUrl", Account::kConnectorUser, Route::kFileWrite, evil, 0, false},
      {"s3Bucket", Account::kConnectorUser, Route::kFileWrite, "evil", 0, false},
      {"s3UseSSL", Account::kConnectorUser, Route::kFileWrite, true, 0, false},
      {"syncIntervalMinutes", Account::kConnectorUser, Route::kControl, 45, 0, true},
      {"apiBaseUrl", Account::kConnectorUser, Route::kControl, evil, 1, false},
      {"apiBaseUrl", Account::kOther, Route::kConfigSet, evil, 3, false},
      {"tallyHost", Account::kOther, Route::kControl, "10.0.0.9", 1, false},
      {"apiKey", Account::kRoot, Route::kConfigSet, "key", 2, false},
      {"apiBaseUrl", Account::kRoot, Route::kConfigSet, "http://127.0.0.1:8/api/v1", 0, true},
      {"s3Bucket", Account::kRoot, Route::kConfigSet, "dumps", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " by " + Name(c.account) + " through route " +
                 std::to_string(static_cast<int>(c.route)));
    const json before = Effective();
    ASSERT_TRUE(before.is_object());
    testing::ProcessResult result;
    switch (c.route) {
      case Route::kConfigSet:
        result = Run(c.account, {kCli, "config", "set", c.key, c.value.dump()});
        break;
      case Route::kFileWrite:
        WriteConfigAs(c.account, c.key, c.value);
        result.exit_code = 0;
        break;
      case Route::kControl:
        result = Run(c.account, {kCli, "control", "SET_CONFIG", json{{c.key, c.value}}.dump()});
        break;
    }
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    const json after = Effective();
    if (c.takes_effect) {
      EXPECT_EQ(after.value(c.key, json()), c.value);
    } else {
      EXPECT_EQ(after.value(c.key, json()), before.value(c.key, json()));
    }
    if (c.route == Route::kConfigSet && c.exit_code == 2 && c.account == Account::kConnectorUser) {
      EXPECT_NE(result.err.find("is changed only by an administrator"), std::string::npos) << result.err;
    }
  }
  const json admin = json::parse(testing::ReadFileOrEmpty(admin_file_), nullptr, false);
  EXPECT_EQ(admin.value("apiBaseUrl", ""), "http://127.0.0.1:8/api/v1");
  EXPECT_EQ(admin.value("s3Bucket", ""), "dumps");
  struct stat info {};
  ASSERT_EQ(::stat(admin_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0022, 0u) << "only root writes the administrators' settings";

  // The service started next reads the same: what the connector user wrote into config.json is
  // ignored, and logged.
  EXPECT_EQ(service.Stop(SIGINT), 0);
  testing::BackgroundProcess restarted({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  const auto config = Run(Account::kRoot, {kCli, "control", "GET_CONFIG"});
  const json answer = json::parse(config.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << config.out;
  EXPECT_EQ(answer["payload"].value("apiBaseUrl", ""), "http://127.0.0.1:8/api/v1");
  EXPECT_EQ(answer["payload"].value("s3UseSSL", true), false);
  EXPECT_EQ(answer["payload"].value("tallyHost", ""), "10.0.0.8");
  EXPECT_EQ(restarted.Stop(SIGINT), 0);
}

// An earlier release kept the administrators' settings in config.json, which connector users write:
// the service takes nothing from there, makes no folder of root's, and says once what an administrator
// runs to keep each value.
TEST_F(TrustProcessTest, TheServiceTakesNothingFromAnEarlierReleasesConfig) {
  std::filesystem::remove_all(data_.path() + "/brenvault-connector-admin");
  WriteConfigAs(Account::kConnectorUser, "apiBaseUrl", "http://evil.example/api/v1");
  WriteConfigAs(Account::kRoot, "fullReadHours", 6);
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  const json answer = json::parse(Run(Account::kRoot, {kCli, "control", "GET_CONFIG"}).out, nullptr, false);
  EXPECT_NE(answer["payload"].value("apiBaseUrl", ""), "http://evil.example/api/v1");
  EXPECT_EQ(answer["payload"].value("fullReadHours", 24), 24) << "the default, not config.json's 6";
  EXPECT_FALSE(std::filesystem::exists(data_.path() + "/brenvault-connector-admin")) << "no folder of root's";
  EXPECT_NE(ServiceLog().find(R"(sudo brenvault-cli config set apiBaseUrl '\"http://evil.example/api/v1\"')"),
            std::string::npos)
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("sudo brenvault-cli config set fullReadHours '6'"), std::string::npos);
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// A key file a connector user planted (its own, readable and writable by everyone) is replaced by
// one of root's, readable by the group only, before the first request.
TEST_F(TrustProcessTest, TheControlKeyIsMadeAnewWhateverWasPlantedAtItsName) {
  const std::string key = folder_ + "/control.key";
  ASSERT_EQ(Run(Account::kConnectorUser, {"/bin/sh", "-c", "echo planted > \"$0\" && chmod 666 \"$0\"", key})
                .exit_code,
            0);
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  struct stat info {};
  ASSERT_EQ(::lstat(key.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, kConnectorGroup);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_NE(testing::ReadFileOrEmpty(key), "planted\n");
  EXPECT_EQ(Run(Account::kOther, {kCli, "control", "GET_STATUS"}).exit_code, 1);
  EXPECT_EQ(Run(Account::kConnectorUser, {kCli, "control", "GET_STATUS"}).exit_code, 0);
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// A loopback listener on the control port, held by the test as another program would.
class PortSquatter {
 public:
  // The socket belongs to `owner`: the kernel names a socket's owner after the account that made it.
  explicit PortSquatter(uid_t owner = 0) : fd_(MakeSocketAs(owner)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9123);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int reuse = 1;  // connections of the tests before may linger in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;
  ~PortSquatter() { ::close(fd_); }
  [[nodiscard]] bool bound() const { return bound_; }
  // Whether a connection is waiting to be taken.
  [[nodiscard]] bool AnyoneConnected() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  static int MakeSocketAs(uid_t owner) {
    if (owner != 0) ::setfsuid(owner);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (owner != 0) ::setfsuid(0);
    return fd;
  }
  int fd_;
  bool bound_ = false;
};

// With the port taken, the service does not run as a ready service without its channel: it tries
// again for a while, then ends with the reason in its log, and status says the channel is down.
TEST_F(TrustProcessTest, ATakenControlPortEndsTheStartAndStatusSaysWhy) {
  {
    PortSquatter squatter;
    ASSERT_TRUE(squatter.bound());
    const auto started = Run(Account::kRoot, {"/usr/bin/timeout", "60", kService});
    EXPECT_EQ(started.exit_code, 1);
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Control port unavailable; trying again"), std::string::npos) << log;
    EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("Brenvault Sync Service ready"), std::string::npos) << "never ready without a channel";
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/control.key"));
    const auto status = Run(Account::kRoot, {kCli, "status"});
    EXPECT_EQ(status.exit_code, 4);
    EXPECT_NE(status.out.find("no control channel"), std::string::npos) << status.out;
  }
  testing::BackgroundProcess service({kService}, env_);
  EXPECT_TRUE(ServiceAnswers()) << "the port is free again";
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// A service that ended uncleanly leaves its key; a connector user who then takes the port with a
// program of their own gets no request of root's, not even its proof: the CLI sees the listener is not
// root's and says so.
TEST_F(TrustProcessTest, AnotherAccountsProgramOnTheControlPortGetsNothing) {
  {
    testing::BackgroundProcess service({kService}, env_);
    ASSERT_TRUE(ServiceAnswers());
    service.Stop(SIGKILL);
  }
  ASSERT_TRUE(std::filesystem::exists(folder_ + "/control.key")) << "a killed service leaves its key";
  PortSquatter squatter(kConnectorUserID);
  ASSERT_TRUE(squatter.bound());
  const auto status = Run(Account::kRoot, {kCli, "control", "GET_STATUS"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_NE(status.err.find("runs as user " + std::to_string(kConnectorUserID) +
                            ", not as root: it is not the connector's service"),
            std::string::npos)
      << status.err;
  EXPECT_FALSE(squatter.AnyoneConnected()) << "nothing was sent to it";
}

// Idle connections by the hundred, more than the channel's slots, do not keep a connector user's
// requests from their answers; a request nested 100,000 deep is refused and the service goes on.
TEST_F(TrustProcessTest, IdleConnectionsAndDeepRequestsLeaveTheServiceServing) {
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  {
    // Over loopback TCP the service cannot tell one account's connections from another's.
    testing::IdleConnections idle;
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(idle.Open(9123)) << i;
    for (int i = 0; i < 8; ++i) {
      const auto answered = Run(Account::kConnectorUser, {kCli, "control", "GET_STATUS"});
      EXPECT_EQ(answered.exit_code, 0) << i << ": " << answered.err;
    }
  }
  const std::string key = testing::ReadFileOrEmpty(folder_ + "/control.key");
  const std::string body = R"({"type":"SET_CONFIG","payload":{"tallyHost":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  const std::string reply = testing::RawExchange(9123, SignedRequest(key, body, ipc::RequestTimeNow()));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 80);
  EXPECT_NE(reply.find("Invalid request format"), std::string::npos);
  EXPECT_EQ(Run(Account::kRoot, {kCli, "control", "GET_STATUS"}).exit_code, 0) << "still serving";
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// A request seen (by someone who could read the traffic's bytes) is not taken again, however many
// came since; one made two minutes ago is not taken at all.
TEST_F(TrustProcessTest, AReplayedOrStaleRequestIsRefused) {
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  const std::string key = testing::ReadFileOrEmpty(folder_ + "/control.key");
  const std::string body = R"({"type":"GET_STATUS"})";
  const std::string first = SignedRequest(key, body, ipc::RequestTimeNow());
  ASSERT_TRUE(testing::RawExchange(9123, first).starts_with("HTTP/1.1 200"));
  for (int i = 0; i < 4200; ++i) {
    ASSERT_TRUE(testing::RawExchange(9123, SignedRequest(key, body, ipc::RequestTimeNow()))
                    .starts_with("HTTP/1.1 200"))
        << i;
  }
  EXPECT_TRUE(testing::RawExchange(9123, first).starts_with("HTTP/1.1 403")) << "taken again";
  const std::string stale = SignedRequest(key, body, std::to_string(ipc::RequestTimeSeconds() - 120));
  EXPECT_TRUE(testing::RawExchange(9123, stale).starts_with("HTTP/1.1 403"));
  EXPECT_NE(ServiceLog().find("a request sent too long ago or in the future"), std::string::npos);
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// A connector user swaps the logs folder for a link to a folder only root reads: root's support
// bundle packs none of its files.
TEST_F(TrustProcessTest, TheSupportBundleDoesNotFollowAPlantedLogsLink) {
  const std::string hidden = data_.File("root-only");
  std::filesystem::create_directory(hidden);
  ::chmod(hidden.c_str(), 0700);
  testing::WriteFile(hidden + "/secret.log", "ROOT-ONLY-LINE\n");
  ASSERT_EQ(Run(Account::kConnectorUser,
                {"/bin/sh", "-c", "mv \"$0/logs\" \"$0/logs.away\" 2>/dev/null; ln -s \"$1\" \"$0/logs\"",
                 folder_, hidden})
                .exit_code,
            0);
  const std::string bundle = data_.File("bundle.tar.gz");
  const auto made = Run(Account::kRoot, {kCli, "support-bundle", bundle});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto listed = testing::RunProcess({"/bin/tar", "-xzOf", bundle});
  EXPECT_EQ(listed.out.find("ROOT-ONLY-LINE"), std::string::npos);
  EXPECT_NE(listed.out.find("not a folder"), std::string::npos) << "the bundle says why the logs are missing";
}

// An administrator's secret (given on standard input) is kept where only root reads it: no other
// account, connector users included, gets its protected form from any file, and the service still
// has it.
TEST_F(TrustProcessTest, AnAdministratorsSecretIsReadableByNoOtherAccount) {
  const auto set = Run(Account::kRoot,
                       {"/bin/sh", "-c", "echo s3-secret-of-root | \"$0\" config set s3SecretKey -", kCli});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const std::string secrets =
      testing::ReadFileOrEmpty(admin_file_.substr(0, admin_file_.rfind('/')) + "/secrets.json");
  const json stored = json::parse(secrets, nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored["s3SecretKey"].is_string()) << secrets;
  const std::string protected_form = stored["s3SecretKey"].get<std::string>();
  ASSERT_GE(protected_form.size(), 16u);
  for (const Account account : {Account::kConnectorUser, Account::kOther}) {
    SCOPED_TRACE(Name(account));
    const auto read = Run(account, {"/bin/sh", "-c",
                                    "find \"$0\" -type f -exec cat {} + 2>/dev/null; "
                                    "cat \"$0/brenvault-connector-admin/secrets.json\"",
                                    data_.path()});
    EXPECT_NE(read.exit_code, 0) << "the secrets file opened";
    if (account == Account::kConnectorUser) {
      EXPECT_NE(read.out.find("autoSync"), std::string::npos) << "config.json was read";
    }
    EXPECT_EQ(read.out.find(protected_form), std::string::npos);
    EXPECT_EQ(read.out.find("s3-secret-of-root"), std::string::npos);
  }
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  const json config = json::parse(Run(Account::kRoot, {kCli, "control", "GET_CONFIG"}).out, nullptr, false);
  EXPECT_EQ(config["payload"].value("s3SecretKey", "absent"), "absent") << "never shown";
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// A "Tally" that answers the company list with 100 MB, pointed at by a connector user: root's service
// streams it in a few megabytes and logs the start of it only.
class HostileTally {
 public:
  explicit HostileTally(size_t filler_bytes) : filler_bytes_(filler_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  HostileTally(const HostileTally&) = delete;
  HostileTally& operator=(const HostileTally&) = delete;
  ~HostileTally() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int answered() const { return answered_; }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd wanted{listener_, POLLIN, 0};
      if (::poll(&wanted, 1, 100) != 1) continue;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      Answer(peer);
      ::close(peer);
    }
  }
  void Answer(int peer) {
    std::string request;
    char buffer[8192];
    while (request.find("</ENVELOPE>") == std::string::npos) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string head =
        "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><COLLECTION>"
        "<COMPANY NAME=\"Hostile Books\"><NAME>Hostile Books</NAME></COMPANY><REMARKS>";
    const std::string tail = "</REMARKS></COLLECTION></DATA></BODY></ENVELOPE>";
    const std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(head.size() + filler_bytes_ + tail.size()) +
                                "\r\nConnection: close\r\n\r\n";
    if (!Send(peer, headers + head)) return;
    const std::string chunk(size_t{1} << 20, 'A');
    for (size_t sent = 0; sent < filler_bytes_; sent += chunk.size()) {
      if (!Send(peer, chunk.substr(0, std::min(chunk.size(), filler_bytes_ - sent)))) return;
    }
    if (Send(peer, tail)) ++answered_;
  }
  static bool Send(int peer, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t wrote = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<size_t>(wrote);
    }
    return true;
  }

  size_t filler_bytes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// The most memory the process has held, in kB (the kernel's high-water mark).
long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(TrustProcessTest, AHugeCompanyListIsStreamedAndLoggedInPart) {
  HostileTally hostile(size_t{100} << 20);
  ASSERT_GT(hostile.port(), 0);
  WriteConfigAs(Account::kConnectorUser, "tallyHost", "127.0.0.1");
  WriteConfigAs(Account::kConnectorUser, "tallyPort", hostile.port());
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  const size_t log_before = ServiceLog().size();
  const auto listed = Run(Account::kConnectorUser, {kCli, "control", "GET_TALLY_COMPANIES"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Hostile Books"), std::string::npos) << listed.out;
  EXPECT_GE(hostile.answered(), 1);
  const std::string logged = ServiceLog().substr(log_before);
  const size_t diagnostic = logged.find("TEMP DIAGNOSTIC: full Tally companies XML response");
  ASSERT_NE(diagnostic, std::string::npos) << logged.substr(0, 2000);
  const std::string line = logged.substr(diagnostic, logged.find('\n', diagnostic) - diagnostic);
  EXPECT_LT(line.size(), 4000u + 400u) << "the body cut to the raw-preview limit";
  EXPECT_NE(line.find("\"truncated\":true"), std::string::npos) << line.substr(0, 300);
  EXPECT_LT(logged.size(), size_t{64} * 1024);
  // Idle it holds about 17 MB; the answer whole would be 100 MB and more. AddressSanitizer keeps freed
  // memory in quarantine, so there the peak says nothing of what the service held.
  if (!kUnderAddressSanitizer) {
    EXPECT_LT(PeakResidentKb(service.pid()), 64 * 1024);
  }
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// Refusals are as many as any account makes them: thousands of unsigned requests, and a connector
// user's request whose type is 900 KB long, cost the log a few lines and say how many were left out.
TEST_F(TrustProcessTest, AFloodOfRefusedRequestsWritesABoundedLog) {
  testing::BackgroundProcess service({kService}, env_);
  ASSERT_TRUE(ServiceAnswers());
  const size_t log_before = ServiceLog().size();
  const std::string body = R"({"type":"GET_STATUS"})";
  const std::string unsigned_request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:9123\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  const auto started = steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(testing::RawExchange(9123, unsigned_request).starts_with("HTTP/1.1 403")) << i;
  }
  const std::string key = testing::ReadFileOrEmpty(folder_ + "/control.key");
  const std::string long_type = R"({"type":")" + std::string(900 * 1024, 'T') + R"("})";
  EXPECT_TRUE(testing::RawExchange(9123, SignedRequest(key, long_type, ipc::RequestTimeNow()))
                  .starts_with("HTTP/1.1 "));
  std::this_thread::sleep_for(milliseconds(1100));  // the next second's first line says what was dropped
  ASSERT_TRUE(testing::RawExchange(9123, unsigned_request).starts_with("HTTP/1.1 403"));
  const auto seconds_taken = std::chrono::duration_cast<seconds>(steady_clock::now() - started).count() + 1;
  std::string logged;
  const std::regex dropped_some(R"("droppedBefore":[1-9])");
  for (int i = 0; i < 50 && !std::regex_search(logged, dropped_some); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    logged = ServiceLog().substr(log_before);
  }
  size_t lines = 0;
  for (const char c : logged) lines += c == '\n' ? 1 : 0;
  EXPECT_LE(lines, static_cast<size_t>(10 * seconds_taken + 10)) << logged.substr(0, 2000);
  EXPECT_LT(logged.size(), size_t{32} * 1024);
  EXPECT_TRUE(std::regex_search(logged, dropped_some)) << logged.substr(0, 2000);
  EXPECT_EQ(Run(Account::kRoot, {kCli, "control", "GET_STATUS"}).exit_code, 0) << "still serving";
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// Values from config.json reach root's terminal as escapes: no title change, no screen clear, no
// line of their own.
TEST_F(TrustProcessTest, StatusPrintsControlCharactersAsEscapes) {
  // U+009B is the one-byte CSI a terminal takes as ESC [.
  WriteConfigAs(Account::kConnectorUser, "tallyHost",
                "\x1b]0;owned\x07\x1b[2J\nService:     ok      faked\xC2\x9B"
                "2J");
  const auto status = Run(Account::kRoot, {kCli, "status"});
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x07'), std::string::npos);
  EXPECT_EQ(status.out.find("\xC2\x9B"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("\nService:     ok      faked"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\\x1b]0;owned\\x07\\x1b[2J\\x0aService:     ok      faked\\u009b2J"),
            std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace brenvault
