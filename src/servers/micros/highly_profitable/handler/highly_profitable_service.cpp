/*
 * Answers the service's RPC calls by handing the request's UserId to the activity's functions and
 * copying their outcome into the reply. Each operation returns an empty Error, so a refusal
 * reaches the caller only through the reply's fields. The rest wires the process together: one
 * shared receiver, its operations registered by name, and a variant gated by user ownership. In
 * that variant control runs both ways: the activity manager asks the ownership before it loads a
 * user, and the ownership calls the manager to release users or list those held.
 */
#include "servers/micros/highly_profitable/handler/highly_profitable_service.hpp"

#include <string_view>

#include "rpc/buffer_pool.hpp"
#include "servers/micros/highly_profitable/config/config.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"

namespace hp::highly_profitable::handler {

highlyProfitableService::highlyProfitableService() { Run(); }

rpc::Task<Error> highlyProfitableService::SayHello(rpc::Context&, const proto::Request& req, proto::Response& reply) {
  // "Hello from %s:%s" with the service name, built without formatting: it is a hot path.
  constexpr std::string_view kHello = "Hello from highly_profitable:";
  reply.Data = rpc::TakePayloadString();  // room an earlier reply left
  // Reserves both parts at once so that the appends need not grow the string: the name "bob" needs
  // 29 + 3 = 32 bytes.
  reply.Data.reserve(kHello.size() + req.Name.size());
  reply.Data.append(kHello).append(req.Name);
  co_return Error();
}

rpc::Task<Error> highlyProfitableService::GetHighlyProfitableActivity(rpc::Context&, const proto::Request& req,
                                                                      viewReply& reply) {
  // Only view is set here, because EncodeFast declines a reply whose other fields differ from a
  // default Response.
  reply.view = co_await highly_profitable::ViewOf(req.UserId);
  co_return Error();
}

rpc::Task<Error> highlyProfitableService::ClaimHighlyProfitableAward(rpc::Context&, const proto::Request& req,
                                                                     proto::Response& reply) {
  ClaimResult claimed = co_await highly_profitable::ClaimHighlyProfitableAward(req.UserId);
  reply.Success = claimed.Success;
  reply.Items = std::move(claimed.Items);
  co_return Error();
}

rpc::Task<Error> highlyProfitableService::ActivationHighlyProfitableNotification(rpc::Context&,
                                                                                 const proto::Request& req,
                                                                                 proto::Response& reply) {
  reply.Success = co_await highly_profitable::ActivationHighlyProfitableNotification(req.UserId);
  co_return Error();
}

rpc::Task<Error> highlyProfitableService::OnUserFinishedRelativeTask(rpc::Context&, const proto::Request& req,
                                                                     proto::Response&) {
  // The reply stays untouched, so the caller learns that the call ended but not whether a stage
  // was completed.
  co_await highly_profitable::OnUserFinishedRelativeTask(req.UserId);
  co_return Error();
}

std::shared_ptr<highlyProfitableService> newHandler() { return std::make_shared<highlyProfitableService>(); }

const std::shared_ptr<highlyProfitableService>& GetInstance() {
  // Initialised once even when first calls race; the others wait until the constructor, and the
  // Run in it, has returned.
  static const std::shared_ptr<highlyProfitableService> instance = newHandler();
  return instance;
}

rpc::Service NewService(std::shared_ptr<highlyProfitableService> receiver) {
  rpc::Service s;
  s.Method("SayHello", receiver, &highlyProfitableService::SayHello)
      .Method("GetHighlyProfitableActivity", receiver, &highlyProfitableService::GetHighlyProfitableActivity)
      .Method("ClaimHighlyProfitableAward", receiver, &highlyProfitableService::ClaimHighlyProfitableAward)
      .Method("ActivationHighlyProfitableNotification", receiver,
              &highlyProfitableService::ActivationHighlyProfitableNotification)
      .Method("OnUserFinishedRelativeTask", receiver, &highlyProfitableService::OnUserFinishedRelativeTask);
  return s;
}

namespace {

// Takes its arguments by value because the coroutine can outlive the call that started it. The
// locked pointer stays in the coroutine's frame and keeps the ownership alive until Acquire
// answers. Once the ownership is gone this yields true, so users then load without being acquired.
rpc::Task<bool> acquire(std::weak_ptr<micros_common::Ownership> weak, int64_t userId) {
  auto ownership = weak.lock();
  if (!ownership) co_return true;
  co_return co_await ownership->Acquire(userId);
}

}  // namespace

rpc::Service NewSharedService(std::shared_ptr<highlyProfitableService> receiver,
                              const std::shared_ptr<micros_common::Ownership>& ownership) {
  rpc::Service s = NewService(std::move(receiver));
  // What a call that can be neither served nor forwarded answers: the empty
  // reply, as for a failed peer call (Success false, an empty view).
  ownership->Gate(s, {"SayHello"}, [](uint8_t encoding) {
    std::string payload;
    rpc::Encode(encoding, proto::Response{}, payload);
    return payload;
  });
  getManager()->SetAcquire(
      [weak = std::weak_ptr(ownership)](int64_t userId) { return acquire(weak, userId); });
  // Holds the ownership weakly, as the callback above does, so the manager does not prolong its
  // life. An expired pointer counts as serving, in line with acquire.
  getManager()->SetServing([weak = std::weak_ptr(ownership)] {
    auto held = weak.lock();
    return !held || held->Serving();
  });
  return s;
}

// The limits are read from the configuration here, so it must be loaded before this call. The
// units differ: 1500 for the ask limit means 1.5 seconds, while 30 for the settle period means 30
// seconds.
std::shared_ptr<micros_common::Ownership> NewOwnership() {
  micros_common::OwnershipOptions options;
  options.askLimit = std::chrono::milliseconds(config::Server.ReleaseAskMillis);
  options.settle = std::chrono::seconds(config::Server.InDoubtSettleSeconds);
  return std::make_shared<micros_common::Ownership>(
      "highly_profitable", [](int64_t userId) { return getManager()->releaseUser(userId); },
      [] { return getManager()->releaseAll(); }, [] { return getManager()->heldUsers(); }, options);
}

}  // namespace hp::highly_profitable::handler
