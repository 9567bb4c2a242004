#pragma once
// The configured stages as users' views show them. A view behaves as if each
// user had private copies of the stages, but the records are shared: a user
// differs from the configuration only in its Schedule and the status of its
// current stage, so one record per stage and status serves every user.
#include <memory>
#include <mutex>
#include <vector>

#include "servers/micros/highly_profitable/proto/records.hpp"

namespace hp::highly_profitable {

using proto::ItemPack;

// One stage with the TotalRewards computed at load, at each status a view
// can give it. The records are never changed once built.
struct stageViews {
  std::shared_ptr<proto::HighlyProfitable> configured;  // the configured Status
  std::shared_ptr<proto::HighlyProfitable> active;
  std::shared_ptr<proto::HighlyProfitable> complete;
  std::shared_ptr<proto::HighlyProfitable> ended;

  const proto::HighlyProfitable& stage() const { return *configured; }
  // The record showing `status`: the configured one, or the one with
  // ClaimStatus_Active, ClaimStatus_Complete or ClaimStatus_End.
  const std::shared_ptr<proto::HighlyProfitable>& withStatus(int64_t status) const;
};

// All stages of one configuration with one set of computed totals.
using stageSet = std::vector<stageViews>;

// One applied configuration: its priced stages, never changed once built,
// and the stage sets made from it.
class stageConfig {
 public:
  explicit stageConfig(List<proto::HighlyProfitable> stages) : stages_(std::move(stages)) {}

  const List<proto::HighlyProfitable>& stages() const { return stages_; }

  // The stage set whose stage k carries `totals[k]` (one list per stage, in
  // any order). Users whose totals came out the same share one set.
  std::shared_ptr<const stageSet> share(std::vector<List<ItemPack>> totals) const;

 private:
  const List<proto::HighlyProfitable> stages_;
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const stageSet>> sets_;  // guarded by mu_; normally one
};

}  // namespace hp::highly_profitable
