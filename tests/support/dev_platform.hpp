#pragma once
// The simulated peers (build/dev-platform) as a child process of a test, on
// 127.0.0.1 with the source tree's sandbox, registered at a registry agent,
// and its fault switches ("devcontrol"). Tests that use it run in their own
// network namespace, so the peers' fixed port is free.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "admin_records.hpp"
#include "support/process.hpp"
#include "utils/error.hpp"

namespace hp::testing {

class DevPlatform {
 public:
  // Starts it keeping its data in the SQLite file `db` and its output in
  // `log` (added to across restarts), and waits until it accepts
  // connections; throws std::runtime_error when it does not come up.
  DevPlatform(std::string db, std::string log, std::string registry = "127.0.0.1:8500", uint16_t port = 8600);
  ~DevPlatform();

  // "127.0.0.1:<port>".
  std::string Address() const;
  // Starts it again on the same file and port.
  void Start();
  // SIGKILL: connections end at once, nothing is answered.
  void Kill();

  // Switches a peer's fault (admin_records.hpp); the error of the call.
  Error SetFault(const devplatform::Request_SetFault& fault);
  Error ClearFault(const std::string& peer) { return SetFault({peer, "none"}); }
  // Finishes every task created for the user, as hpctl finish does.
  Error FinishUserTasks(int64_t userId);

 private:
  const std::string db_, log_, registry_;
  const uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace hp::testing
