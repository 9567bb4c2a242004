/*
 * Declares what is sent to the notification service and what it answers, each record pairing its
 * field names with its members in Fields() and comparing member by member.
 */
#pragma once
// Records of the notification service.
#include <cstdint>
#include <string>
#include <tuple>

#include "utils/record.hpp"

namespace hp::notification::proto {

struct Request_AddNotification {
  int64_t UserId = 0;
  int64_t NotificationId = 0;  // from the platform's numbering of notification kinds
  std::string Data;            // the payload

  static constexpr auto Fields() {
    return std::tuple{
        Field("UserId", &Request_AddNotification::UserId),
        Field("NotificationId", &Request_AddNotification::NotificationId),
        Field("Data", &Request_AddNotification::Data),
    };
  }
  bool operator==(const Request_AddNotification&) const = default;
};

struct Response {
  std::string Data;
  // Starts at 0, so a reply that was never filled in does not pass for a success.
  int64_t RetCode = 0;  // 1: success

  static constexpr auto Fields() {
    return std::tuple{
        Field("Data", &Response::Data),
        Field("RetCode", &Response::RetCode),
    };
  }
  bool operator==(const Response&) const = default;
};

}  // namespace hp::notification::proto
