/*
 * Reads and writes single entries of the configuration store. Both directions share one request
 * record, and they differ in what the caller learns: a read returns the text or the error, a write
 * returns nothing.
 */
#include "servers/micros/platformconfig/proto/platformconfig.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"

namespace hp::platformconfig::proto {

rpc::Task<Result<std::string>> GetConfig(std::string name) {
  Response reply;
  // A read sends the key with an empty Value.
  auto call = micros_common::CallPeer("platformconfig", "GetConfig", Request{std::move(name), ""}, reply,
                                      "platformconfig failed to call: %v");
  if (Error err = co_await std::move(call)) co_return err;
  co_return std::move(reply.Data);
}

rpc::Task<void> SetConfig(std::string name, std::string value) {
  // A failure is logged by the call; the caller has nothing to do about it.
  auto send = micros_common::SendPeer("platformconfig", "SetConfig", Request{std::move(name), std::move(value)},
                                      "platformconfig failed to call: %v");
  co_await std::move(send);
}

}  // namespace hp::platformconfig::proto
