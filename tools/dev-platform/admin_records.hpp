#pragma once
// Records of the administrative methods that the simulated peers offer
// besides the platform's own: what hpctl uses to play the rest of the
// platform (finishing a user's tasks) and to look inside it (the grants).
#include <cstdint>
#include <string>
#include <tuple>

#include "utils/record.hpp"

namespace hp::devplatform {

// "task" method "FinishUserTasks": marks the user's created tasks finished,
// the listed ones or, with no list, all of them.
struct Request_FinishUserTasks {
  int64_t UserId = 0;
  List<int64_t> Tasks;

  static constexpr auto Fields() {
    return std::tuple{Field("UserId", &Request_FinishUserTasks::UserId),
                      Field("Tasks", &Request_FinishUserTasks::Tasks)};
  }
  bool operator==(const Request_FinishUserTasks&) const = default;
};

struct Response_FinishUserTasks {
  List<int64_t> Finished;  // the task ids that were finished by this call

  static constexpr auto Fields() { return std::tuple{Field("Finished", &Response_FinishUserTasks::Finished)}; }
  bool operator==(const Response_FinishUserTasks&) const = default;
};

// One item grant the simulated inventory received.
struct Grant {
  int64_t ItemId = 0;
  int64_t Count = 0;
  int64_t Day = 0;
  int64_t LogType = 0;
  std::string Desc;
  std::string Time;  // when it was received, local time

  static constexpr auto Fields() {
    return std::tuple{
        Field("ItemId", &Grant::ItemId),   Field("Count", &Grant::Count), Field("Day", &Grant::Day),
        Field("LogType", &Grant::LogType), Field("Desc", &Grant::Desc),   Field("Time", &Grant::Time),
    };
  }
  bool operator==(const Grant&) const = default;
};

// "item_inventory" method "GetUserItems": every grant to the user, oldest first.
struct Request_GetUserItems {
  int64_t UserId = 0;

  static constexpr auto Fields() { return std::tuple{Field("UserId", &Request_GetUserItems::UserId)}; }
  bool operator==(const Request_GetUserItems&) const = default;
};

struct Response_GetUserItems {
  List<Grant> Grants;

  static constexpr auto Fields() { return std::tuple{Field("Grants", &Response_GetUserItems::Grants)}; }
  bool operator==(const Response_GetUserItems&) const = default;
};

// "devcontrol" method "SetFault": switches a fault of one simulated peer, for
// fault-injection tests (faults.hpp). A peer has one fault at a time; a new
// one replaces it.
struct Request_SetFault {
  std::string Peer;    // a peer's service name: "dbengine", "task", ...
  std::string Fault;   // "none", "fail", "fail-writes" (dbengine only), "delay" or "hang"
  int64_t Millis = 0;  // "delay" (and optionally "fail", "fail-writes"): how long each call waits before it runs
  int64_t UserId = 0;  // only calls whose request carries this UserId; 0: every call
  std::string Method{};  // only calls of this method; empty: every method

  static constexpr auto Fields() {
    return std::tuple{Field("Peer", &Request_SetFault::Peer), Field("Fault", &Request_SetFault::Fault),
                      Field("Millis", &Request_SetFault::Millis), Field("UserId", &Request_SetFault::UserId),
                      Field("Method", &Request_SetFault::Method)};
  }
  bool operator==(const Request_SetFault&) const = default;
};

struct Response_SetFault {
  std::string Previous;  // the fault it replaced, "none" when there was none

  static constexpr auto Fields() { return std::tuple{Field("Previous", &Response_SetFault::Previous)}; }
  bool operator==(const Response_SetFault&) const = default;
};

}  // namespace hp::devplatform
