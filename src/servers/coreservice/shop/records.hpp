/*
 * Holds one shop product as a plain value whose members default to zero or empty. The member list
 * is repeated in a tuple that ties each name to its member, so code that walks records can handle
 * a product without knowing its layout.
 */
#pragma once
// A shop product as the core service describes it.
#include <cstdint>
#include <string>
#include <tuple>

#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/record.hpp"

namespace hp::coreservice::shop {

using item_inventory::proto::ItemPack;

struct Shop_Item {
  std::string ProductId;
  std::string ProductName;
  double Price = 0;
  double ShowPrice = 0;
  int64_t PayType = 0;
  int64_t ShopType = 0;
  int64_t IsHot = 0;
  int64_t Bonus = 0;
  List<ItemPack> Extra;
  int64_t Status = 0;
  int64_t Sort = 0;
  int64_t AnimationType = 0;
  int64_t UserType = 0;
  int64_t IsBottom = 0;
  std::string ProductDesc;

  // A new member needs a line here too: left out, it still counts in operator== but stays
  // invisible to whatever walks this tuple.
  static constexpr auto Fields() {
    return std::tuple{
        Field("ProductId", &Shop_Item::ProductId),
        Field("ProductName", &Shop_Item::ProductName),
        Field("Price", &Shop_Item::Price),
        Field("ShowPrice", &Shop_Item::ShowPrice),
        Field("PayType", &Shop_Item::PayType),
        Field("ShopType", &Shop_Item::ShopType),
        Field("IsHot", &Shop_Item::IsHot),
        Field("Bonus", &Shop_Item::Bonus),
        Field("Extra", &Shop_Item::Extra),
        Field("Status", &Shop_Item::Status),
        Field("Sort", &Shop_Item::Sort),
        Field("AnimationType", &Shop_Item::AnimationType),
        Field("UserType", &Shop_Item::UserType),
        Field("IsBottom", &Shop_Item::IsBottom),
        Field("ProductDesc", &Shop_Item::ProductDesc),
    };
  }
  // Compares member by member, so prices must match exactly as doubles.
  bool operator==(const Shop_Item&) const = default;
};

}  // namespace hp::coreservice::shop
