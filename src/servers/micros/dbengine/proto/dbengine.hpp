#pragma once
// Calls to the database gateway.
#include <string>

#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::dbengine::proto {

// Runs a T-SQL batch; the value is the gateway's JSON answer. On failure the
// value is the empty text and the error says why, so a caller can tell a
// failed read from an empty answer.
rpc::Task<Result<std::string>> Execute(std::string sql);

}  // namespace hp::dbengine::proto
