#pragma once
// Calls to the item inventory.
#include <cstdint>
#include <string>

#include "rpc/task.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"

namespace hp::item_inventory::proto {

// Grants `items` to the user; false also when the call failed.
rpc::Task<bool> AddItems(int64_t userId, List<ItemPack> items, std::string desc, int64_t logType);

}  // namespace hp::item_inventory::proto
