/*
 * Sends a grant of items to the item_inventory service and folds its two kinds of failure, a call
 * that did not get through and an answer of Success false, into the one effect it returns.
 */
#include "servers/micros/item_inventory/proto/item_inventory.hpp"

#include "servers/micros/common/clientpool.hpp"

namespace hp::item_inventory::proto {

rpc::Task<rpc::Effect> AddItems(int64_t userId, List<ItemPack> items, std::string desc, int64_t logType) {
  Request_AddItems request;
  request.UserId = userId;
  request.Items = std::move(items);
  request.LogType = logType;
  request.Desc = std::move(desc);
  Response_AddItems reply;
  auto call = micros_common::ApplyPeer("item_inventory", "AddItems", std::move(request), reply,
                                       "item_invenroty failed to call: %v");
  rpc::Effect effect = co_await std::move(call);
  // The call's own error is tested first: reply may then still hold its default Success of false,
  // which must not replace that error.
  if (!effect && !reply.Success) effect.error = Error("item_inventory answered Success false");
  co_return effect;
}

}  // namespace hp::item_inventory::proto
