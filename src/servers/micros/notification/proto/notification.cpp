/*
 * Sends one notification to a user through the notification service and turns any answer other
 * than RetCode 1 into an error on the returned effect.
 */
#include "servers/micros/notification/proto/notification.hpp"

#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/notification/proto/records.hpp"
#include "utils/printf.hpp"

namespace hp::notification::proto {

rpc::Task<rpc::Effect> AddNotification(int64_t userId, int64_t notificationId, std::string data) {
  Response reply;
  auto call = micros_common::ApplyPeer("notification", "AddNotification",
                                       Request_AddNotification{userId, notificationId, std::move(data)}, reply,
                                       "notification failed to call: %v");
  rpc::Effect effect = co_await std::move(call);
  // Only a call without an error of its own has its RetCode examined, so the reason for a failed
  // call is kept.
  if (!effect && reply.RetCode != 1) effect.error = Error(utils::Sprintf("notification answered RetCode %d", reply.RetCode));
  co_return effect;
}

}  // namespace hp::notification::proto
