// The page's bridge to the app, compiled into the desktop backends: the system's own transport
// ("bridge/ipc.js", one per system) and the app's operations as methods over it ("bridge/runtime.js",
// the same everywhere). A shell serves them beside the page unless the page's files bring their own
// (a test's fake bridge does).
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "platform/embedded_file.h"

namespace brenvault::desktop {

using platform::EmbeddedFile;

std::span<const EmbeddedFile> BridgeTransportScripts();
std::span<const EmbeddedFile> BridgeOperationScripts();

inline void AddBridgeScripts(std::vector<EmbeddedFile>& files) {
  for (const auto scripts : {BridgeTransportScripts(), BridgeOperationScripts()}) {
    for (const EmbeddedFile& bridge : scripts) {
      const bool supplied = std::any_of(files.begin(), files.end(),
                                        [&](const EmbeddedFile& file) { return file.path == bridge.path; });
      if (!supplied) files.push_back(bridge);
    }
  }
}

}  // namespace brenvault::desktop
