#pragma once
// Child processes for end-to-end tests: start a program, wait for its port,
// signal it, wait for its end. A child still running when its handle goes
// away is killed, so a failed test leaves nothing behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hp::testing {

struct ProcessOptions {
  std::string working_dir{};  // empty: the test's own
  std::string stdout_path{};  // empty: the test's standard output; else created or truncated
  bool append{false};         // keep what stdout_path holds and add to it (a restarted child's earlier output)
  std::vector<std::pair<std::string, std::string>> env{};  // added to (or replacing in) the test's environment
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `args`. Throws std::runtime_error when it
  // cannot be started. The child gets SIGKILL if the starting thread ends.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal`; false when the child has already ended.
  bool Signal(int signal);
  // The exit status (128 + signal number when killed by a signal), or nothing
  // if the child is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGKILL, then reap.
  void Kill();

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True once a TCP connection to host:port succeeds within `timeout`.
bool WaitForPort(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// A path under the build directory (HP_BUILD_DIR) or the source tree (HP_SOURCE_DIR).
std::string BuildPath(const std::string& relative);
std::string SourcePath(const std::string& relative);

// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace hp::testing
