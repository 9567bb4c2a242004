#include "servers/micros/highly_profitable/handler/highly_profitable/user_stage.hpp"

#include <algorithm>
#include <chrono>

#include "log/logger.hpp"
#include "servers/common/log_types.hpp"
#include "servers/common/time.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"
#include "servers/micros/item_inventory/proto/item_inventory.hpp"
#include "servers/micros/notification/proto/notification.hpp"
#include "servers/micros/task/proto/task.hpp"
#include "utils/json.hpp"

namespace hp::highly_profitable {

namespace {

constexpr const char* kAwardDesc = "highly profitable award";
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{30000};

using item_inventory::proto::GroupItems;

void append(List<ItemPack>& to, const List<ItemPack>& items) {
  for (const ItemPack& item : items) to.push_back(item);
}

rpc::Task<bool> grant(int64_t userId, const List<ItemPack>& items) {
  return item_inventory::proto::AddItems(userId, items, kAwardDesc, common::LOGTYPE_HIGHLY_PROFITABLE_AWARD);
}

rpc::Task<bool> announce(int64_t userId, std::string view) {
  return notification::proto::AddNotification(userId, notification::proto::Notification_HighlyProfitableChage,
                                              std::move(view));
}

}  // namespace

rpc::Task<bool> userStage::loadData(std::shared_ptr<const stageConfig> config, backgroundWork& bg) {
  Result<proto::UserStageInfo> read = co_await transHighlyProfitableGetUserStageInfo(userId);
  if (!read.ok()) co_return false;  // unknown is not "no progress": nothing is written
  const proto::UserStageInfo stored = read.value();
  Schedule = stored.Schedule;
  if (Schedule == 0) {
    saveRecord(bg, 1, proto::ClaimStatus_NotActive);
    Schedule = 1;
  }

  const List<proto::HighlyProfitable>* configured = &config->stages();
  std::vector<List<ItemPack>> totals;
  totals.reserve(configured->size());
  for (size_t k = 0; k < configured->size(); ++k) {
    const proto::HighlyProfitable* stage = &(*configured)[k];
    // Calls with temporaries among their arguments are made before co_await:
    // g++ 12 miscompiles them inside the co_await expression.
    auto rewards = task::proto::GetTasksRewards(stage->Tasks);
    List<ItemPack> items = co_await std::move(rewards);
    append(items, GroupItems(stage->PaidRewards));
    append(items, GroupItems(stage->SuccessRewards));
    totals.push_back(GroupItems(items));
  }
  stages = config->share(std::move(totals));

  // A stored activation or completion belongs to the stored stage; stages
  // before it were claimed. Any other stored status leaves the stage as
  // configured.
  if (const stageViews* current = getCurrentStageTask()) {
    const bool keepsStatus = stored.Schedule > 0 && (stored.Status == proto::ClaimStatus_Active ||
                                                     stored.Status == proto::ClaimStatus_Complete);
    currentStatus = keepsStatus ? stored.Status : current->stage().Status;
  }
  co_return true;
}

proto::UserStageTask userStage::view() const {
  proto::UserStageTask view;
  view.Schedule = Schedule;
  view.Tasks.reserve(stages->size());
  for (size_t k = 0; k < stages->size(); ++k) {
    const stageViews& stage = (*stages)[k];
    const int64_t position = static_cast<int64_t>(k) + 1;
    if (position < Schedule) {
      view.Tasks.push_back(stage.ended);
    } else if (position == Schedule) {
      view.Tasks.push_back(stage.withStatus(currentStatus));
    } else {
      view.Tasks.push_back(stage.configured);
    }
  }
  return view;
}

const stageViews* userStage::getCurrentStageTask() const {
  if (Schedule < 1 || Schedule > static_cast<int64_t>(stages->size())) return nullptr;
  return &(*stages)[Schedule - 1];
}

std::string userStage::snapshot() const {
  std::string text;
  utils::WriteJSON(view(), text);  // cannot fail: prices come from JSON and the shop's JSON
  return text;
}

rpc::Task<void> userStage::createUserTasks(const List<int64_t>& tasks) {
  if (tasks.empty()) co_return;
  auto create = task::proto::CreateUserTasks(userId, tasks);
  if (!co_await std::move(create)) {
    log::Debug("highly_profitable.userStage.loadData userId[%d] create task fail. taskIds[%v]", userId, tasks);
  }
}

rpc::Task<bool> userStage::activationHighlyProfitableNotification(backgroundWork& bg) {
  const stageViews* current = getCurrentStageTask();
  if (!current) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] task not exist!", userId);
    co_return false;
  }
  if (currentStatus > proto::ClaimStatus_NotActive) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] It's already activated!", userId);
    co_return false;
  }
  currentStatus = proto::ClaimStatus_Active;
  std::string view = snapshot();
  const proto::HighlyProfitable* stage = &current->stage();
  log::Debug("highly_profitable.userStage.activationNotification send award UserId[%d] Items%v", userId,
             stage->PaidRewards);
  co_await createUserTasks(stage->Tasks);
  saveRecord(bg, Schedule, proto::ClaimStatus_Active);
  bg.spawn(grant(userId, stage->PaidRewards));
  bg.spawn(announce(userId, std::move(view)));
  co_return true;
}

rpc::Task<void> userStage::onUserFinishedRelativeTask(backgroundWork& bg) {
  const stageViews* current = getCurrentStageTask();
  if (!current) {
    log::Debug("highly_profitable.userStage.onUserFinishedRelativeTask userId[%d] task not exist!", userId);
    co_return;
  }
  if (currentStatus != proto::ClaimStatus_Active) co_return;
  auto finished = task::proto::IsTasksFinished(userId, current->stage().Tasks);
  if (!co_await std::move(finished)) co_return;
  currentStatus = proto::ClaimStatus_Complete;
  saveRecord(bg, Schedule, proto::ClaimStatus_Complete);
  bg.spawn(announce(userId, snapshot()));
}

rpc::Task<ClaimResult> userStage::claimHighlyProfitableAward(backgroundWork& bg) {
  const stageViews* current = getCurrentStageTask();
  if (!current) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] task not exist!", userId);
    co_return ClaimResult{};
  }
  if (currentStatus != proto::ClaimStatus_Complete) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] not complete!", userId);
    co_return ClaimResult{};
  }
  const proto::HighlyProfitable* stage = &current->stage();
  auto claim = task::proto::ClaimTaskRewards(userId, stage->Tasks);
  List<ItemPack> items = co_await std::move(claim);
  ++Schedule;  // the claimed stage now shows as ended
  const stageViews* next = getCurrentStageTask();
  currentStatus = next ? next->stage().Status : proto::ClaimStatus_NotActive;
  saveRecord(bg, Schedule, proto::ClaimStatus_End);
  bg.spawn(grant(userId, stage->SuccessRewards));
  if (!items.empty()) {
    log::Debug("userStage.claimHighlyProfitableAward userId[%d] auto claim task items %v", userId, items);
  }
  append(items, stage->SuccessRewards);
  co_return ClaimResult{true, GroupItems(items)};
}

void userStage::updateTimeStamp() {
  const int64_t expires = common::GetTimeStamp() + idle_seconds;
  // Written only when it changes, so a busy user's calls share the cache line.
  if (timeStamp.load(std::memory_order_relaxed) != expires) timeStamp.store(expires, std::memory_order_relaxed);
}

bool userStage::writing() {
  std::lock_guard lock(writeMu);
  return writerRunning;
}

void userStage::saveRecord(backgroundWork& bg, int64_t schedule, int64_t status) {
  {
    std::lock_guard lock(writeMu);
    unwritten = proto::UserStageInfo{schedule, status};
    if (std::exchange(writerRunning, true)) return;  // the running writer picks it up
  }
  bg.started();
  rpc::Detach(writeRecords(shared_from_this(), bg.shared_from_this()));
}

rpc::Task<void> userStage::writeRecords(std::shared_ptr<userStage> self, std::shared_ptr<backgroundWork> bg) {
  std::chrono::milliseconds delay = kFirstRetry;
  for (;;) {
    proto::UserStageInfo next;
    {
      std::lock_guard lock(self->writeMu);
      if (!self->unwritten) {
        self->writerRunning = false;
        break;
      }
      next = *std::exchange(self->unwritten, std::nullopt);
    }
    Error err = co_await transHighlyProfitableSaveStageRecord(self->userId, next.Schedule, next.Status);
    if (!err) {
      delay = kFirstRetry;
      continue;
    }
    log::Release("highly_profitable.userStage.saveRecord userId[%d] schedule[%d] status[%d] failed, retry in %dms: %v",
                 self->userId, next.Schedule, next.Status, delay.count(), err);
    co_await bg->sleep(delay);
    delay = std::min(delay * 2, kLongestRetry);
    // Records hold absolute state: a newer one queued meanwhile replaces this one.
    std::lock_guard lock(self->writeMu);
    if (!self->unwritten) self->unwritten = next;
  }
  bg->finished();
}

}  // namespace hp::highly_profitable
