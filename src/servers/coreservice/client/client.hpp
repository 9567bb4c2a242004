#pragma once
// Calls to the core service: the message name is the method called.
#include <string>

#include "rpc/task.hpp"
#include "servers/coreservice/client/records.hpp"

namespace hp::coreservice::client {

// The core service's answer (all zero after a failure, unless its error reply
// carried a body); callers look at RetCode.
rpc::Task<Response> DoRequest(std::string msg, std::string data);

}  // namespace hp::coreservice::client
