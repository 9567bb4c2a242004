#pragma once
// Calls to the task service.
#include <cstdint>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::task::proto {

using item_inventory::proto::ItemPack;

// Creates the user's tasks, as a call with effects (it waits past the call
// limit for the answer); an answer of Success false is an error: not created.
rpc::Task<rpc::Effect> CreateUserTasks(int64_t userId, List<int64_t> taskIds);
// Whether every task is finished, or the error when the call failed (which
// says nothing about the tasks).
rpc::Task<Result<bool>> IsTasksFinished(int64_t userId, List<int64_t> taskIds);
// The rewards of the tasks; an empty list also when the call failed.
rpc::Task<List<ItemPack>> GetTasksRewards(List<int64_t> taskIds);
// What a claim of task rewards gave.
struct Claimed {
  rpc::Effect effect;     // why nothing was claimed, or that it is in doubt
  List<ItemPack> items;  // the items claimed (possibly none) when the effect succeeded
};
// Claims the tasks' rewards for the user, as a call with effects. The task
// service claims only rewards not claimed before, so asking again is safe.
rpc::Task<Claimed> ClaimTaskRewards(int64_t userId, List<int64_t> taskIds);

}  // namespace hp::task::proto
