// The files compiled into brenvault-app: the page's folder and the tray's icon.
#pragma once

#include <span>

#include "platform/embedded_file.h"

namespace brenvault::app {

// index.html, app.css, app.js, brand-wordmark.svg, brand-icon.svg and app-icon.ico.
std::span<const platform::EmbeddedFile> FrontendFiles();
// The tray-icon.png alone.
std::span<const platform::EmbeddedFile> TrayIconFiles();

inline std::span<const unsigned char> TrayIconPng() { return TrayIconFiles().front().bytes; }

}  // namespace brenvault::app
