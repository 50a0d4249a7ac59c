// The error report: where to upload (asked while the installation runs) and
// the upload of the gzip-compressed log after a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "main/settings.h"

namespace oi {

struct BugReportConfig {
  std::uint32_t version = 0;
  std::string server_url;
};

// GET <endpoint>?appIdentifier=APPID.installer&versionNubmer=V&reqType=getconf;
// the server_url of a version 2 answer, or an error.
Result<std::string> get_bug_report_config(const Settings& settings, const std::string& app_id,
                                          const std::string& installer_version);

// Posts the compressed log HOME/Library/Logs/APPID.installer/NAME Installer.log.
Result<void> report_error_to_server(const Settings& settings, const std::string& server_url,
                                    const std::string& app_id, const std::string& name,
                                    const std::string& installer_version);

// One gzip member, level 6, no name and no time in the header.
Result<std::vector<std::uint8_t>> compress_file_to_bytes(const std::string& path);

}  // namespace oi
