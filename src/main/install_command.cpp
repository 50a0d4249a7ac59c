#include "main/events.h"
#include "main/install.h"

namespace oi {

// Stand-in until the installation lands: reports a failure at once.
void install(AppInfo, std::shared_ptr<AppHandle> app, const Settings&) {
  app->emit(kInstallFinished, R"({"error":true,"message":"not available yet"})");
}

}  // namespace oi
