/*
 * Holds the one request and the one response record that the task service's methods share, so
 * which members matter depends on the method called.
 */
#pragma once
// Records of the task service.
#include <cstdint>
#include <string>
#include <tuple>

#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/record.hpp"

namespace hp::task::proto {

using item_inventory::proto::ItemPack;

// The calls in task.cpp set UserId and Tasks and leave the other members at their defaults.
struct Request {
  std::string Name;
  int64_t UserId = 0;
  int64_t Count = 0;
  int64_t Scene = 0;
  bool IsRefresh = false;
  List<int64_t> Tasks;  // task ids

  static constexpr auto Fields() {
    return std::tuple{
        Field("Name", &Request::Name),
        Field("UserId", &Request::UserId),
        Field("Count", &Request::Count),
        Field("Scene", &Request::Scene),
        Field("IsRefresh", &Request::IsRefresh),
        Field("Tasks", &Request::Tasks),
    };
  }
  bool operator==(const Request&) const = default;
};

struct Response {
  std::string Data;
  // For CreateUserTasks false is a refusal; for IsTasksFinished it is an ordinary answer, not
  // finished.
  bool Success = false;
  List<ItemPack> Items;
  int64_t Scene = 0;
  int64_t TaskId = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field("Data", &Response::Data),
        Field("Success", &Response::Success),
        Field("Items", &Response::Items),
        Field("Scene", &Response::Scene),
        Field("TaskId", &Response::TaskId),
    };
  }
  bool operator==(const Response&) const = default;
};

}  // namespace hp::task::proto
