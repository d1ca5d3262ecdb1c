/*
 * Passes work to GLib's default main context as a heap-allocated closure, which the callback runs
 * and the destroy notification frees.
 */
#include "platform/linux/desktop/main_loop.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace brenvault::platform {

void RunOnMainLoop(std::function<void()> work) {
  auto queued = std::make_unique<std::function<void()>>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Keeping the source would run the work again and again.
        return G_SOURCE_REMOVE;
      },
      queued.release(),
      [](gpointer data) {
        std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
      });
}

}  // namespace brenvault::platform
