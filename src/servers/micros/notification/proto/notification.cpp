#include "servers/micros/notification/proto/notification.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/notification/proto/records.hpp"

namespace hp::notification::proto {

rpc::Task<bool> AddNotification(int64_t userId, int64_t notificationId, std::string data) {
  Response reply;
  auto call = micros_common::CallPeer("notification", "AddNotification",
                                      Request_AddNotification{userId, notificationId, std::move(data)}, reply,
                                      "notification failed to call: %v");
  if (co_await std::move(call)) co_return false;
  co_return reply.RetCode == 1;
}

}  // namespace hp::notification::proto
