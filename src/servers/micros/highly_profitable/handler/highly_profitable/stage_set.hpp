#pragma once
// The configured stages as users' views show them. A view behaves as if each
// user had private copies of the stages, but the records are shared: a user
// differs from the configuration only in its Schedule and the status of its
// current stage, so one record per stage and status serves every user.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "servers/micros/highly_profitable/proto/records.hpp"

namespace hp::highly_profitable {

using proto::ItemPack;

// A record's bytes in each body encoding that carries records, so that
// replies copy them instead of encoding the record again.
struct encodedRecord {
  std::string msgPack, json, jsonNoEscape;

  explicit encodedRecord(const proto::HighlyProfitable& record);
  // The bytes in body encoding `code`; nullptr for a code without records.
  const std::string* in(uint8_t code) const;
};

// One stage with the TotalRewards computed at load, at each status a view
// can give it, each also encoded. Never changed once built.
struct stageViews {
  std::shared_ptr<proto::HighlyProfitable> configured;  // the configured Status
  std::shared_ptr<proto::HighlyProfitable> active;
  std::shared_ptr<proto::HighlyProfitable> complete;
  std::shared_ptr<proto::HighlyProfitable> ended;
  // The four records above encoded, in that order.
  std::array<encodedRecord, 4> encoded{encodedRecord(*configured), encodedRecord(*active),
                                       encodedRecord(*complete), encodedRecord(*ended)};

  const proto::HighlyProfitable& stage() const { return *configured; }
  // The record showing `status`: the configured one, or the one with
  // ClaimStatus_Active, ClaimStatus_Complete or ClaimStatus_End.
  const std::shared_ptr<proto::HighlyProfitable>& withStatus(int64_t status) const;
  // The bytes of withStatus(status).
  const encodedRecord& encodedWithStatus(int64_t status) const { return encoded[variant(status)]; }

 private:
  // Which record shows `status`: 0 configured, 1 active, 2 complete, 3 ended.
  size_t variant(int64_t status) const;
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
