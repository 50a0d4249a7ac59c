// The installation code's only view of the window shell: emit a named event
// with a JSON payload to every window, without waiting for the page. Safe to
// call from any thread. The shell implements it; tests record the events.
#pragma once

#include <string>
#include <string_view>

namespace oi {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // payload_json is a complete JSON value. Delivery failures are not reported.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace oi
