// A value behind a lock that can be taken waiting (lock) or only if free at
// that moment (try_lock). Lock guards must not be held across a wait for
// another lock.
#pragma once

#include <mutex>
#include <optional>

namespace oi::runtime {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(std::unique_lock(mutex_), value_); }

  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace oi::runtime
