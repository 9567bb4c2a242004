/*
 * Keeps one dev-registry child process on a fixed port. Start first stops the child it has, then
 * launches another with the same arguments and waits up to five seconds for the port. Stop leaves
 * process_ empty, so a repeated Stop, or the destructor after one, does nothing.
 */
#include "support/dev_registry.hpp"

#include <signal.h>

#include <stdexcept>

namespace hp::testing {

DevRegistry::DevRegistry(std::vector<std::string> extraArgs, uint16_t port) : args_(std::move(extraArgs)), port_(port) {
  Start();
}

DevRegistry::~DevRegistry() { Stop(); }

std::string DevRegistry::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void DevRegistry::Start() {
  Stop();
  std::vector<std::string> args{"--addr", Address()};
  args.insert(args.end(), args_.begin(), args_.end());
  process_ = std::make_unique<ChildProcess>(BuildPath("dev-registry"), args, ProcessOptions{.stdout_path = "/dev/null"});
  if (!WaitForPort("127.0.0.1", port_, std::chrono::seconds(5))) {
    throw std::runtime_error("dev-registry did not come up on " + Address());
  }
}

void DevRegistry::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  // A child still running five seconds after SIGTERM is killed.
  if (!process_->Wait(std::chrono::seconds(5))) process_->Kill();
  process_.reset();
}

}  // namespace hp::testing
