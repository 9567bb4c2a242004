/*
 * Wraps the task service's methods in typed functions. Questions go through call(), which returns
 * the whole response or an error; requests that change something go through apply(), which returns
 * an effect and fills a response owned by its caller. Each public function then picks out the part
 * of the response that its method uses.
 */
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
  // The doubled percent sign survives this formatting as a single one, so IsTasksFinished gives
  // "task.IsTasksFinished failed to call: %v", with the place for the error still open.
  const std::string failureLine = utils::Sprintf("task.%s failed to call: %%v", method);
  auto peerCall = micros_common::CallPeer("task", method, std::move(request), reply, failureLine);
  if (Error err = co_await std::move(peerCall)) co_return err;
  co_return reply;
}

// The task service's answer to `method`, a call with effects.
rpc::Task<rpc::Effect> apply(std::string method, int64_t userId, List<int64_t> taskIds, Response& reply) {
  Request request;
  request.UserId = userId;
  request.Tasks = std::move(taskIds);
  const std::string failureLine = utils::Sprintf("task.%s failed to call: %%v", method);
  auto peerCall = micros_common::ApplyPeer("task", method, std::move(request), reply, failureLine);
  co_return co_await std::move(peerCall);
}

}  // namespace

rpc::Task<rpc::Effect> CreateUserTasks(int64_t userId, List<int64_t> taskIds) {
  // Lives in this coroutine until the await below is over, because apply() fills it by reference.
  Response reply;
  auto answer = apply("CreateUserTasks", userId, std::move(taskIds), reply);
  rpc::Effect effect = co_await std::move(answer);
  if (!effect && !reply.Success) effect.error = Error("task service answered Success false");
  co_return effect;
}

rpc::Task<Result<bool>> IsTasksFinished(int64_t userId, List<int64_t> taskIds) {
  auto answer = call("IsTasksFinished", userId, std::move(taskIds));
  Result<Response> finished = co_await std::move(answer);
  // A failed call must not be read as false, which would mean that the tasks are unfinished.
  if (!finished.ok()) co_return finished.error();
  co_return finished.value().Success;
}

rpc::Task<List<ItemPack>> GetTasksRewards(List<int64_t> taskIds) {
  // Rewards are asked for by task id alone, so the user id is sent as 0.
  auto answer = call("GetTasksRewards", 0, std::move(taskIds));
  co_return (co_await std::move(answer)).value().Items;
}

rpc::Task<Claimed> ClaimTaskRewards(int64_t userId, List<int64_t> taskIds) {
  Response reply;
  auto answer = apply("ClaimTaskRewards", userId, std::move(taskIds), reply);
  rpc::Effect effect = co_await std::move(answer);
  // Items are handed out only with an effect free of error; a failed or doubtful claim carries an
  // empty list.
  if (effect) co_return Claimed{std::move(effect), {}};
  co_return Claimed{std::move(effect), std::move(reply.Items)};
}

}  // namespace hp::task::proto
