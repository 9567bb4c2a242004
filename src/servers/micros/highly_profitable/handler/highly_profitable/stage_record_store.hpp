#pragma once
// A user's stored progress, read and written through two stored procedures
// run by the database gateway.
#include <cstdint>
#include <string>

#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable {

// The stored progress; Schedule 0 for a user without a record (the gateway
// answered [] or null). Fails, after an error line, when the gateway call
// fails or its answer is not a JSON array of rows: then nothing is known
// about the user, which must not be taken for "no progress".
rpc::Task<Result<proto::UserStageInfo>> transHighlyProfitableGetUserStageInfo(int64_t userId);

// Stores (schedule, status) for the user, stamped with the current time.
// Fails when the gateway call fails.
rpc::Task<Error> transHighlyProfitableSaveStageRecord(int64_t userId, int64_t schedule, int64_t status);

}  // namespace hp::highly_profitable
