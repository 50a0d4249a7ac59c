// An application handle for tests: keeps every emitted event in order and
// lets a test wait until an event it expects has arrived. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "main/app_handle.h"

namespace oi::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // the JSON text as emitted
};

class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json)});
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& event : events())
      if (event.name == name) out.push_back(event);
    return out;
  }

  // Waits until some event satisfies the predicate; false when the limit
  // passed first. The limit only guards against a hung test.
  bool wait_for(const std::function<bool(const RecordedEvent&)>& predicate,
                std::chrono::seconds limit = std::chrono::seconds(120)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (auto& event : events_)
        if (predicate(event)) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace oi::testing
