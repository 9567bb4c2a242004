#pragma once
// Fault switches of the simulated peers, for fault-injection tests. The
// "devcontrol" service sets them (Request_SetFault); every operation of a
// gated peer passes its peer's switch before it runs:
//
//   fail         every call is answered with an error reply (with Millis, after
//                waiting that long): the peer is up but failing
//   fail-writes  dbengine answers every stage-record write with an error reply;
//                with Millis, each of its calls waits that long first (a slow,
//                failing database)
//   delay        the call waits Millis, then runs
//   hang         the call is taken and not answered until the fault is cleared
//                (then it runs and answers late)
//   crash        the call runs, then dev-platform exits (status 3) without
//                answering: a peer that acted and died before its answer
//   none         clears the peer's fault
//
// A UserId narrows the fault to calls whose request carries that UserId
// (dbengine's requests carry none), a Method to calls of that method.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin_records.hpp"
#include "rpc/context.hpp"
#include "rpc/server.hpp"
#include "rpc/service.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::devplatform {

// The error text of a write refused by the fail-writes fault.
inline constexpr char kFailedWrite[] = "dbengine: write failed (injected fault)";
// The error text of a call refused by the fail fault.
inline constexpr char kFailedCall[] = "call failed (injected fault)";

class Faults : public std::enable_shared_from_this<Faults> {
 public:
  // Replaces the fault of `request.Peer`; refuses unknown peers and faults,
  // fail-writes for another peer than dbengine, a delay without Millis and
  // Millis below 0.
  Result<std::string> Set(const Request_SetFault& request);  // the fault replaced
  // Clears every fault; held calls go on.
  void Clear();

  // Makes each operation of `service`, registered as `peer`, pass the peer's fault first.
  void Gate(const std::string& peer, rpc::Service& service);
  // Registers "devcontrol" with its one method, "SetFault".
  Error Register(rpc::Server& server);

  rpc::Task<Error> SetFault(rpc::Context&, const Request_SetFault& req, Response_SetFault& reply);

 private:
  enum class Kind { Fail, FailWrites, Delay, Hang, Crash };
  struct Fault {
    Kind kind;
    std::chrono::milliseconds delay{0};
    int64_t userId = 0;
    std::string method{};
  };

  static std::string name(Kind kind);  // as Request_SetFault names it
  // The fault that applies to a call of `peer`'s `method` carrying `userId`.
  std::optional<Fault> find(const std::string& peer, const std::string& method, int64_t userId);
  // One gated call; `payload` is the frame's, copied to live through the waits.
  static rpc::Task<rpc::Outcome> gated(std::shared_ptr<Faults> self, std::string peer, std::string method,
                                       std::shared_ptr<const rpc::Service::Invoker> operation, rpc::Context& ctx,
                                       uint8_t encoding, std::string payload);

  std::mutex mu_;
  std::map<std::string, Fault> faults_;  // guarded by mu_; by peer
};

}  // namespace hp::devplatform
