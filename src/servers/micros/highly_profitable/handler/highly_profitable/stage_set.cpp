#include "servers/micros/highly_profitable/handler/highly_profitable/stage_set.hpp"

#include <algorithm>

namespace hp::highly_profitable {

const std::shared_ptr<proto::HighlyProfitable>& stageViews::withStatus(int64_t status) const {
  if (status == configured->Status) return configured;
  switch (status) {
    case proto::ClaimStatus_Active:
      return active;
    case proto::ClaimStatus_Complete:
      return complete;
    case proto::ClaimStatus_End:
      return ended;
    default:
      return configured;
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

  std::lock_guard lock(mu_);
  std::erase_if(sets_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : sets_) {
    if (auto set = weak.lock(); set && sameTotals(*set, totals)) return set;
  }
  auto set = std::make_shared<stageSet>();
  set->reserve(stages_.size());
  for (size_t k = 0; k < stages_.size(); ++k) {
    proto::HighlyProfitable stage = stages_[k];
    stage.TotalRewards = std::move(totals[k]);
    set->push_back({withStatus(stage, stage.Status), withStatus(stage, proto::ClaimStatus_Active),
                    withStatus(stage, proto::ClaimStatus_Complete), withStatus(stage, proto::ClaimStatus_End)});
  }
  sets_.push_back(set);
  return set;
}

}  // namespace hp::highly_profitable
