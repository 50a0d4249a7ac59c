// The check that keeps names taken from the page or the feed inside the
// folders they are meant for.
#pragma once

#include <string_view>

namespace oi {

// True when text names exactly one entry inside a folder: not empty, not "."
// or "..", no "/" and no NUL. Roles, product names and identifiers become
// folder names that are created and removed recursively, so only such names
// are accepted.
inline bool is_single_path_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace oi
