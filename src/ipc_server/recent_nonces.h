// The nonces of accepted control requests, each kept for as long as a request with it could still
// pass the time window, however many others arrive meanwhile: a request seen once is not taken again.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace brenvault::ipc {

class RecentNonces {
 public:
  using Clock = std::chrono::steady_clock;

  // A request is sent at most a window before it arrives and accepted at most a window after it was
  // sent: `keep` is twice the window.
  explicit RecentNonces(Clock::duration keep) : keep_(keep) {}

  // False when the nonce was seen within `keep` of `now`.
  bool Remember(const std::string& nonce, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!order_.empty() && now - order_.front().first > keep_) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    if (!seen_.insert(nonce).second) return false;
    order_.emplace_back(now, nonce);
    return true;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    order_.clear();
  }

 private:
  const Clock::duration keep_;
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace brenvault::ipc
