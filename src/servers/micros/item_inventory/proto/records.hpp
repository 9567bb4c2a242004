#pragma once
// Records of the item inventory service, and the merge of item grants.
#include <cstdint>
#include <string>
#include <tuple>

#include "utils/record.hpp"

namespace hp::item_inventory::proto {

// One item grant.
struct ItemPack {
  int64_t ItemId = 0;
  int64_t Count = 0;
  int64_t Day = 0;  // days carried with the grant, passed on unchanged

  static constexpr auto Fields() {
    return std::tuple{
        Field("ItemId", &ItemPack::ItemId, Omit::Empty),
        Field("Count", &ItemPack::Count, Omit::Empty),
        Field("Day", &ItemPack::Day, Omit::Empty),
    };
  }
  bool operator==(const ItemPack&) const = default;
};

struct Request_AddItems {
  int64_t UserId = 0;
  List<ItemPack> Items;
  int64_t LogType = 0;  // from the platform's numbering of log types
  std::string Desc;
  int64_t ExpireTime = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field("UserId", &Request_AddItems::UserId),
        Field("Items", &Request_AddItems::Items),
        Field("LogType", &Request_AddItems::LogType),
        Field("Desc", &Request_AddItems::Desc),
        Field("ExpireTime", &Request_AddItems::ExpireTime),
    };
  }
  bool operator==(const Request_AddItems&) const = default;
};

struct Response_AddItems {
  bool Success = false;

  static constexpr auto Fields() { return std::tuple{Field("Success", &Response_AddItems::Success)}; }
  bool operator==(const Response_AddItems&) const = default;
};

// One entry per distinct ItemId with the summed Count and Day 0, in no fixed
// order. The input is left as it is.
List<ItemPack> GroupItems(const List<ItemPack>& items);

}  // namespace hp::item_inventory::proto
