// Build-time settings of the maker's services, collected in one record that
// the installation code receives. Defaults come from CMake cache variables
// (see the top-level CMakeLists.txt); tests pass loopback addresses and
// temporary folders instead.
#pragma once

#include <string>

namespace oi {

struct Settings {
  // Base address of the feed server; the backup feed is
  // <feed_server>/config/mac/BUSINESS/PRODUCT/BRAND/latest-mac.yml.
  std::string feed_server;
  // Host name that replaces the host of a "dl." address for the last-resort download.
  std::string alternate_download_host;
  // Address of the bug-report endpoint, path /bugreport/BugReport.php included.
  std::string bug_report_endpoint;
  // Fixed e-mail of automatic uploads.
  std::string report_email;
  // The system's Applications folder, where an old copy of the application is removed.
  std::string system_applications_dir;
  // The installer's own version text, reported with errors.
  std::string installer_version;
};

// The settings this build was configured with.
Settings default_settings();

}  // namespace oi
