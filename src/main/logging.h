// The installer's logging facility. Every record carries a level, a target
// (the module that wrote it) and a message, and becomes one line
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
// with the date and time in UTC. Lines go to standard output and then to the
// log file, each output behind its own lock. Records below the level are
// dropped before their message is formatted.
//
// Use: oi::logging::get(oi::logging::kParser)->info("parse {} finish", url);
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oi::logging {

inline constexpr std::string_view kMain = "online_installer";
inline constexpr std::string_view kParser = "online_installer::parser";
inline constexpr std::string_view kDownload = "online_installer::download";
inline constexpr std::string_view kReport = "online_installer::report";
inline constexpr std::string_view kUtil = "online_installer::util";

// Platform components log under their own targets through the same facility.
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kWebView = "webview";

inline constexpr std::uintmax_t kMaxFileSizeAtStart = 40000;

enum class Level { Trace, Debug, Info, Warn, Error };

struct Options {
  Level level = Level::Info;
  std::filesystem::path home;     // the user's home folder
  std::string bundle_identifier;  // names the folder under Library/Logs
  std::string product_name;       // names the file: product name + ".log"
};

// HOME/Library/Logs/<bundle identifier>/<product name>.log
std::filesystem::path log_file_path(const std::filesystem::path& home,
                                    const std::string& bundle_identifier,
                                    const std::string& product_name);

// Creates the log folder if missing and deletes a log file over 40000 bytes;
// the path of the log file.
Result<std::filesystem::path> prepare_log_file(const Options& options);

// An output that writes each record as one line to file and flushes it.
spdlog::sink_ptr make_stream_sink(std::FILE* file, bool owns_file);

// Opens (creating the folder, deleting a file over 40000 bytes) the log file
// and installs standard output and the file as the outputs. Call once, first.
Result<void> init(const Options& options);

// Installs the given outputs instead (tests). Replaces what init installed.
void install_sinks(std::vector<spdlog::sink_ptr> sinks, Level level);

// The logger of a target; created on first use with the installed outputs.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(spdlog::level::level_enum level);

// Formats a record as one log line, line end included.
std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message);

}  // namespace oi::logging
