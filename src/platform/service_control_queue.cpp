/*
 * Hands control requests from pushing threads to a popping one, first in, first out, under one
 * mutex.
 */
#include <utility>

#include "platform/service_host.h"

namespace brenvault::platform {

void ServiceControlQueue::Push(ServiceControlRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  ready_.notify_all();
}

std::optional<ServiceControlRequest> ServiceControlQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The predicate decides even after a stop: requests still queued are handed out, and only an
  // empty queue gives nothing.
  if (!ready_.wait(lock, std::move(stop), [this] { return !requests_.empty(); })) return std::nullopt;
  ServiceControlRequest request = requests_.front();
  requests_.pop_front();
  return request;
}

}  // namespace brenvault::platform
