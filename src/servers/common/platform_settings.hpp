#pragma once
// Values every program of the platform must share. The service may override
// the optional ones from its configuration file at start, before any other
// thread reads them; afterwards they are read-only.
#include <cstdint>
#include <string>

namespace hp::common {

struct PlatformSettings {
  std::string RegistryBasePath = "/services";
  std::string BaseRecordMarker = "directory";
  std::string RpcErrorKey = "__error__";
  std::string RpcErrorPrefix = "rpc: ";
  uint64_t MaxMessageLength = 0;  // bytes; 0 means no limit
  std::string ConsulAgent = "127.0.0.1:8500";
  std::string PeerFallbackServer = "127.0.0.1:8600";
};

const PlatformSettings& Settings();
void SetPlatformSettings(PlatformSettings settings);

}  // namespace hp::common
