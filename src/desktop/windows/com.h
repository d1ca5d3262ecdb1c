// COM ownership and our own COM objects: a counted pointer to an interface, and a handler object
// whose one method runs a function.
#pragma once

// clang-format off
#include <windows.h>  // first: the other system headers build on it
#include <unknwn.h>
// clang-format on

#include <atomic>
#include <functional>
#include <utility>

namespace brenvault::desktop::windows {

// Holds one reference to a COM object.
template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller owns (as every "out" pointer of a COM call is).
  static ComPtr Adopt(Interface* raw) {
    ComPtr owner;
    owner.raw_ = raw;
    return owner;
  }
  ComPtr(const ComPtr& other) : raw_(other.raw_) {
    if (raw_ != nullptr) raw_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (raw_ != nullptr) std::exchange(raw_, nullptr)->Release();
  }
  // For a call's "out" argument: drops what was held first.
  Interface** Put() {
    Reset();
    return &raw_;
  }
  [[nodiscard]] Interface* get() const { return raw_; }
  Interface* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  Interface* raw_ = nullptr;
};

// A handler the runtime calls back: answers QueryInterface for IUnknown and `kID`, and forwards
// Invoke to a function. Made with one reference, which the caller owns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // ends through Release
template <typename Interface, const GUID& kID, typename... Args>
class ComHandler final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;
  static ComPtr<Interface> Make(Function function) {
    return ComPtr<Interface>::Adopt(
        new ComHandler(std::move(function)));  // NOLINT(cppcoreguidelines-owning-memory)
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (::IsEqualGUID(id, IID_IUnknown) || ::IsEqualGUID(id, kID)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;  // NOLINT(cppcoreguidelines-owning-memory)
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }

 private:
  explicit ComHandler(Function function) : function_(std::move(function)) {}
  ~ComHandler() = default;

  std::atomic<ULONG> references_{1};
  Function function_;
};
#pragma GCC diagnostic pop

// Text the runtime allocated with CoTaskMemAlloc, as UTF-16, freed here.
inline std::wstring TakeTaskText(LPWSTR text) {
  std::wstring copy = text != nullptr ? std::wstring(text) : std::wstring();
  if (text != nullptr) ::CoTaskMemFree(text);
  return copy;
}

}  // namespace brenvault::desktop::windows
