/*
 * Installs a spdlog sink that appends each record's level name, logger name and text to a store
 * the tests query. Construction makes it the only sink at the given level; destruction installs no
 * sinks at Info.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>

namespace oi::testing {

// Shared by the capture and its sink; its mutex also serves readers on other threads.
struct LogCapture::Store {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(store_->mutex);
    // Copies every part of the message, since its views do not outlive the call.
    store_->records.push_back({std::string(logging::level_name(msg.level)),
                               std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture(logging::Level level) : store_(std::make_shared<Store>()) {
  logging::install_sinks({std::make_shared<CaptureSink>(store_)}, level);
}

LogCapture::~LogCapture() {
  logging::install_sinks({}, logging::Level::Info);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

// Exact match on whole messages; an empty text matches only an empty message.
bool LogCapture::contains(const std::string& text) const {
  auto all = messages();
  return std::find(all.begin(), all.end(), text) != all.end();
}

bool LogCapture::contains_fragment(const std::string& fragment) const {
  for (auto& m : messages())
    if (m.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->records.clear();
}

}  // namespace oi::testing
