// Payloads of the two events the page follows, and their compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oi {

inline constexpr std::string_view kInstallStateChanged = "install_state_changed";
inline constexpr std::string_view kInstallFinished = "install_finished";

enum class InstallState { Parsing, Downloading, Installing };

struct InstallStatePayload {
  InstallState state = InstallState::Parsing;
  std::optional<std::string> role;
  std::optional<double> progress;  // NaN and infinities are written as null
  std::optional<std::uint64_t> total_bytes;
};

struct InstallResult {
  bool error = false;
  std::optional<std::string> message;
};

// {"state":"Parsing","role":null,"progress":null,"total_bytes":null}
std::string to_json(const InstallStatePayload& payload);
// {"error":true,"message":"..."}
std::string to_json(const InstallResult& result);

}  // namespace oi
