#pragma once
// The service (build/highly_profitable) as a child process of a test, in a
// run directory of its own with serviceconf/ from the dev-platform sandbox.
// It needs a registry agent on 127.0.0.1:8500 and finds its peers there (or
// on the fallback 127.0.0.1:8600), so tests that use it run in their own
// network namespace.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "utils/error.hpp"

namespace hp::testing {

// The server keys registered for `service` at the registry agent `registry`
// (one listing, in key order).
Result<std::vector<std::string>> RegisteredServers(const std::string& registry, const std::string& service);

class ServiceProcess {
 public:
  // Prepares `runDir`: serviceconf/ from the sandbox, with `settings` merged
  // into highly_profitable.json (for instance {"PeerCallTimeout": 1}). `env`
  // is added to the service's environment.
  explicit ServiceProcess(std::string runDir, const nlohmann::json& settings = nlohmann::json::object(),
                          std::vector<std::pair<std::string, std::string>> env = {});
  ~ServiceProcess();

  // Starts it and waits until a server it registered answers SayHello;
  // throws std::runtime_error when that does not happen within 30 seconds.
  // Servers listed before it started are not taken for its own, so several
  // instances can be started one after another.
  void Start();
  bool running();
  // Its exit status once it has ended (128 + the signal for one ended by a
  // signal); nothing while it runs or before Start.
  std::optional<int> Ended();
  // The process id of the instance last started (-1 before Start), for
  // singling its connections out (RegistryCut).
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // SIGKILL: a crash.
  void Kill();
  // SIGTERM, then waits for the exit; its status, or nothing after `timeout`.
  std::optional<int> Stop(std::chrono::milliseconds timeout);

  // The registry key it serves under ("tcp@<ip>:<port>"; an empty ip is this host).
  const std::string& ServerKey() const { return serverKey_; }
  // Its output so far (the console log), across restarts.
  std::string Output() const;

 private:
  const std::string runDir_;
  const std::vector<std::pair<std::string, std::string>> env_;
  std::string serverKey_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace hp::testing
