// Results of operations that can fail: the value, or an error with a readable
// message. The message is written once, where the failure is understood, and
// passed up unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace oi {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected(error);
}

}  // namespace oi
