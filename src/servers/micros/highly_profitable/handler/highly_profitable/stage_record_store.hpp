#pragma once
// A user's stored progress, read and written through two stored procedures
// run by the database gateway.
#include <cstdint>
#include <optional>
#include <string>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/background.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable {

// The stored progress; Schedule 0 for a user without a record (the gateway
// answered [] or null). Fails, after an error line, when the gateway call
// fails or its answer is not a JSON array of rows: then nothing is known
// about the user, which must not be taken for "no progress".
rpc::Task<Result<proto::UserStageInfo>> transHighlyProfitableGetUserStageInfo(int64_t userId);

// Stores (schedule, status) for the user, stamped with the current time, as a
// call with effects: it waits past the call limit for the gateway's answer.
// An error that is not in doubt means the record was not stored.
rpc::Task<rpc::Effect> transHighlyProfitableSaveStageRecord(int64_t userId, int64_t schedule, int64_t status);

// What storing a record came to, once resolved.
struct storeOutcome {
  Error error;  // none: stored
  // Not stored, and a read-back found this record instead (the write was in
  // doubt; the stored record may then differ from what the caller expects).
  std::optional<proto::UserStageInfo> found;
};

// Stores `record` and waits until it is known whether it was stored. The
// gateway's answer says so; a write whose connection ended unanswered is in
// doubt: after bg.settle(), when the gateway can no longer carry it out, the
// stored record is read back (again and again until a read succeeds) and
// compared. Callers hold the user's turn throughout, so that no other write of
// the user goes out while one is unresolved.
// Nothing is sent while the instance does not hold its users (bg.serving()).
rpc::Task<storeOutcome> storeStageRecord(int64_t userId, proto::UserStageInfo record, const backgroundWork& bg);

// Registers the store's counters, so /metrics shows them from the start at 0:
// a rule on their increase then sees the first one.
void registerStageRecordMetrics();

}  // namespace hp::highly_profitable
