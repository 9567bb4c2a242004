#include "servers/common/platform_settings.hpp"

namespace hp::common {
namespace {
PlatformSettings current;  // written only at start, before other threads run
}

const PlatformSettings& Settings() { return current; }

void SetPlatformSettings(PlatformSettings settings) { current = std::move(settings); }

}  // namespace hp::common
