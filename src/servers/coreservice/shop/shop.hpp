#pragma once
// Product queries to the core shop service.
#include <cstdint>
#include <string>

#include "rpc/task.hpp"
#include "servers/coreservice/client/client.hpp"

namespace hp::coreservice::shop {

// RetCode 1 means found, and Data then holds the product as a JSON Shop_Item.
rpc::Task<client::Answer> GetProduct(int64_t userId, int64_t shopType, std::string productId);

}  // namespace hp::coreservice::shop
