/*
 * Checks that GroupItems merges rows by item, whatever order it returns them in, and that an
 * ItemPack comes back unchanged from JSON that leaves out its zero fields.
 */
#include "servers/micros/item_inventory/proto/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "utils/json.hpp"

namespace hp::item_inventory::proto {
namespace {

// Sorts a copy by ItemId alone. Rows with equal ids would have no fixed order, but a grouped list
// holds each id once.
List<ItemPack> sortedByItem(List<ItemPack> items) {
  std::vector<ItemPack> v = items.vector();
  std::sort(v.begin(), v.end(), [](const ItemPack& a, const ItemPack& b) { return a.ItemId < b.ItemId; });
  return List<ItemPack>(v);
}

TEST(GroupItems, MergesCountsByItemAndClearsDays) {
  const List<ItemPack> input = {ItemPack{1, 5, 7}, ItemPack{2, 1, 0}, ItemPack{1, 3, 0}};
  const List<ItemPack> copy = input;
  // Item 1 has counts 5 and 3, which give 8, and its Day 7 becomes 0.
  EXPECT_EQ(sortedByItem(GroupItems(input)), (List<ItemPack>{ItemPack{1, 8, 0}, ItemPack{2, 1, 0}}));
  EXPECT_EQ(input, copy);
}

TEST(GroupItems, KeepsZeroItemsAndZeroTotals) {
  // 4 and -4 add up to 0, and the row for item 3 must still be there; item 0 is treated as an
  // ordinary id.
  const List<ItemPack> input = {ItemPack{0, 2, 0}, ItemPack{3, 4, 1}, ItemPack{3, -4, 1}};
  EXPECT_EQ(sortedByItem(GroupItems(input)), (List<ItemPack>{ItemPack{0, 2, 0}, ItemPack{3, 0, 0}}));
}

TEST(GroupItems, EmptyInputGivesEmptyList) {
  EXPECT_TRUE(GroupItems(List<ItemPack>{}).empty());
  EXPECT_TRUE(GroupItems(List<ItemPack>::MakeEmpty()).empty());
}

TEST(ItemPack, JSONLeavesOutZeroFields) {
  const std::pair<ItemPack, std::string> cases[] = {
      {ItemPack{1001, 5, 0}, R"({"ItemId":1001,"Count":5})"},
      {ItemPack{1001, 5, 3}, R"({"ItemId":1001,"Count":5,"Day":3})"},
      {ItemPack{0, 0, 0}, "{}"},
      {ItemPack{0, -1, 0}, R"({"Count":-1})"},
  };
  for (const auto& [pack, json] : cases) {
    std::string out;
    ASSERT_FALSE(utils::WriteJSON(pack, out));
    EXPECT_EQ(out, json);
    // Keys left out must read back as 0, down to {} for an all-zero pack.
    ItemPack back;
    ASSERT_FALSE(utils::ReadJSON(json, back));
    EXPECT_EQ(back, pack);
  }
}

}  // namespace
}  // namespace hp::item_inventory::proto
