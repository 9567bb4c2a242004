#pragma once
// Calls to the item inventory.
#include <cstdint>
#include <string>

#include "rpc/task.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::item_inventory::proto {

// Grants `items` to the user; the error says why a grant did not happen (or
// may not have: a call that timed out may have landed).
rpc::Task<Error> AddItems(int64_t userId, List<ItemPack> items, std::string desc, int64_t logType);

}  // namespace hp::item_inventory::proto
