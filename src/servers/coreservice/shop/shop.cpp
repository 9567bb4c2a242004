/*
 * Turns a product query into a JSON request and hands it to the core service client under the name
 * GetProduct.
 */
#include "servers/coreservice/shop/shop.hpp"

#include "servers/coreservice/client/client.hpp"
#include "utils/json.hpp"

namespace hp::coreservice::shop {

rpc::Task<client::Answer> GetProduct(int64_t userId, int64_t shopType, std::string productId) {
  client::Shop_req request;
  request.UserId = userId;
  request.ShopType = shopType;
  request.ProductID = std::move(productId);
  std::string body;
  utils::WriteJSON(request, body);  // cannot fail: Price is 0
  auto call = client::DoRequest("GetProduct", std::move(body));
  // RetCode goes back unexamined, so callers must check it before reading Data.
  co_return co_await std::move(call);
}

}  // namespace hp::coreservice::shop
