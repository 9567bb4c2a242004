#include "servers/coreservice/client/client.hpp"

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "servers/micros/common/clientpool.hpp"

namespace hp::coreservice::client {
namespace {

rpc::Task<std::shared_ptr<rpc::Client>> getClient() {
  return micros_common::GetClientPool().GetClient("Server", platform::Settings().ConsulAgent);
}

}  // namespace

rpc::Task<Answer> DoRequest(std::string msg, std::string data) {
  std::shared_ptr<rpc::Client> client = co_await getClient();
  const Request request{msg, data};
  Reply reply;
  auto call = client->Call(msg, request, reply);
  // The entry stays after a failure: the core service's handle is never dropped.
  Error err = co_await std::move(call);
  if (err) log::Release("msg=%s data=%s call failed: %v", msg, data, err);
  co_return Answer{std::move(reply.Resp), std::move(err)};
}

}  // namespace hp::coreservice::client
