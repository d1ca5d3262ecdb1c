// GTK wants its objects touched from the one thread that runs its main loop; other threads queue
// work for it. Once the loop has ended, their work is dropped: nothing touches GTK from a thread
// that is not GTK's, ever.
#pragma once

#include <functional>

namespace brenvault::desktop {

// The calling thread is GTK's from now on (the shell calls this before it builds anything).
void BeginMainLoopThread();
// The loop has ended: work queued from other threads from now on is dropped.
void EndMainLoop();

// Runs `work` at once on GTK's thread; from any other thread it is queued for the loop, and dropped
// once the loop has ended.
void RunOnMainLoop(std::function<void()> work);

}  // namespace brenvault::desktop
