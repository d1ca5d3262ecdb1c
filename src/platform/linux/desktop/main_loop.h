// GTK wants its objects touched from the thread that runs its main loop; other threads queue work.
#pragma once

#include <functional>

namespace brenvault::platform {

// Runs `work` on the main loop's thread: at once when called there, otherwise queued.
void RunOnMainLoop(std::function<void()> work);

}  // namespace brenvault::platform
