#include "servers/micros/task/proto/task.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/task/proto/records.hpp"
#include "utils/printf.hpp"

namespace hp::task::proto {
namespace {

// The task service's answer to `method`, or an empty one when the call failed.
rpc::Task<Response> call(std::string method, int64_t userId, List<int64_t> taskIds) {
  Request request;
  request.UserId = userId;
  request.Tasks = std::move(taskIds);
  Response reply;
  const std::string failureLine = utils::Sprintf("task.%s failed to call: %%v", method);
  auto peerCall = micros_common::CallPeer("task", method, std::move(request), reply, failureLine);
  if (co_await std::move(peerCall)) co_return Response{};
  co_return reply;
}

}  // namespace

rpc::Task<bool> CreateUserTasks(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("CreateUserTasks", userId, std::move(taskIds));
  co_return (co_await std::move(answer)).Success;
}

rpc::Task<bool> IsTasksFinished(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("IsTasksFinished", userId, std::move(taskIds));
  co_return (co_await std::move(answer)).Success;
}

rpc::Task<List<ItemPack>> GetTasksRewards(List<int64_t> taskIds) {
  auto answer = call("GetTasksRewards", 0, std::move(taskIds));
  co_return (co_await std::move(answer)).Items;
}

rpc::Task<List<ItemPack>> ClaimTaskRewards(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("ClaimTaskRewards", userId, std::move(taskIds));
  co_return (co_await std::move(answer)).Items;
}

}  // namespace hp::task::proto
