#pragma once
// Calls to the notification service.
#include <cstdint>
#include <string>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::notification::proto {

// The activity-change notification kind.
constexpr int64_t Notification_HighlyProfitableChage = 46;

// Sends the notification, as a call with effects: it waits past the call
// limit for the answer. Success exactly when the service answered RetCode 1.
rpc::Task<rpc::Effect> AddNotification(int64_t userId, int64_t notificationId, std::string data);

}  // namespace hp::notification::proto
