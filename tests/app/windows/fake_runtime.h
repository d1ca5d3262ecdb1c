// The test's side of the fake WebView2 runtime: the same DLL the window shell loads (one module in the
// process, so one state), and its exports that raise the runtime's events.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace brenvault::testing {

// The folder a test points WEBVIEW2_BROWSER_EXECUTABLE_FOLDER at (set by the build).
inline std::string FakeRuntimeFolder() { return BRENVAULT_FAKE_WEBVIEW2_DIR; }

class FakeRuntime {
 public:
  FakeRuntime() {
    const std::string dll = FakeRuntimeFolder() + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    module_ = ::LoadLibraryA(dll.c_str());
  }
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;
  ~FakeRuntime() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }

  [[nodiscard]] bool loaded() const { return module_ != nullptr; }

  std::string Calls() const {
    const auto calls = Export<int (*)(char*, int)>("FakeWebView2Calls");
    std::string text(static_cast<std::size_t>(calls(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<std::size_t>(calls(text.data(), static_cast<int>(text.size()))));
    return text;
  }
  void Forget() const { Export<void (*)()>("FakeWebView2Forget")(); }
  int Navigate(const std::wstring& uri, bool by_user, bool frame) const {
    return Export<int (*)(LPCWSTR, BOOL, BOOL)>("FakeWebView2Navigate")(uri.c_str(), by_user, frame);
  }
  int NewWindow(const std::wstring& uri, bool by_user) const {
    return Export<int (*)(LPCWSTR, BOOL)>("FakeWebView2NewWindow")(uri.c_str(), by_user);
  }
  int Message(const std::wstring& source, const std::wstring& json) const {
    return Export<int (*)(LPCWSTR, LPCWSTR)>("FakeWebView2Message")(source.c_str(), json.c_str());
  }
  int Request(const std::wstring& uri, std::string& body, std::string& headers) const {
    body.assign(65536, '\0');
    headers.assign(4096, '\0');
    const int status = Export<int (*)(LPCWSTR, char*, int, char*, int)>("FakeWebView2Request")(
        uri.c_str(), body.data(), static_cast<int>(body.size()), headers.data(),
        static_cast<int>(headers.size()));
    body.resize(body.find('\0'));
    headers.resize(headers.find('\0'));
    return status;
  }

 private:
  template <typename Function>
  Function Export(const char* name) const {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  HMODULE module_ = nullptr;
};

// Polls until `done` holds or ten seconds pass.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace brenvault::testing
