#include "servers/micros/notification/proto/notification.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/notification/proto/records.hpp"
#include "utils/printf.hpp"

namespace hp::notification::proto {

rpc::Task<Error> AddNotification(int64_t userId, int64_t notificationId, std::string data) {
  Response reply;
  auto call = micros_common::CallPeer("notification", "AddNotification",
                                      Request_AddNotification{userId, notificationId, std::move(data)}, reply,
                                      "notification failed to call: %v");
  if (Error err = co_await std::move(call)) co_return err;
  if (reply.RetCode != 1) co_return Error(utils::Sprintf("notification answered RetCode %d", reply.RetCode));
  co_return Error();
}

}  // namespace hp::notification::proto
