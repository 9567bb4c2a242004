#include "servers/micros/task/proto/task.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/task/proto/records.hpp"
#include "utils/printf.hpp"

namespace hp::task::proto {
namespace {

// The task service's answer to `method`, or the error when the call failed.
rpc::Task<Result<Response>> call(std::string method, int64_t userId, List<int64_t> taskIds) {
  Request request;
  request.UserId = userId;
  request.Tasks = std::move(taskIds);
  Response reply;
  const std::string failureLine = utils::Sprintf("task.%s failed to call: %%v", method);
  auto peerCall = micros_common::CallPeer("task", method, std::move(request), reply, failureLine);
  if (Error err = co_await std::move(peerCall)) co_return err;
  co_return reply;
}

}  // namespace

rpc::Task<bool> CreateUserTasks(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("CreateUserTasks", userId, std::move(taskIds));
  co_return (co_await std::move(answer)).value().Success;
}

rpc::Task<bool> IsTasksFinished(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("IsTasksFinished", userId, std::move(taskIds));
  co_return (co_await std::move(answer)).value().Success;
}

rpc::Task<List<ItemPack>> GetTasksRewards(List<int64_t> taskIds) {
  auto answer = call("GetTasksRewards", 0, std::move(taskIds));
  co_return (co_await std::move(answer)).value().Items;
}

rpc::Task<Result<List<ItemPack>>> ClaimTaskRewards(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("ClaimTaskRewards", userId, std::move(taskIds));
  Result<Response> claimed = co_await std::move(answer);
  if (!claimed.ok()) co_return claimed.error();
  co_return std::move(claimed.value().Items);
}

}  // namespace hp::task::proto
