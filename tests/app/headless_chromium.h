// Headless Chromium, the engine WebView2 is made of, for the tests that run a page in it and read
// what the page left in its DOM once its timers had run.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brenvault::testing {

// $BRENVAULT_CHROMIUM, else Debian's headless shell or full Chromium; "" when there is none.
inline std::string HeadlessChromium() {
  if (const char* chosen = std::getenv("BRENVAULT_CHROMIUM")) return chosen;
  for (const char* name : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"}) {
    if (FILE* file = std::fopen(name, "rb")) {
      static_cast<void>(std::fclose(file));
      return name;
    }
  }
  return {};
}

// The page at `url` as the engine leaves it after `budget_ms` of virtual time, `flags` added to its
// command line; "" when it could not be run.
inline std::string DumpDom(const std::string& url, int budget_ms, const std::string& flags = "") {
  const std::string command = "'" + HeadlessChromium() + "' --headless --no-sandbox --disable-gpu " + flags +
                              " --virtual-time-budget=" + std::to_string(budget_ms) + " --dump-dom '" + url +
                              "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string page;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    page.append(buffer.data(), read);
  return page;
}

// The text of the page's <pre id="ID">, with what the dump escapes undone; nothing when there is none.
inline std::optional<std::string> PreText(const std::string& page, const std::string& id) {
  const std::string open = "<pre id=\"" + id + "\">";
  const auto begin = page.find(open);
  const auto end = page.find("</pre>", begin);
  if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
  std::string text = page.substr(begin + open.size(), end - begin - open.size());
  for (const auto& [entity, character] :
       {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + character.size()))
      text.replace(at, entity.size(), character);
  }
  return text;
}

}  // namespace brenvault::testing
