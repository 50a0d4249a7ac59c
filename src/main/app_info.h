#pragma once

#include <string>

namespace oi {

// The six values of the install command, held for the whole run.
struct AppInfo {
  std::string name;      // product display name: data folder and NAME.app
  std::string appId;     // product identifier: the product folder
  std::string feedUrl;   // feed address, or path of a local feed file
  std::string business;  // backup feed path segments, in this order
  std::string product;
  std::string brand;
};

}  // namespace oi
