// Interrupt and termination signals, delivered to one waiting thread instead of a handler.
#pragma once

#include <chrono>
#include <optional>

namespace brenvault::platform {

// Call first thing in main, before any thread starts, so every thread inherits the blocked mask
// and the signals reach only the thread that waits for them.
void BlockTerminationSignals();
// Blocks until Ctrl+C or a termination request arrives; returns the signal number.
int WaitForTerminationSignal();
// Like WaitForTerminationSignal, giving up after `timeout`.
std::optional<int> WaitForTerminationSignal(std::chrono::milliseconds timeout);

}  // namespace brenvault::platform
