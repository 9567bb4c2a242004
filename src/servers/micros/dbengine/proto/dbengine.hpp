#pragma once
// Calls to the database gateway.
#include <string>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::dbengine::proto {

// Runs a T-SQL batch; the value is the gateway's JSON answer. On failure the
// value is the empty text and the error says why, so a caller can tell a
// failed read from an empty answer.
rpc::Task<Result<std::string>> Execute(std::string sql);
// Runs a T-SQL batch that changes data, as a call with effects: it waits past
// the call limit for the gateway's answer, and an error reply means the batch
// did not run (the answer's text is not looked at).
rpc::Task<rpc::Effect> Write(std::string sql);

}  // namespace hp::dbengine::proto
