#pragma once
// The service's RPC receiver: five operations that forward to the activity.
// No operation fails: refusals show as Success false, the causes are logged.
#include <memory>
#include <optional>
#include <string>

#include "rpc/context.hpp"
#include "rpc/service.hpp"
#include "rpc/task.hpp"
#include "servers/micros/common/ownership.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/user_stage.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable::handler {

// GetHighlyProfitableActivity's reply: the view is kept unmade and written
// from its stages' encoded bytes (EncodeFast); the same bytes as the record.
struct viewReply : proto::Response {
  std::optional<userView> view;  // the user's; none when refused
};
inline bool EncodeFast(uint8_t code, const viewReply& reply, std::string& out) {
  const proto::Response& rest = reply;
  return reply.view && rest == proto::Response{} && reply.view->encodeReply(code, out);
}

class highlyProfitableService {
 public:
  // Makes sure the activity manager exists (Run).
  highlyProfitableService();

  rpc::Task<Error> SayHello(rpc::Context& ctx, const proto::Request& req, proto::Response& reply);
  rpc::Task<Error> GetHighlyProfitableActivity(rpc::Context& ctx, const proto::Request& req, viewReply& reply);
  rpc::Task<Error> ClaimHighlyProfitableAward(rpc::Context& ctx, const proto::Request& req, proto::Response& reply);
  rpc::Task<Error> ActivationHighlyProfitableNotification(rpc::Context& ctx, const proto::Request& req,
                                                          proto::Response& reply);
  rpc::Task<Error> OnUserFinishedRelativeTask(rpc::Context& ctx, const proto::Request& req, proto::Response& reply);
};

std::shared_ptr<highlyProfitableService> newHandler();
// The process's receiver, made on first use; the first call (from the process
// entry, not an I/O thread) loads the activity's configuration.
const std::shared_ptr<highlyProfitableService>& GetInstance();
// The receiver's operations by name, for registering as "highly_profitable".
rpc::Service NewService(std::shared_ptr<highlyProfitableService> receiver);
// The same, shared with the other instances of the service: every operation
// but SayHello goes to the user's owner, and users load only once acquired.
rpc::Service NewSharedService(std::shared_ptr<highlyProfitableService> receiver,
                              const std::shared_ptr<micros_common::Ownership>& ownership);
// The process's ownership of users, handing them over through the activity.
std::shared_ptr<micros_common::Ownership> NewOwnership();

}  // namespace hp::highly_profitable::handler
