#include "platform/settings.hpp"

namespace hp::platform {
namespace {

// Never destroyed: background work the process no longer waits for (a write
// retry left when the drain at exit timed out) may read it to the very end.
PlatformSettings& current() {  // written only at start, before other threads run
  static PlatformSettings* settings = new PlatformSettings;
  return *settings;
}

}  // namespace

const PlatformSettings& Settings() { return current(); }

void SetPlatformSettings(PlatformSettings settings) { current() = std::move(settings); }

}  // namespace hp::platform
