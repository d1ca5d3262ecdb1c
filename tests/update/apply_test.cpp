/*
 * Runs ApplyUpdate on a real install folder in a temporary directory, with the network, the
 * service manager, the ending of processes and the clock replaced by fakes. A test writes a signed
 * command with Pending, queues the two downloads with ServeBoth, scripts the service through
 * FakeService and then calls Apply. Afterwards it compares the files on disk, the list of service
 * calls, the log and updater.json with what the outcome should leave behind. Failures are placed
 * at successive stages, from reading the command to the restart, to show what each one leaves in
 * place and when the old programs are put back. The last test uses the same fake service for the
 * guard that starts a service left stopped.
 */
#include "update/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "core/hash.h"
#include "platform/files.h"
#include "support/capturing_sink.h"
#include "support/fake_http.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"
#include "update/manifest.h"
#include "update/service_guard.h"
#include "update/updater_config.h"

namespace brenvault::update {
namespace {

using testing::ReadFileOrEmpty;
using testing::WriteFile;

using platform::ServiceRunState;

// The service as the updater sees it, scripted: who asked what, and what it answers.
struct FakeService {
  // Records "stop" and "start" attempts in order, refused and failed ones included. Looks at the
  // run state are not recorded.
  std::vector<std::string> calls;
  bool refuse_stop = false;     // the stop control is refused...
  bool stopped = false;         // ...which is fine when the service was stopped already
  // Counts the looks that still answer "stopping" after a stop. With 2 the looks give stopping,
  // stopping, stopped; with the default 0 the first look already finds it stopped.
  int polls_until_stopped = 0;  // -1: never stops
  // Each start takes one result from the front; once none is left, starts succeed.
  std::deque<Status> start_results;
  // The states each successful start goes through, one per look (the last one stays); a start
  // without a script runs for good.
  std::deque<std::vector<ServiceRunState>> after_start;
  bool unreachable = false;

  // The states of the current run. Each look takes one and the last one stays; an empty script
  // means the service is running.
  std::vector<ServiceRunState> script;
  bool stop_requested = false;
  std::string exit_detail;  // what the manager says of the program's last end
};

// Holds a reference to the scripted state and none of its own, so the updater may connect several
// times and each client sees the same service.
class FakeServiceClient final : public platform::ServiceManagerClient {
 public:
  explicit FakeServiceClient(FakeService& state) : state_(state) {}
  Status SendStop() override {
    // Recorded ahead of the refusal, so a refused stop shows up in the calls as well.
    state_.calls.push_back("stop");
    if (state_.refuse_stop) return Error("the service has not been started");
    // Accepting a stop does not stop the service yet; the looks that follow bring it there. A
    // refused stop leaves this flag alone, so the looks go on telling the state the service had.
    state_.stop_requested = true;
    return Ok();
  }
  Result<ServiceRunState> RunState() override {
    // The order of the tests sets what wins: a stopped service is stopped whatever else is
    // scripted, a pending stop hides the script, and the script speaks last.
    if (state_.stopped) return ServiceRunState::kStopped;
    if (state_.stop_requested) {
      if (state_.polls_until_stopped < 0) return ServiceRunState::kStopping;
      // The look that finds 0 also sets stopped, so the looks after it answer from the first line
      // until a start succeeds.
      if (state_.polls_until_stopped-- == 0) state_.stopped = true;
      return state_.stopped ? ServiceRunState::kStopped : ServiceRunState::kStopping;
    }
    if (state_.script.empty()) return ServiceRunState::kRunning;
    const ServiceRunState now = state_.script.front();
    // Keeps the last state in the script. With {running, running, stopped} the third look and each
    // one after it give stopped; erasing that state too would empty the script, which reads as
    // running.
    if (state_.script.size() > 1) state_.script.erase(state_.script.begin());
    return now;
  }
  std::string ExitDetail() override { return state_.exit_detail; }
  Status Start() override {
    state_.calls.push_back("start");
    Status result = Ok();
    if (!state_.start_results.empty()) {
      result = state_.start_results.front();
      state_.start_results.pop_front();
    }
    // A failed start leaves the run state as it was and takes no script from after_start, so that
    // script is still there for the next start that succeeds.
    if (!result) return result;
    state_.stopped = false;
    state_.stop_requested = false;
    // Clears the earlier run's states, so that a start without a script of its own runs for good.
    state_.script.clear();
    if (!state_.after_start.empty()) {
      state_.script = state_.after_start.front();
      state_.after_start.pop_front();
    }
    return result;
  }

 private:
  FakeService& state_;
};

// The four contents differ, so a file's text tells which program is installed. The new service is
// 19 bytes long, a number the size cases rely on.
constexpr char kNewService[] = "new service program";
constexpr char kNewApp[] = "new app program, a little longer";
constexpr char kOldService[] = "old service";
constexpr char kOldApp[] = "old app";

class ApplyTest : public ::testing::Test {
 protected:
  testing::TempDir install_;
  // Downloads get a folder separate from the install folder, so TempIsEmpty can show that none was
  // left behind.
  testing::TempDir temp_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
  FakeService service_;
  update::ReleaseTrust trust_ = testing::TestReleaseTrust();
  // The names of the programs the updater asked to end, in order.
  std::vector<std::string> ended_;
  // Runs inside the end_processes collaborator, which gives a test a way to change the disk in the
  // middle of an update.
  std::function<void()> on_end_processes_;
  // Starts at the real time of day: the manifests are signed with a real expiry.
  std::shared_ptr<ManualScheduler> time_ = std::make_shared<ManualScheduler>(SystemClock()());

  void SetUp() override {
    WriteFile(install_.File("brenvault-service"), kOldService);
    WriteFile(install_.File("brenvault-app"), kOldApp);
    ::chmod(install_.File("brenvault-service").c_str(), 0755);
    // Version 1.0.4 is the starting point of the tests: backups land in versions/1.0.4, and a
    // release has to be newer than it.
    WriteFile(install_.File("updater.json"), R"({"current_version":"1.0.4","channel":"stable"})");
  }

  Manifest MakeManifest(const std::string& version = "1.1.0") {
    Manifest manifest;
    manifest.version = version;
    // The size is taken through std::string because sizeof on the array would count the
    // terminating zero and give 20 in place of 19.
    manifest.components.service = {version, "https://dl.test/service", "sha256:" + Sha256Hex(kNewService),
                                   static_cast<int64_t>(std::string(kNewService).size())};
    manifest.components.app = {version, "https://dl.test/app", "sha256:" + Sha256Hex(kNewApp),
                               static_cast<int64_t>(std::string(kNewApp).size())};
    return manifest;
  }

  // Signed as the release pipeline signs it, after the test's own edits.
  void Pending(Manifest manifest) {
    // Signing comes after the edits, so a manifest with a wrong size or address still has a valid
    // signature and reaches the check under test. Signed before them, it would be refused for its
    // signature.
    testing::SignRelease(manifest, SystemClock()());
    auto encoded = EncodeUpdateCommand(UpdateCommand{manifest, "1.0.4"});
    ASSERT_TRUE(encoded.ok());
    WriteFile(install_.File("pending-update.json"), *encoded);
  }

  void ServeBoth() {
    // The service is downloaded first and the app second, so the answers are queued in that order.
    // Swapped, they would fail the size check.
    http_->Answer(200, kNewService);
    http_->Answer(200, kNewApp);
  }

  Status Apply() {
    ApplyCollaborators collaborators;
    collaborators.http = http_;
    // Each connection makes a new client on the same service_, so calls over several connections
    // end up in one list.
    collaborators.connect_service = [this]() -> Result<std::unique_ptr<platform::ServiceManagerClient>> {
      if (service_.unreachable) return Error("access denied");
      return std::unique_ptr<platform::ServiceManagerClient>(std::make_unique<FakeServiceClient>(service_));
    };
    collaborators.end_processes = [this](const std::string& name) {
      // The name is recorded before the hook runs, so the list is complete even when the hook
      // breaks the update.
      ended_.push_back(name);
      if (on_end_processes_) on_end_processes_();
    };
    ApplyOptions options;
    options.install_folder = install_.path();
    options.temp_folder = temp_.path();
    // The waits are small multiples of their polls: 50 ms in steps of 5 for the stop and 40 ms in
    // steps of 5 for the settling. They are counted on time_, not on the wall clock.
    options.stop_deadline = std::chrono::milliseconds(50);
    options.stop_poll = std::chrono::milliseconds(5);
    options.settle_time = std::chrono::milliseconds(40);
    options.start_poll = std::chrono::milliseconds(5);
    options.time = time_;
    // Points to the fixture's own trust, the counterpart of the test signature that Pending puts
    // on the manifest.
    options.trust = &trust_;
    return ApplyUpdate(testing::CapturingLogger(log_), collaborators, options);
  }

  // Compares contents, so it holds both when nothing was replaced and when a rollback put the old
  // programs back; the service calls tell the two apart. The pending command has to be there
  // still, since a failed attempt does not use it up.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kOldService);
    EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-app")), kOldApp);
    EXPECT_TRUE(platform::PathExists(install_.File("pending-update.json")));
  }

  bool TempIsEmpty() { return std::filesystem::is_empty(temp_.path()); }
};

TEST_F(ApplyTest, SwapsBothProgramsRecordsTheVersionAndRestarts) {
  Pending(MakeManifest());
  ServeBoth();
  const Status applied = Apply();
  ASSERT_TRUE(applied.ok()) << applied.error().Text();

  EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kNewService);
  EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-app")), kNewApp);
  struct stat info {};
  ASSERT_EQ(::stat(install_.File("brenvault-service").c_str(), &info), 0);
  // The mask covers the special bits as well as the permissions, so a stray set-user-ID bit would
  // show. SetUp made only the service executable, yet both new programs must come out as 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  ASSERT_EQ(::stat(install_.File("brenvault-app").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  // The backup folder is named after the version being replaced, not after the new one.
  EXPECT_EQ(ReadFileOrEmpty(install_.File("versions/1.0.4/service.bak")), kOldService);
  EXPECT_EQ(ReadFileOrEmpty(install_.File("versions/1.0.4/app.bak")), kOldApp);
  EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(ended_, (std::vector<std::string>{"brenvault-app"}));
  auto state = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->current_version, "1.1.0");
  EXPECT_EQ(state->failed_version, "") << "an earlier release that failed is forgotten";
  EXPECT_FALSE(platform::PathExists(install_.File("pending-update.json")));
  EXPECT_TRUE(TempIsEmpty()) << "the downloads are gone";
  ASSERT_EQ(http_->requests.size(), 2U);
  EXPECT_TRUE(http_->requests[0].follow_redirects);
  EXPECT_EQ(http_->requests[0].timeout.count(), 0);
  EXPECT_GT(http_->requests[0].stall_time.count(), 0) << "a stalled download is abandoned";
  // At least once is enough for each step, as a step such as the download can be logged per
  // component.
  for (const char* step : {"Reading update command", "Applying update", "Downloading component",
                           "Stopping service...", "Backing up current binaries...", "Replacing binaries...",
                           "Restarting service...", "Updating version state..."}) {
    EXPECT_GE(log_->Count(step), 1U) << step;
  }
}

TEST_F(ApplyTest, BadDownloadsStopBeforeTheServiceIsTouched) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    long status;
    const char* error;
  };
  // The cases follow the checks through one download. A size of 0 is refused at once, 19 bytes
  // against a stated 3 break the transfer off, and 19 against 40 are found when it ends. After
  // that the checksum is taken apart: its form, its algorithm and then its digest. The comparison
  // is exact, so "SHA256" and an upper-case digest are refused even though the bytes are right.
  const Case cases[] = {
      {"size 0", [](Manifest& m) { m.components.service.size = 0; }, 200,
       "manifest size for service must be positive"},
      {"body longer than the manifest says", [](Manifest& m) { m.components.service.size = 3; }, 200,
       "download service failed: more than the manifest's 3 bytes"},
      {"body shorter than the manifest says", [](Manifest& m) { m.components.service.size = 40; }, 200,
       "downloaded size mismatch for service: expected 40, got 19"},
      {"upper-case algorithm",
       [](Manifest& m) { m.components.service.checksum = "SHA256:" + Sha256Hex(kNewService); }, 200,
       "checksum verification failed for service: unsupported algo: SHA256"},
      {"no colon", [](Manifest& m) { m.components.service.checksum = "sha256"; }, 200,
       "checksum verification failed for service: invalid checksum format"},
      {"wrong digest", [](Manifest& m) { m.components.service.checksum = "sha256:00"; }, 200,
       "checksum verification failed for service: mismatch: want 00, got "},
      {"upper-case digest",
       [](Manifest& m) {
         std::string digest = Sha256Hex(kNewService);
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values, which a plain char may hold.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m.components.service.checksum = "sha256:" + digest;
       },
       200, "mismatch: want"},
      {"not found", [](Manifest&) {}, 404, "download service failed: bad status: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<testing::FakeHttpClient>();  // some cases stop before asking
    Manifest manifest = MakeManifest();
    // The edit goes in before Pending, which signs the manifest as edited.
    c.edit(manifest);
    Pending(manifest);
    // One answer is enough, since the service comes first and its failure ends the update before
    // the app is asked for.
    http_->Answer(c.status, kNewService);
    const Status applied = Apply();
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(applied.error().Text().find(c.error), std::string::npos) << applied.error().Text();
    EXPECT_TRUE(service_.calls.empty());
    ExpectUntouched();
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(ApplyTest, RefusesVersionsAndAddressesBeforeDownloading) {
  struct Case {
    std::string version;
    std::string url;
    const char* error;
  };
  // A version with a slash and a version of ".." are both refused, so it cannot act as a path; an
  // empty one has a message of its own. For addresses the scheme is checked first and then the
  // origin. The loopback case shows that pointing to this machine is not enough for plain http
  // when the update origin is another one.
  const Case cases[] = {
      {"../../etc/cron.d/x", "https://dl.test/s", "is not a plain version"},
      {"1.1.0/x", "https://dl.test/s", "is not a plain version"},
      {"..", "https://dl.test/s", "is not a plain version"},
      {"", "https://dl.test/s", "manifest version is empty"},
      {"1.1.0", "file:///etc/passwd", "is not http or https"},
      {"1.1.0", "", "is not http or https"},
      // Plain HTTP only from the update origin itself (the built-in one here).
      {"1.1.0", "http://dl.test/s", "is neither https nor on the update origin"},
      {"1.1.0", "http://127.0.0.1:8080/s", "is neither https nor on the update origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.url);
    Manifest manifest = MakeManifest(c.version);
    // Only the service's address is changed; the app keeps its https one, so the refusal must come
    // from the service.
    manifest.components.service.url = c.url;
    Pending(manifest);
    const Status applied = Apply();
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(applied.error().Text().find(c.error), std::string::npos) << applied.error().Text();
    EXPECT_TRUE(http_->requests.empty());
    ExpectUntouched();
  }

  // A release rolled back here is not installed again, whoever wrote the command.
  WriteFile(install_.File("updater.json"),
            R"({"current_version":"1.0.4","channel":"stable","failed_version":"1.1.0"})");
  // The command is signed and newer than 1.0.4, so the failed_version recorded in updater.json is
  // the one thing that stops it.
  Pending(MakeManifest("1.1.0"));
  const Status rolled_back = Apply();
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_NE(rolled_back.error().Text().find("it was rolled back here because its service did not run"),
            std::string::npos)
      << rolled_back.error().Text();
  EXPECT_TRUE(http_->requests.empty());
  ExpectUntouched();

  // The updater's own check of the origin, whatever the service let through: a plain-http origin
  // on another machine is refused even for downloads on that very origin.
  WriteFile(
      install_.File("updater.json"),
      R"({"current_version":"1.0.4","channel":"stable","update_base_url":"http://updates.example/api/v1"})");
  Manifest manifest = MakeManifest("1.1.0");
  // Both downloads lie on the configured origin, so the rule about foreign addresses has nothing
  // to object to and the refusal has to come from the origin itself.
  manifest.components.service.url = "http://updates.example/s";
  manifest.components.app.url = "http://updates.example/a";
  Pending(manifest);
  const Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().Text().find("must be https (plain http only to this machine)"), std::string::npos)
      << applied.error().Text();
  EXPECT_TRUE(http_->requests.empty());
  ExpectUntouched();
}

// Root checks the signature itself, whatever the service wrote: a command with an unsigned or altered
// manifest is refused before anything is fetched, stopped or replaced.
TEST_F(ApplyTest, UnsignedOrAlteredReleasesAreRefusedBeforeAnythingIsFetched) {
  // The text of each case is the expected reason and also picks the version further down. The
  // first removes the signature, the second changes a checksum that was signed, and the third
  // leaves a valid signature on a release that is no newer.
  const std::pair<const char*, std::function<void(Manifest&)>> cases[] = {
      {"the manifest is not signed", [](Manifest& m) { m.signature.reset(); }},
      {"does not hold", [](Manifest& m) { m.components.service.checksum = "sha256:" + Sha256Hex("other"); }},
      {"is not newer than the installed 1.0.4", [](Manifest&) {}},
  };
  for (const auto& [reason, edit] : cases) {
    SCOPED_TRACE(reason);
    // The "newer" case offers 1.0.4, the version already installed; the other two offer 1.1.0, so
    // that their version gives no reason to refuse.
    Manifest manifest =
        MakeManifest(std::string(reason).find("newer") != std::string::npos ? "1.0.4" : "1.1.0");
    // Signs before the edit, the reverse of Pending, because here the edit has to break the
    // signature. That is why the command is encoded and written by hand.
    testing::SignRelease(manifest, SystemClock()());
    edit(manifest);
    auto encoded = EncodeUpdateCommand(UpdateCommand{manifest, "1.0.4"});
    ASSERT_TRUE(encoded.ok());
    WriteFile(install_.File("pending-update.json"), *encoded);
    const Status applied = Apply();
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(applied.error().Text().starts_with("refused the release ")) << applied.error().Text();
    EXPECT_NE(applied.error().Text().find(reason), std::string::npos) << applied.error().Text();
    EXPECT_TRUE(http_->requests.empty());
    EXPECT_TRUE(service_.calls.empty()) << "the service is left running";
    ExpectUntouched();
  }
}

TEST_F(ApplyTest, NoOrBrokenCommand) {
  // No command was written yet, so this is the missing file. The lone brace further down is a file
  // that exists but does not parse, and it gets a different message.
  Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  // rfind with position 0 looks at the very start alone, so this is a test for a prefix; the cause
  // follows it.
  EXPECT_EQ(applied.error().Text().rfind("no pending update: ", 0), 0U) << applied.error().Text();
  WriteFile(install_.File("pending-update.json"), "{");
  applied = Apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Text().rfind("invalid update command: ", 0), 0U);
  EXPECT_TRUE(http_->requests.empty());
}

TEST_F(ApplyTest, ServiceThatDoesNotStopLeavesTheProgramsAlone) {
  Pending(MakeManifest());
  ServeBoth();
  // The stop is accepted but each look answers "stopping", so the wait runs out.
  service_.polls_until_stopped = -1;
  const Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Text(), "failed to stop service: timeout waiting for service to stop");
  EXPECT_GE(time_->Elapsed(), std::chrono::milliseconds(50)) << "the whole stop deadline was waited";
  ExpectUntouched();
  // The stop was already sent and may still take effect later, so the updater sends a start even
  // though it replaced nothing.
  EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "start"})) << "the service is never left down";
}

TEST_F(ApplyTest, RefusedStopOfAStoppedServiceGoesOn) {
  Pending(MakeManifest());
  ServeBoth();
  // The manager refuses the stop, but the look that follows finds the service stopped, which is
  // all the swap needs.
  service_.refuse_stop = true;
  service_.stopped = true;
  ASSERT_TRUE(Apply().ok());
  EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kNewService);

  // A refused stop of a running service is a failure.
  Pending(MakeManifest("1.2.0"));
  http_->Answer(200, kNewService);
  http_->Answer(200, kNewApp);
  // refuse_stop is still set from the first part. With stopped off and no stop accepted, the looks
  // answer "running", so this time the refusal counts. The release is 1.2.0 because the first part
  // has installed 1.1.0.
  service_.stopped = false;
  service_.polls_until_stopped = -1;
  const Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().Text().find("failed to stop service: could not send stop control"),
            std::string::npos);
}

TEST_F(ApplyTest, NewServiceThatDoesNotRunIsRolledBackAndTheVersionKept) {
  using S = ServiceRunState;
  struct Case {
    const char* name;
    std::deque<Status> start_results;
    std::deque<std::vector<S>> after_start;
    const char* error;
  };
  // A start that is accepted is not enough: the service must still be running when the settle time
  // is over. In the third case two looks find it running and the next finds it stopped, and in the
  // fourth "starting" after "running" means the manager is restarting it. What the manager says of
  // the exit is added to the message when there is something.
  const Case cases[] = {
      {"the start fails",
       {Error("exec format error"), Ok()},
       {},
       "failed to start service: exec format error"},
      {"it exits at once",
       {},
       {{S::kFailed}},
       "failed to start service: the service is failed after its start: its program exited with status 3"},
      {"it stops within the settle time",
       {},
       {{S::kRunning, S::kRunning, S::kStopped}},
       "failed to start service: the service is stopped after its start"},
      {"it is restarting after a crash",
       {},
       {{S::kRunning, S::kStarting}},
       "failed to start service: the service is starting after its start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case used up its scripts and changed the flags, so each case begins with a new
    // service.
    service_ = FakeService{};
    service_.start_results = c.start_results;
    service_.after_start = c.after_start;
    service_.exit_detail =
        std::string(c.name) == "it exits at once" ? "its program exited with status 3" : "";
    http_ = std::make_shared<testing::FakeHttpClient>();
    Pending(MakeManifest());
    ServeBoth();
    const Status applied = Apply();
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().Text(), c.error);
    ExpectUntouched();
    // The failed release's service is stopped before the old one starts: a manager waiting to restart
    // it would otherwise hold the old one's start back.
    EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
    EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kOldService);
    auto state = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->current_version, "1.0.4") << "the state names what is installed";
    EXPECT_EQ(state->failed_version, "1.1.0") << "the check does not offer it again";
    // Takes failed_version out again. Left in place, it would make the next case's 1.1.0 be
    // refused as already rolled back, before any service call.
    WriteFile(install_.File("updater.json"), R"({"current_version":"1.0.4","channel":"stable"})");
  }
  // One log serves all four cases, so each rollback adds one to the count. The last line shows
  // that the old service came up each time.
  EXPECT_EQ(log_->Count("Rolling back..."), 4U);
  EXPECT_EQ(log_->Count("The new release's service did not run"), 4U);
  EXPECT_EQ(log_->Count("Could not start service after rollback"), 0U);
}

TEST_F(ApplyTest, OldServiceThatDoesNotComeBackAfterARollbackIsReported) {
  Pending(MakeManifest());
  ServeBoth();
  // The first script is for the new program and the second for the old one after the rollback.
  // Both fail, so the files are back in place but the service is down, which the log has to tell.
  service_.after_start = {{ServiceRunState::kFailed}, {ServiceRunState::kFailed}};
  ASSERT_FALSE(Apply().ok());
  EXPECT_EQ(log_->Count("Could not start service after rollback"), 1U);
  ExpectUntouched();
}

TEST_F(ApplyTest, RollbackRemovesAProgramThatWasNotInstalled) {
  std::filesystem::remove(install_.File("brenvault-app"));  // this machine has no app installed
  std::filesystem::create_directories(install_.File("versions/1.0.4"));
  // A copy without a backup-complete marker beside it belongs to an attempt that did not finish.
  // The rollback must not install it: the app was absent before the update, so undoing the update
  // means removing the new app.
  WriteFile(install_.File("versions/1.0.4/app.bak"), "an app from an unfinished backup");
  Pending(MakeManifest());
  ServeBoth();
  // The first start fails and sets off the rollback; the second is the old service's.
  service_.start_results = {Error("exec format error"), Ok()};
  ASSERT_FALSE(Apply().ok());
  EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kOldService);
  EXPECT_FALSE(platform::PathExists(install_.File("brenvault-app")));
}

// An attempt cut short after the swap began (power loss, the updater killed) leaves a complete
// backup and half-new programs; the retry must roll back to the backup, not to what it finds.
TEST_F(ApplyTest, RetryAfterAnInterruptedSwapKeepsTheFirstBackup) {
  std::filesystem::create_directories(install_.File("versions/1.0.4"));
  WriteFile(install_.File("versions/1.0.4/service.bak"), kOldService);
  WriteFile(install_.File("versions/1.0.4/app.bak"), kOldApp);
  // This marker says that both copies were finished before the swap began, and it names them.
  WriteFile(install_.File("versions/1.0.4/backup-complete"), "service\napp\n");
  // The new program is already in the service's place. A retry that took its backup again would
  // save this file as the old service, and a rollback would then bring back the new one.
  WriteFile(install_.File("brenvault-service"), kNewService);  // swapped before the cut
  Pending(MakeManifest());
  ServeBoth();
  // One script, for the new service's start; the old one started after the rollback has none and
  // runs.
  service_.after_start = {{ServiceRunState::kFailed}};
  ASSERT_FALSE(Apply().ok());
  EXPECT_EQ(ReadFileOrEmpty(install_.File("versions/1.0.4/service.bak")), kOldService);
  ExpectUntouched();
}

TEST_F(ApplyTest, AppThatCannotBeReplacedRollsBackTheService) {
  Pending(MakeManifest());
  ServeBoth();
  // Something takes the app's place between the two swaps.
  on_end_processes_ = [this] {
    std::filesystem::remove(install_.File("brenvault-app"));
    // A folder with a file in it can neither be replaced by renaming a file onto it nor be deleted
    // by a plain remove, so the app's swap fails after the service's has succeeded.
    std::filesystem::create_directory(install_.File("brenvault-app"));
    WriteFile(install_.File("brenvault-app/keep"), "x");
  };
  const Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Text().rfind("failed to replace app: ", 0), 0U) << applied.error().Text();
  // ExpectUntouched does not fit here, because the hook itself deleted the old app; the service
  // and the pending command are checked one by one.
  EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kOldService);
  // The service was stopped already: the rollback's stop finds it so.
  EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "stop", "start"}));
  EXPECT_TRUE(platform::PathExists(install_.File("pending-update.json")));
}

TEST_F(ApplyTest, FailedBackupStopsBeforeReplacing) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each case blocks the backup at another point: creating its folder, copying the service,
  // copying the app. The blocking folders contain a file, so they cannot be replaced as an empty
  // one might be.
  const Case cases[] = {
      {"a file where the backup folders belong", [this] { WriteFile(install_.File("versions"), "x"); }},
      {"a folder where the service's copy goes",
       [this] {
         std::filesystem::create_directories(install_.File("versions/1.0.4/service.bak"));
         WriteFile(install_.File("versions/1.0.4/service.bak/keep"), "x");
       }},
      {"a folder where the app's copy goes",
       [this] {
         std::filesystem::create_directories(install_.File("versions/1.0.4/app.bak"));
         WriteFile(install_.File("versions/1.0.4/app.bak/keep"), "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last case's obstacle, be it a file or a folder tree; otherwise it would block
    // this case at the wrong point.
    std::filesystem::remove_all(install_.File("versions"));
    c.plant();
    service_ = FakeService{};
    http_ = std::make_shared<testing::FakeHttpClient>();
    Pending(MakeManifest());
    ServeBoth();
    const Status applied = Apply();
    ASSERT_FALSE(applied.ok());
    // The three failures are worded differently, so the check looks for the one part they share.
    EXPECT_NE(applied.error().Text().find("back"), std::string::npos) << applied.error().Text();
    ExpectUntouched();
    EXPECT_EQ(service_.calls, (std::vector<std::string>{"stop", "start"})) << "the old service runs again";
    // The marker must be missing after a failed backup. With it, a retry would take a half-made
    // backup for a finished one and might roll back to it.
    EXPECT_FALSE(platform::PathExists(install_.File("versions/1.0.4/backup-complete")));
  }
}

TEST_F(ApplyTest, PlantedLinkAtTheOldDownloadNameIsNotFollowed) {
  testing::TempDir elsewhere;
  const std::string victim = elsewhere.File("victim");
  WriteFile(victim, "must stay");
  // The link carries a name that can be worked out from the version. A download written under that
  // name would go through the link and overwrite the file in the other folder, which is why its
  // content is checked after a successful update.
  ASSERT_EQ(::symlink(victim.c_str(), temp_.File("brenvault-service-1.1.0").c_str()), 0);
  Pending(MakeManifest());
  ServeBoth();
  ASSERT_TRUE(Apply().ok());
  EXPECT_EQ(ReadFileOrEmpty(victim), "must stay");
  EXPECT_EQ(ReadFileOrEmpty(install_.File("brenvault-service")), kNewService);
}

TEST_F(ApplyTest, PackageManagedInstallIsLeftToThePackageManager) {
  // This file in the install folder marks the programs as belonging to a package. The command is
  // valid and the downloads are ready, so the refusal can come from the marker alone, and it comes
  // before anything is fetched or stopped.
  WriteFile(install_.File("installed-by-package"), "apt");
  Pending(MakeManifest());
  ServeBoth();
  const Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().Text().find("package manager"), std::string::npos);
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_TRUE(service_.calls.empty());
  ExpectUntouched();
}

TEST_F(ApplyTest, SecondUpdaterIsTurnedAway) {
  Pending(MakeManifest());
  // The lock stays held in this variable while Apply runs. Both are in one process, so the lock
  // has to conflict between two acquisitions there as well as between two updaters.
  auto held = platform::FileLock::TryAcquire(install_.File("updater.lock"));
  ASSERT_TRUE(held.ok());
  const Status applied = Apply();
  ASSERT_FALSE(applied.ok());
  // Only the beginning is compared, so the message may go on after it.
  EXPECT_EQ(applied.error().Text().rfind("another update is being applied", 0), 0U);
  EXPECT_TRUE(http_->requests.empty());
  ExpectUntouched();
}

// The guard an updater leaves where no service manager restarts the service (Windows): once the
// updater has ended it starts a service left stopped, and leaves a running one alone.
TEST(ServiceGuardTest, StartsTheServiceOnlyWhenTheUpdaterLeftItDown) {
  struct Case {
    const char* name;
    std::vector<ServiceRunState> state;
    std::vector<std::string> calls;
  };
  // A service that is starting is on its way up and gets no second start. Stopped and failed both
  // mean it is down, and each leads to exactly one start.
  const Case cases[] = {
      {"running", {ServiceRunState::kRunning}, {}},
      {"starting", {ServiceRunState::kStarting}, {}},
      {"stopped", {ServiceRunState::kStopped}, {"start"}},
      {"failed", {ServiceRunState::kFailed}, {"start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<testing::CapturingSink>();
    FakeService service;
    // The single state stays for as many looks as the guard takes, until a start clears the script
    // and the service reads as running.
    service.script = c.state;
    const auto connect = [&]() -> Result<std::unique_ptr<platform::ServiceManagerClient>> {
      return std::unique_ptr<platform::ServiceManagerClient>(std::make_unique<FakeServiceClient>(service));
    };
    // A process that is not there has ended already.
    ASSERT_TRUE(KeepServiceRunningAfter(0, connect, testing::CapturingLogger(log)).ok());
    EXPECT_EQ(service.calls, c.calls);
    // The message is tied to the action: it is logged once where a start was sent and not at all
    // where the service was left alone.
    EXPECT_EQ(log->Count("The updater ended and left the service stopped; starting it"), c.calls.size());
  }
}

}  // namespace
}  // namespace brenvault::update
