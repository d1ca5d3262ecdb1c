// Windows: Ctrl+C, Ctrl+Break and the console's close, log-off and shut-down events arrive on a thread
// the system creates; they are queued here for the one thread that waits for them.
#include "platform/signals.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

struct PendingSignals {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<int> numbers;
};

// The console calls back into a plain function: the queue it fills has to be reachable from there.
PendingSignals& Pending() {
  static PendingSignals pending;
  return pending;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  const int number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
  PendingSignals& pending = Pending();
  {
    std::lock_guard lock(pending.mutex);
    pending.numbers.push_back(number);
  }
  pending.arrived.notify_all();
  return TRUE;
}

}  // namespace

void BlockTerminationSignals() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

int WaitForTerminationSignal() {
  PendingSignals& pending = Pending();
  std::unique_lock lock(pending.mutex);
  pending.arrived.wait(lock, [&] { return !pending.numbers.empty(); });
  const int number = pending.numbers.front();
  pending.numbers.pop_front();
  return number;
}

std::optional<int> WaitForTerminationSignal(std::chrono::milliseconds timeout) {
  PendingSignals& pending = Pending();
  std::unique_lock lock(pending.mutex);
  if (!pending.arrived.wait_for(lock, timeout, [&] { return !pending.numbers.empty(); })) return std::nullopt;
  const int number = pending.numbers.front();
  pending.numbers.pop_front();
  return number;
}

}  // namespace brenvault::platform
