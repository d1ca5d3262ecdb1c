#include "desktop/linux/main_loop.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace brenvault::desktop {
namespace {

// GTK itself is one per process; so is the record of its thread and of its loop's runs. Work queued
// during one run never reaches a later one (a test runs several windows in turn).
std::atomic<std::thread::id> gtk_thread;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> loop_ended = false;     // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<unsigned> loop_run = 0;       // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

struct QueuedWork {
  unsigned run;
  std::function<void()> work;
};

}  // namespace

void BeginMainLoopThread() {
  gtk_thread = std::this_thread::get_id();
  ++loop_run;
  loop_ended = false;
}

void EndMainLoop() { loop_ended = true; }

void RunOnMainLoop(std::function<void()> work) {
  if (std::this_thread::get_id() == gtk_thread.load()) {
    work();
    return;
  }
  if (loop_ended) return;
  // g_main_context_invoke would run the work right here when no loop is running (before it starts,
  // after it ends); an idle source always waits for GTK's thread.
  auto queued = std::make_unique<QueuedWork>(QueuedWork{loop_run.load(), std::move(work)});
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* queued_work = static_cast<QueuedWork*>(data);
        if (!loop_ended && queued_work->run == loop_run) queued_work->work();
        return G_SOURCE_REMOVE;
      },
      queued.release(), [](gpointer data) { std::unique_ptr<QueuedWork>(static_cast<QueuedWork*>(data)); });
}

}  // namespace brenvault::desktop
