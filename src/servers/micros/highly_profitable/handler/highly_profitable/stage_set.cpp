/*
 * Builds the stage records that users' views share, with their encoded bytes, and picks the one
 * showing a given status. share looks for a living set with the same totals and otherwise builds
 * one, copying each stage at four statuses. A view's status then selects a copy or its bytes
 * through the same variant number. The configuration holds its sets weakly, so a set lives only as
 * long as something outside holds it.
 */
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_set.hpp"

#include <algorithm>

#include "rpc/codec.hpp"

namespace hp::highly_profitable {

encodedRecord::encodedRecord(const proto::HighlyProfitable& record) {
  // Cannot fail: prices come from JSON and the shop's JSON, lists are short.
  rpc::Encode(rpc::MsgPack, record, msgPack);
  rpc::Encode(rpc::JSON, record, json);
  rpc::Encode(rpc::JSONNoEscape, record, jsonNoEscape);
}

const std::string* encodedRecord::in(uint8_t code) const {
  switch (code) {
    case rpc::MsgPack:
      return &msgPack;
    case rpc::JSON:
      return &json;
    case rpc::JSONNoEscape:
      return &jsonNoEscape;
    default:
      return nullptr;
  }
}

const std::shared_ptr<proto::HighlyProfitable>& stageViews::withStatus(int64_t status) const {
  switch (variant(status)) {
    case 1:
      return active;
    case 2:
      return complete;
    case 3:
      return ended;
    default:
      return configured;
  }
}

size_t stageViews::variant(int64_t status) const {
  // Checked first, so a stage configured as active yields 0 for active too; a status without its
  // own record also falls back to 0.
  if (status == configured->Status) return 0;
  switch (status) {
    case proto::ClaimStatus_Active:
      return 1;
    case proto::ClaimStatus_Complete:
      return 2;
    case proto::ClaimStatus_End:
      return 3;
    default:
      return 0;
  }
}

namespace {

bool sameTotals(const stageSet& set, const std::vector<List<ItemPack>>& totals) {
  for (size_t k = 0; k < set.size(); ++k)
    if (set[k].stage().TotalRewards != totals[k]) return false;
  return true;
}

std::shared_ptr<proto::HighlyProfitable> withStatus(const proto::HighlyProfitable& stage, int64_t status) {
  auto copy = std::make_shared<proto::HighlyProfitable>(stage);
  copy->Status = status;
  return copy;
}

}  // namespace

std::shared_ptr<const stageSet> stageConfig::share(std::vector<List<ItemPack>> totals) const {
  // Merged totals have no order of their own; sorted, equal totals compare equal.
  for (auto& items : totals)
    std::sort(items.begin(), items.end(), [](const ItemPack& a, const ItemPack& b) { return a.ItemId < b.ItemId; });

  // Held from search to push_back, so two users loading at once with equal totals cannot both miss
  // and build two sets.
  std::lock_guard lock(mu_);
  std::erase_if(sets_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : sets_) {
    // The strong pointer keeps the set alive through the comparison, even if its last user goes
    // meanwhile.
    if (auto set = weak.lock(); set && sameTotals(*set, totals)) return set;
  }
  auto set = std::make_shared<stageSet>();
  set->reserve(stages_.size());
  for (size_t k = 0; k < stages_.size(); ++k) {
    proto::HighlyProfitable stage = stages_[k];
    stage.TotalRewards = std::move(totals[k]);
    set->push_back(stageViews{withStatus(stage, stage.Status), withStatus(stage, proto::ClaimStatus_Active),
                              withStatus(stage, proto::ClaimStatus_Complete), withStatus(stage, proto::ClaimStatus_End)});
  }
  sets_.push_back(set);
  return set;
}

}  // namespace hp::highly_profitable
