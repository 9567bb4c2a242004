#pragma once
// Calls to the core service: the message name is the method called.
#include <string>

#include "rpc/task.hpp"
#include "utils/error.hpp"
#include "servers/coreservice/client/records.hpp"

namespace hp::coreservice::client {

// What a call to the core service gave: its answer, whose RetCode callers look
// at (all zero after a failure, unless the error reply carried a body), and the
// call's error, so that callers can tell "could not ask" from an answer.
struct Answer {
  Response Resp;
  Error Err;
};

rpc::Task<Answer> DoRequest(std::string msg, std::string data);

}  // namespace hp::coreservice::client
