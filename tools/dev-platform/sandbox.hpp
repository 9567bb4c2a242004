#pragma once
// The sandbox data the simulated peers answer from: the task rewards of the
// task service (tasks.json) and the shop's products (products.json).
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "servers/coreservice/shop/records.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::devplatform {

// One entry of tasks.json, a JSON array of them.
struct TaskRewards {
  int64_t TaskId = 0;
  List<item_inventory::proto::ItemPack> Rewards;

  static constexpr auto Fields() {
    return std::tuple{Field("TaskId", &TaskRewards::TaskId), Field("Rewards", &TaskRewards::Rewards)};
  }
};

struct Sandbox {
  std::map<int64_t, List<item_inventory::proto::ItemPack>> taskRewards;  // by task id
  std::map<std::string, coreservice::shop::Shop_Item> products;         // by ProductId; products.json is an array
};

// Reads `dir`/tasks.json and `dir`/products.json.
Result<Sandbox> LoadSandbox(const std::string& dir);

}  // namespace hp::devplatform
