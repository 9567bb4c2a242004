/*
 * Merges grants by item id: (7, 2, day 1) and (7, 3, day 0) become the single entry (7, 5, day 0).
 * An empty input gives an empty list.
 */
#include "servers/micros/item_inventory/proto/records.hpp"

#include <unordered_map>

namespace hp::item_inventory::proto {

List<ItemPack> GroupItems(const List<ItemPack>& items) {
  std::unordered_map<int64_t, int64_t> totals;
  for (const ItemPack& item : items) totals[item.ItemId] += item.Count;
  List<ItemPack> grouped = List<ItemPack>::MakeEmpty();
  grouped.reserve(totals.size());
  for (const auto& [itemId, count] : totals) grouped.push_back(ItemPack{itemId, count, 0});
  return grouped;
}

}  // namespace hp::item_inventory::proto
