#pragma once
// Calls to the task service.
#include <cstdint>

#include "rpc/task.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::task::proto {

using item_inventory::proto::ItemPack;

// false also when the call failed.
rpc::Task<bool> CreateUserTasks(int64_t userId, List<int64_t> taskIds);
rpc::Task<bool> IsTasksFinished(int64_t userId, List<int64_t> taskIds);
// The rewards of the tasks; an empty list also when the call failed.
rpc::Task<List<ItemPack>> GetTasksRewards(List<int64_t> taskIds);
// The items claimed for the user (possibly none: the task service claims only
// rewards not claimed before), or the error when the call failed.
rpc::Task<Result<List<ItemPack>>> ClaimTaskRewards(int64_t userId, List<int64_t> taskIds);

}  // namespace hp::task::proto
