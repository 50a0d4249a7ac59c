#include "main/events.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace oi {
namespace {

const char* state_name(InstallState state) {
  switch (state) {
    case InstallState::Parsing:
      return "Parsing";
    case InstallState::Downloading:
      return "Downloading";
    case InstallState::Installing:
      return "Installing";
  }
  return "Parsing";
}

// A JSON string literal; invalid UTF-8 is replaced rather than refused, so an
// error text from the system still reaches the page.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shortest digits that read back as the same double, laid out as plain
// decimals for everyday magnitudes (whole numbers keep ".0": 9.0, 100.0) and
// as d.ddde-7 beyond them.
std::string json_number(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);  // e.g. "-3.3333333333333336e+01"
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);           // drop the point
  const int point = std::stoi(sci.substr(e + 1)) + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());

  if (point >= n && point <= 16) return sign + digits + std::string(point - n, '0') + ".0";
  if (point > 0 && point <= 16) return sign + digits.substr(0, point) + "." + digits.substr(point);
  if (point > -5 && point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  std::string mantissa = n > 1 ? digits.substr(0, 1) + "." + digits.substr(1) : digits;
  return sign + mantissa + "e" + std::to_string(point - 1);
}

template <class T, class Write>
std::string optional_json(const std::optional<T>& value, Write write) {
  return value ? write(*value) : "null";
}

}  // namespace

std::string to_json(const InstallStatePayload& payload) {
  // A percentage of 0 by 0 is NaN; the page gets null for it and for infinities.
  std::optional<double> progress;
  if (payload.progress && std::isfinite(*payload.progress)) progress = payload.progress;
  return std::string("{\"state\":\"") + state_name(payload.state) + "\"" +
         ",\"role\":" + optional_json(payload.role, json_string) +
         ",\"progress\":" + optional_json(progress, json_number) + ",\"total_bytes\":" +
         optional_json(payload.total_bytes, [](std::uint64_t v) { return std::to_string(v); }) +
         "}";
}

std::string to_json(const InstallResult& result) {
  return std::string("{\"error\":") + (result.error ? "true" : "false") +
         ",\"message\":" + optional_json(result.message, json_string) + "}";
}

}  // namespace oi
