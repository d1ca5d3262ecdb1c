// Linux service host: a systemd Type=notify unit. States become sd_notify messages and SIGTERM
// becomes the Stop request.
#include "platform/service_host.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/signals.h"

namespace brenvault::platform {
namespace {

// Runs the handler on a worker thread while the calling thread waits for SIGINT or SIGTERM and
// turns the first one into a single queued stop command. The reporter forwards each state to
// systemd and keeps the latest under a lock, because the worker can write it while the waiting
// thread reads it for that command. When the handler returns, the worker is joined and the stopped
// state goes out with the exit code.
class SystemdStatusReporter final : public ServiceStatusReporter {
 public:
  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      last_ = status;
    }
    switch (status.state) {
      case ServiceState::kStartPending:
        sd_notify(0, "STATUS=Starting");
        break;
      case ServiceState::kRunning:
        sd_notify(0, "READY=1\nSTATUS=Running");
        break;
      case ServiceState::kStopPending:
        sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
        break;
      case ServiceState::kStopped:
        sd_notify(0, ("STATUS=Stopped\nEXIT_STATUS=" + std::to_string(status.exit_code)).c_str());
        break;
    }
  }

  ServiceStatus Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  ServiceStatus last_;
};

}  // namespace

const char* ServiceManagerName() { return "systemd service"; }
const char* ServiceStatusDescription() { return "systemd service status"; }

// systemd sets NOTIFY_SOCKET for a notify unit; unset or empty counts as not started by it.
Result<bool> IsServiceStart() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

Result<int> RunServiceDispatcher(std::string_view /*name*/, ServiceControlHandler& handler) {
  ServiceControlQueue requests;
  SystemdStatusReporter reporter;
  std::atomic<bool> finished = false;
  int exit_code = 0;

  std::jthread worker([&] {
    exit_code = handler.Execute(requests, reporter);
    finished = true;
  });
  bool stop_sent = false;
  while (!finished) {
    // The 200 ms limit lets the loop see that the handler ended without any signal.
    const auto signal_number = WaitForTerminationSignal(std::chrono::milliseconds(200));
    if (signal_number && !stop_sent) {
      requests.Push({static_cast<int>(ServiceCommand::kStop), reporter.Last()});
      stop_sent = true;
    }
  }
  worker.join();
  // After the join, so the worker's write to exit_code is complete.
  reporter.Report({ServiceState::kStopped, false, exit_code});
  return exit_code;
}

}  // namespace brenvault::platform
