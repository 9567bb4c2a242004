#pragma once
// Records of the staged purchase activity and of its RPC operations.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/record.hpp"

namespace hp::highly_profitable::proto {

using item_inventory::proto::ItemPack;

// Stage status codes, the values of HighlyProfitable.Status and UserStageInfo.Status.
constexpr int64_t ClaimStatus_NotActive = 0;  // product not bought
constexpr int64_t ClaimStatus_Active = 1;     // activated, tasks not yet all finished
constexpr int64_t ClaimStatus_Complete = 2;   // tasks finished, award claimable
constexpr int64_t ClaimStatus_End = 3;        // award claimed

// One stage of the activity.
struct HighlyProfitable {
  std::string ProductId;
  double Price = 0;    // replaced by the shop's price when the shop knows the product
  int64_t Status = 0;  // a ClaimStatus
  List<int64_t> Tasks;  // task ids created on activation
  List<ItemPack> PaidRewards;
  List<ItemPack> SuccessRewards;
  List<ItemPack> TotalRewards;  // task, paid and success rewards merged by item

  static constexpr auto Fields() {
    return std::tuple{
        Field("ProductId", &HighlyProfitable::ProductId),
        Field("Price", &HighlyProfitable::Price, Omit::Empty),
        Field("Status", &HighlyProfitable::Status, Omit::Empty),
        Field("Tasks", &HighlyProfitable::Tasks),
        Field("PaidRewards", &HighlyProfitable::PaidRewards),
        Field("SuccessRewards", &HighlyProfitable::SuccessRewards),
        Field("TotalRewards", &HighlyProfitable::TotalRewards, Omit::Empty),
    };
  }
  bool operator==(const HighlyProfitable&) const = default;
};

// One user's view of the whole activity. The stages are the user's own
// copies, shared with the user's stage state, so status changes show at once.
struct UserStageTask {
  int64_t Schedule = 0;  // 1-based position of the current stage in Tasks
  List<std::shared_ptr<HighlyProfitable>> Tasks;

  static constexpr auto Fields() {
    return std::tuple{
        Field("Schedule", &UserStageTask::Schedule),
        Field("Tasks", &UserStageTask::Tasks),
    };
  }
  bool operator==(const UserStageTask&) const = default;
};

// A user's stored progress.
struct UserStageInfo {
  int64_t Schedule = 0;  // 0: no stored progress
  int64_t Status = 0;    // a ClaimStatus

  static constexpr auto Fields() {
    return std::tuple{
        Field("Schedule", &UserStageInfo::Schedule),
        Field("Status", &UserStageInfo::Status),
    };
  }
  bool operator==(const UserStageInfo&) const = default;
};

// The argument of every operation of the service.
struct Request {
  std::string Name;  // read only by SayHello
  int64_t UserId = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field("Name", &Request::Name),
        Field("UserId", &Request::UserId),
    };
  }
  bool operator==(const Request&) const = default;
};

// The reply of every operation of the service.
struct Response {
  bool Success = false;
  std::string Data;
  hp::List<ItemPack> Items;  // qualified: the member List below hides the template
  UserStageTask List;

  static constexpr auto Fields() {
    return std::tuple{
        Field("Success", &Response::Success),
        Field("Data", &Response::Data),
        Field("Items", &Response::Items),
        Field("List", &Response::List),
    };
  }
  bool operator==(const Response&) const = default;
};

// The MessagePack writer of a reply that carries only Success and Data, such
// as SayHello's: everything around Data is the same bytes for every such
// reply, encoded once. False for any other reply or code, which the record
// encoder then writes (the same bytes).
bool EncodeFast(uint8_t code, const Response& reply, std::string& out);

}  // namespace hp::highly_profitable::proto
