/*
 * Runs the dev-platform binary as a child process and talks to it over RPC. The constructor stores
 * its settings and hands over to Start, which replaces a running child and blocks until the port
 * accepts connections. SetFault and FinishUserTasks then go through callPeer, which makes a caller
 * for Address() on each call. After Kill there is no child to answer them until Start is called
 * again.
 */
#include "support/dev_platform.hpp"

#include <stdexcept>

#include "support/rpc_caller.hpp"

namespace hp::testing {
namespace {

constexpr std::chrono::seconds kCallLimit{10};

template <class Req, class Reply>
Error callPeer(const std::string& address, const std::string& service, const std::string& method, Req request) {
  RpcCaller caller(service, address);
  Answer<Reply> answer = caller.Call<Req, Reply>(method, std::move(request), kCallLimit);
  // A call that did not end has no reply to take an error from, so it gets one that names it, such
  // as "devcontrol.SetFault: no answer from dev-platform".
  if (!answer.ended) return Error(service + "." + method + ": no answer from dev-platform");
  return answer.error;
}

}  // namespace

DevPlatform::DevPlatform(std::string db, std::string log, std::string registry, uint16_t port)
    : db_(std::move(db)), log_(std::move(log)), registry_(std::move(registry)), port_(port) {
  Start();
}

DevPlatform::~DevPlatform() {
  if (process_) process_->Kill();
}

std::string DevPlatform::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void DevPlatform::Start() {
  // The old child goes first because the new one takes the same port and database file.
  if (process_) process_->Kill();
  process_ = std::make_unique<ChildProcess>(
      BuildPath("dev-platform"),
      std::vector<std::string>{"--sandbox", SourcePath("tools/dev-platform/sandbox"), "--db", db_, "--addr", Address(),
                               "--registry", registry_},
      ProcessOptions{.stdout_path = log_, .append = true});
  if (!WaitForPort("127.0.0.1", port_, std::chrono::seconds(10))) {
    throw std::runtime_error("dev-platform did not come up on " + Address() + " (see " + log_ + ")");
  }
}

void DevPlatform::Kill() {
  if (process_) process_->Kill();
}

Error DevPlatform::SetFault(const devplatform::Request_SetFault& fault) {
  return callPeer<devplatform::Request_SetFault, devplatform::Response_SetFault>(Address(), "devcontrol", "SetFault",
                                                                                 fault);
}

Error DevPlatform::FinishUserTasks(int64_t userId) {
  return callPeer<devplatform::Request_FinishUserTasks, devplatform::Response_FinishUserTasks>(
      Address(), "task", "FinishUserTasks", devplatform::Request_FinishUserTasks{userId, {}});
}

}  // namespace hp::testing
