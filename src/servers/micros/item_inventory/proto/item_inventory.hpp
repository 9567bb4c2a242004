#pragma once
// Calls to the item inventory.
#include <cstdint>
#include <string>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::item_inventory::proto {

// Grants `items` to the user, as a call with effects: it waits past the call
// limit for the answer. An answer of Success false is an error: not granted.
rpc::Task<rpc::Effect> AddItems(int64_t userId, List<ItemPack> items, std::string desc, int64_t logType);

}  // namespace hp::item_inventory::proto
