// The activity's configuration text, as the configuration store or the
// fallback file gives it.
//
// Properties: an accepted text has stages with distinct, non-empty product
// ids, positive task ids and rewards, and something granted per stage; its
// stages written back as JSON are accepted as the same ones; and holding
// them to the task lists they taught changes nothing.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/activity_config.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hp;
  using namespace hp::highly_profitable;
  Result<List<proto::HighlyProfitable>> parsed = ParseActivityConfig({reinterpret_cast<const char*>(data), size});
  if (!parsed.ok()) return 0;
  List<proto::HighlyProfitable> stages = parsed.value();
  FUZZ_CHECK(!stages.empty());
  std::set<std::string> products;
  for (const proto::HighlyProfitable& stage : stages) {
    FUZZ_CHECK(!stage.ProductId.empty() && products.insert(stage.ProductId).second);
    for (int64_t task : stage.Tasks) FUZZ_CHECK(task > 0);
    for (const auto* rewards : {&stage.PaidRewards, &stage.SuccessRewards}) {
      for (const auto& item : *rewards) FUZZ_CHECK(item.ItemId > 0 && item.Count > 0 && item.Day >= 0);
    }
    FUZZ_CHECK(!stage.PaidRewards.empty() || !stage.SuccessRewards.empty());
    FUZZ_CHECK(stage.Status == 0 && stage.Price >= 0);
  }

  std::string written;
  FUZZ_CHECK(!utils::WriteJSON(stages, written));
  Result<List<proto::HighlyProfitable>> back = ParseActivityConfig(written);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.value() == stages);

  List<stageTasks> known;
  FUZZ_CHECK(keepTaskLists(stages, known).empty());  // the first text teaches its lists
  FUZZ_CHECK(known.size() == stages.size());
  FUZZ_CHECK(keepTaskLists(stages, known).empty());
  FUZZ_CHECK(back.value() == stages);
  return 0;
}
