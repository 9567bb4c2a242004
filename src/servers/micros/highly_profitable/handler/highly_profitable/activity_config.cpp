/*
 * Turns the activity's JSON text into checked stages and holds them to the task lists seen before.
 * ParseActivityConfig changes nothing outside itself and stops at the first problem, naming the
 * stage it found it in. keepTaskLists takes a list that has passed those checks and edits both its
 * arguments, so the caller has to carry known from one configuration to the next.
 */
#include "servers/micros/highly_profitable/handler/highly_profitable/activity_config.hpp"

#include <algorithm>
#include <set>

#include "utils/json.hpp"
#include "utils/printf.hpp"

namespace hp::highly_profitable {
namespace {

// An empty text also gives npos, so it counts as blank.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

Error checkRewards(const List<proto::ItemPack>& rewards, const char* which) {
  for (const proto::ItemPack& item : rewards) {
    if (item.ItemId <= 0 || item.Count <= 0 || item.Day < 0) {
      return Error(utils::Sprintf("%s item %d count %d day %d: item id and count must be positive, day not negative",
                                  which, item.ItemId, item.Count, item.Day));
    }
  }
  return {};
}

Error checkStage(const proto::HighlyProfitable& stage) {
  if (blank(stage.ProductId)) return Error("no ProductId");
  std::set<int64_t> tasks;
  for (int64_t task : stage.Tasks) {
    // A task that is not positive is refused before the insert; for 7, 7 the second insert reports
    // false and the stage is refused.
    if (task <= 0 || !tasks.insert(task).second) {
      return Error(utils::Sprintf("task %d: task ids must be positive and distinct", task));
    }
  }
  if (Error err = checkRewards(stage.PaidRewards, "PaidRewards")) return err;
  if (Error err = checkRewards(stage.SuccessRewards, "SuccessRewards")) return err;
  // One non-empty list is enough, so a stage may grant on payment only or on success only.
  if (stage.PaidRewards.empty() && stage.SuccessRewards.empty()) return Error("grants nothing");
  if (stage.Price < 0) return Error("negative Price");
  if (stage.Status != 0) return Error("a Status is set: stages start not active");
  return {};
}

}  // namespace

Result<List<proto::HighlyProfitable>> ParseActivityConfig(std::string_view text) {
  List<proto::HighlyProfitable> stages;
  if (Error err = utils::ReadJSON(text, stages)) return Error(utils::Sprintf("not a list of stages: %v", err));
  if (stages.empty()) return Error("no stages");
  std::set<std::string> products;
  for (size_t k = 0; k < stages.size(); ++k) {
    const proto::HighlyProfitable& stage = stages[k];
    if (Error err = checkStage(stage)) {
      // Positions in the messages count from 1, so the first stage of the array is stage 1.
      return Error(utils::Sprintf("stage %d (%s): %v", k + 1, stage.ProductId, err));
    }
    // Ids are compared exactly, with letter case and surrounding spaces counting as differences.
    if (!products.insert(stage.ProductId).second) {
      return Error(utils::Sprintf("stage %d: ProductId %s is used twice", k + 1, stage.ProductId));
    }
  }
  return stages;
}

std::vector<std::string> keepTaskLists(List<proto::HighlyProfitable>& stages, List<stageTasks>& known) {
  std::vector<std::string> kept;
  for (proto::HighlyProfitable& stage : stages) {
    auto it = std::find_if(known.begin(), known.end(), [&](const stageTasks& k) { return k.ProductId == stage.ProductId; });
    if (it == known.end()) {
      known.push_back({stage.ProductId, stage.Tasks});
    } else if (it->Tasks != stage.Tasks) {
      // The line is put together before the assignment below, while the stage still has the
      // refused tasks to show.
      kept.push_back(utils::Sprintf("stage %s keeps its tasks %v, not %v: players may be in it with those tasks "
                                    "created; a stage with other tasks needs a new ProductId",
                                    stage.ProductId, it->Tasks, stage.Tasks));
      // Only the tasks go back: with 1, 2 known and 1, 3 configured the stage runs with 1, 2, but
      // its new rewards and price stay.
      stage.Tasks = it->Tasks;
    }
  }
  return kept;
}

}  // namespace hp::highly_profitable
