/*
 * Both calls send the batch to the gateway's Execute method and differ in how the outcome comes
 * back: one gives an error or the reply's Data, the other an rpc::Effect, which tells doubt from
 * plain failure.
 */
#include "servers/micros/dbengine/proto/dbengine.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/dbengine/proto/records.hpp"

namespace hp::dbengine::proto {

rpc::Task<Result<std::string>> Execute(std::string sql) {
  Response reply;
  auto call = micros_common::CallPeer("dbengine", "Execute", Request{std::move(sql)}, reply, "dbengine failed to call: %v");
  if (Error err = co_await std::move(call)) co_return err;
  co_return std::move(reply.Data);
}

rpc::Task<rpc::Effect> Write(std::string sql) {
  Response reply;
  auto call = micros_common::ApplyPeer("dbengine", "Execute", Request{std::move(sql)}, reply, "dbengine failed to call: %v");
  co_return co_await std::move(call);
}

}  // namespace hp::dbengine::proto
