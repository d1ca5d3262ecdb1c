// Linux: SIGINT and SIGTERM are blocked everywhere and taken synchronously with sigwait.
#include "platform/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace brenvault::platform {
namespace {

// Takes SIGINT and SIGTERM as return values of a waiting call instead of through handlers. The
// blocking step has to run before other threads start, since they inherit the mask; a thread with
// these signals unblocked could receive one and end the process. After that, a thread waits either
// without limit or for a given time.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSignals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  return signal_number;
}

std::optional<int> WaitForTerminationSignal(std::chrono::milliseconds timeout) {
  const sigset_t set = TerminationSignals();
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder in nanoseconds: 1500 ms gives 1 s and 500,000,000 ns.
  wait.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  for (;;) {
    const int signal_number = sigtimedwait(&set, nullptr, &wait);
    if (signal_number > 0) return signal_number;
    // EAGAIN, the timeout, ends up here as no signal; an unrelated handler's interruption waits
    // again.
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace brenvault::platform
