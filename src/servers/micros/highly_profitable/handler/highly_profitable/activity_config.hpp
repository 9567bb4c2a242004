#pragma once
// The activity's configuration text: decoded and checked before any of it is
// used, and held to the task lists players may already be in.
#include <string>
#include <string_view>
#include <vector>

#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::highly_profitable {

// The stages of `text`, or why they cannot be used. Refused: a text that is
// not a JSON array of stages, no stage at all, a stage without a product id
// or with one another stage has, with a task id that is not positive or
// comes twice (a stage without tasks is complete once activated), a reward
// whose item id or count is not positive or whose day is negative, a stage
// that grants nothing (no paid and no success reward), a negative price, or a
// status set in the configuration.
Result<List<proto::HighlyProfitable>> ParseActivityConfig(std::string_view text);

// The task list a product id was first applied with. Tasks are created for a
// player when the stage is activated, so a stage keeps its tasks for as long
// as its product id lives.
struct stageTasks {
  std::string ProductId;
  List<int64_t> Tasks;

  static constexpr auto Fields() {
    return std::tuple{Field("ProductId", &stageTasks::ProductId), Field("Tasks", &stageTasks::Tasks)};
  }
  bool operator==(const stageTasks&) const = default;
};

// Holds `stages` to `known`: a stage whose product id is known with other
// tasks gets the known tasks back, and a line saying so is returned for it;
// product ids not known yet are added to `known` with their tasks.
std::vector<std::string> keepTaskLists(List<proto::HighlyProfitable>& stages, List<stageTasks>& known);

}  // namespace hp::highly_profitable
