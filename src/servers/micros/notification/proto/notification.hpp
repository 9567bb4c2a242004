#pragma once
// Calls to the notification service.
#include <cstdint>
#include <string>

#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::notification::proto {

// The activity-change notification kind.
constexpr int64_t Notification_HighlyProfitableChage = 46;

// Success exactly when the service answered RetCode 1; otherwise why not.
rpc::Task<Error> AddNotification(int64_t userId, int64_t notificationId, std::string data);

}  // namespace hp::notification::proto
