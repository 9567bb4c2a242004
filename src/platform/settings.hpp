#pragma once
// Values every program of the platform must share. The service may override
// the optional ones from its configuration file at start, before any other
// thread reads them; afterwards they are read-only.
#include <chrono>
#include <cstdint>
#include <string>

namespace hp::platform {

struct PlatformSettings {
  std::string RegistryBasePath = "/services";
  std::string BaseRecordMarker = "directory";
  std::string RpcErrorKey = "__error__";
  std::string RpcErrorPrefix = "rpc: ";
  uint64_t MaxMessageLength = 0;  // bytes; 0 means no limit
  // Replies the RPC server holds for all clients together before it stops
  // reading from clients that leave theirs unread; 0 means no such budget.
  uint64_t ReplyBudgetBytes = 256 << 20;
  std::string ConsulAgent = "127.0.0.1:8500";
  std::string PeerFallbackServer = "127.0.0.1:8600";
  // How long a call to a peer service may wait for its answer; zero waits for
  // ever. A user's operations run one at a time, so an unanswered call would
  // otherwise hold that user for the life of the process.
  std::chrono::milliseconds PeerCallTimeout{30000};
};

const PlatformSettings& Settings();
void SetPlatformSettings(PlatformSettings settings);

}  // namespace hp::platform
