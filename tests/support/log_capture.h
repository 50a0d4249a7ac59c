// Captures log records for assertions. While alive, records go to this
// capture (and nowhere else) at the given level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/logging.h"

namespace oi::testing {

struct CapturedRecord {
  std::string level;  // "INFO", "DEBUG", ...
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Trace);
  ~LogCapture();

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages() const;  // message texts only, in order
  // True when some record's message equals text exactly.
  bool contains(const std::string& text) const;
  // True when some record's message contains the fragment.
  bool contains_fragment(const std::string& fragment) const;
  void clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace oi::testing
