#pragma once
// Calls to the configuration store.
#include <string>

#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::platformconfig::proto {

// The entry's text; empty with an error when the call failed.
rpc::Task<Result<std::string>> GetConfig(std::string name);
// Stores the entry with a one-way call: done once the request is written.
rpc::Task<void> SetConfig(std::string name, std::string value);

}  // namespace hp::platformconfig::proto
