/*
 * Implements the logging facility over spdlog: one process-wide Facility holds the outputs and the
 * level under a mutex. init prepares and opens the log file in append mode and installs standard
 * output and the file as outputs; get creates spdlog loggers on demand, registers them and gives
 * them the facility's outputs. install_sinks swaps the outputs and level on every registered
 * logger, so loggers created before init, which only had standard output, pick up the file too.
 * Each StreamSink renders records through LineFormatter into the UTC line format and flushes after
 * every record.
 */
#include "main/logging.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

namespace oi::logging {

// spdlog's critical and err both print as "ERROR"; off and any other value print as "OFF".
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "OFF";
  }
}

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only for a value outside the enumeration; it falls back to info.
  return spdlog::level::info;
}

// Ignores spdlog's pattern setting and always produces the line format_line builds; clone can
// return a fresh instance because the formatter has no state.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(msg.time, msg.level,
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Writes each record to one FILE* and flushes it, so the output is complete
// after every record. A failed write goes to standard error and the record is
// lost for this output only.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // owns decides whether the destructor closes the file; standard output is passed with false.
  StreamSink(std::FILE* file, bool owns) : file_(file), owns_(owns) {
    set_formatter_(std::make_unique<LineFormatter>());
  }
  ~StreamSink() override {
    if (owns_ && file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Cleared first so that a failure which sets no errno is reported as "write failed" and not
    // with an older error.
    errno = 0;
    bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    // The flush runs even after a short write, and either failure marks the record as lost.
    ok = (std::fflush(file_) == 0) && ok;
    if (!ok) report_failure(msg, std::string(line.data(), line.size()), errno);
  }
  void flush_() override { std::fflush(file_); }

 private:
  static void report_failure(const spdlog::details::log_msg& msg, const std::string& line,
                             int error) {
    std::string text(msg.payload.data(), msg.payload.size());
    std::string error_text = error != 0 ? std::strerror(error) : "write failed";
    fmt::print(stderr,
               "Error performing logging.\n\tattempted to log: {}\n\trecord: level {}, target {}, "
               "line {:?}\n\tlogging error: {}\n",
               text, level_name(msg.level),
               std::string_view(msg.logger_name.data(), msg.logger_name.size()), line, error_text);
  }

  std::FILE* file_;
  bool owns_;
};

// One instance per process; get and install_sinks read and replace its outputs and level, and
// initialised makes a second init fail.
struct Facility {
  std::mutex mutex;  // guards sinks, level and creation of loggers
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  bool initialised = false;
};

// A function-local static, built on first use; C++ guarantees that construction happens once even
// with several threads.
Facility& facility() {
  static Facility instance;
  return instance;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r yields UTC broken-down time with fractions of a second dropped; tm_year counts from
  // 1900 and tm_mon from 0, hence the additions below.
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     level_name(level), target, message);
}

std::filesystem::path log_file_path(const std::filesystem::path& home,
                                    const std::string& bundle_identifier,
                                    const std::string& product_name) {
  return home / "Library" / "Logs" / bundle_identifier / (product_name + ".log");
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks, Level level) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  f.sinks = std::move(sinks);
  f.level = to_spdlog(level);
  // Outputs accept every level, so filtering happens only in the loggers, which drop records below
  // the level before formatting them.
  for (auto& sink : f.sinks) sink->set_level(spdlog::level::trace);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->sinks() = f.sinks;
    logger->set_level(f.level);
  });
}

spdlog::sink_ptr make_stream_sink(std::FILE* file, bool owns_file) {
  return std::make_shared<StreamSink>(file, owns_file);
}

Result<std::filesystem::path> prepare_log_file(const Options& options) {
  // Without a home folder no log path can be built, so the facility is refused.
  if (options.home.empty()) return fail("log folder unknown: no home folder");
  auto file_path = log_file_path(options.home, options.bundle_identifier, options.product_name);
  auto folder = file_path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("cannot create log folder {}: {}", folder.string(), ec.message()));
  // If existence cannot be determined, exists returns false and the file is treated as absent.
  if (std::filesystem::exists(file_path, ec)) {
    auto size = std::filesystem::file_size(file_path, ec);
    if (ec)
      return fail(fmt::format("cannot read size of {}: {}", file_path.string(), ec.message()));
    // A file of exactly 40000 bytes is kept; a larger one is deleted so appending starts from an
    // empty file.
    if (size > kMaxFileSizeAtStart) {
      std::filesystem::remove(file_path, ec);
      if (ec) return fail(fmt::format("cannot delete {}: {}", file_path.string(), ec.message()));
    }
  }
  return file_path;
}

Result<void> init(const Options& options) {
  {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    // The flag is set only at the end of a successful init, so an init that failed can be called
    // again.
    if (f.initialised) return fail("a logging facility is already installed");
  }
  auto prepared = prepare_log_file(options);
  if (!prepared) return fail(prepared.error());
  const auto& file_path = *prepared;
  // "ab" appends and creates the file if it does not exist.
  std::FILE* file = std::fopen(file_path.c_str(), "ab");
  if (!file) {
    return fail(
        fmt::format("cannot open log file {}: {}", file_path.string(), std::strerror(errno)));
  }
  install_sinks(
      {std::make_shared<StreamSink>(stdout, false), std::make_shared<StreamSink>(file, true)},
      options.level);
  std::lock_guard lock(facility().mutex);
  facility().initialised = true;
  return {};
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::string name(target);
  // Fast path without the facility lock; the lookup is repeated under the lock because spdlog's
  // registry rejects a second logger with the same name.
  if (auto existing = spdlog::get(name)) return existing;
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  // Before init the facility keeps a standard-output sink here, so every logger created early
  // shares it until install_sinks replaces it.
  if (f.sinks.empty()) f.sinks.push_back(std::make_shared<StreamSink>(stdout, false));
  auto logger = std::make_shared<spdlog::logger>(name, f.sinks.begin(), f.sinks.end());
  logger->set_level(f.level);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace oi::logging
