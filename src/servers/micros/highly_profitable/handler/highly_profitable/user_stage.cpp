#include "servers/micros/highly_profitable/handler/highly_profitable/user_stage.hpp"

#include <chrono>
#include <utility>

#include "log/logger.hpp"
#include "rpc/codec.hpp"
#include "servers/common/time.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/grant_delivery.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"
#include "servers/micros/task/proto/task.hpp"
#include "utils/json.hpp"
#include "utils/metrics.hpp"

namespace hp::highly_profitable {

namespace {

constexpr uint64_t kCommitted = uint64_t{1} << 63;

using item_inventory::proto::GroupItems;

void append(List<ItemPack>& to, const List<ItemPack>& items) {
  for (const ItemPack& item : items) to.push_back(item);
}

metrics::CounterMetric& completedAfterReply() {
  static auto& counter = metrics::Counter("hp_highly_profitable_completed_after_reply_total",
                                          "Activations and claims that succeeded after their caller was answered.");
  return counter;
}

// Journals a notification that no record decides, then sends it.
rpc::Task<void> announce(std::shared_ptr<grantDelivery> deliveries, journal::newEntry entry) {
  const int64_t userId = entry.userId;
  std::vector<journal::newEntry> entries;
  entries.push_back(std::move(entry));
  auto write = deliveries->record(std::move(entries));
  Result<std::vector<journaledEffect>> effects = co_await std::move(write);
  if (!effects.ok()) {
    log::Error("highly_profitable.userStage.announce userId[%d] notification not sent: the journal: %v",
               userId, effects.error());
    co_return;
  }
  deliveries->release(std::move(effects.value()));
}

}  // namespace

rpc::Task<bool> userStage::loadData(std::shared_ptr<const stageConfig> config, backgroundWork& bg) {
  Result<proto::UserStageInfo> read = co_await transHighlyProfitableGetUserStageInfo(userId);
  if (!read.ok()) co_return false;  // unknown is not "no progress": nothing is written
  const proto::UserStageInfo stored = read.value();
  Schedule = stored.Schedule;
  record_ = stored;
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
  config_ = std::move(config);

  // A stored activation or completion belongs to the stored stage; stages
  // before it were claimed. Any other stored status leaves the stage as
  // configured.
  if (const stageViews* current = getCurrentStageTask()) {
    const bool keepsStatus = stored.Schedule > 0 && (stored.Status == proto::ClaimStatus_Active ||
                                                     stored.Status == proto::ClaimStatus_Complete);
    currentStatus = keepsStatus ? stored.Status : current->stage().Status;
  }
  commit();
  co_return true;
}

int64_t userView::statusAt(size_t k) const {
  const int64_t position = static_cast<int64_t>(k) + 1;
  if (position < schedule) return proto::ClaimStatus_End;
  if (position == schedule) return status;
  return (*stages)[k].stage().Status;
}

proto::UserStageTask userView::record() const {
  proto::UserStageTask view;
  view.Schedule = schedule;
  view.Tasks.reserve(stages->size());
  for (size_t k = 0; k < stages->size(); ++k) view.Tasks.push_back((*stages)[k].withStatus(statusAt(k)));
  return view;
}

bool userView::encodeReply(uint8_t code, std::string& out) const {
  // The reply with an empty stage list, whose brackets then take the stages'
  // bytes: Tasks is the last field of the view, and the view of the reply.
  // It depends only on the code and the schedule, so the thread keeps the
  // last one it wrote.
  const bool msgPack = code == rpc::MsgPack;
  constexpr std::string_view kJSONTail = "]}}";
  thread_local struct {
    uint8_t code = 0;
    int64_t schedule = 0;
    std::string bytes;  // empty: none kept
  } envelope;
  if (envelope.bytes.empty() || envelope.code != code || envelope.schedule != schedule) {
    proto::Response reply;
    reply.List.Schedule = schedule;
    reply.List.Tasks = List<std::shared_ptr<proto::HighlyProfitable>>::MakeEmpty();
    envelope.bytes.clear();
    if (rpc::Encode(code, reply, envelope.bytes)) return false;
    if (msgPack ? envelope.bytes.back() != '\x90' : !envelope.bytes.ends_with(std::string_view("[]}}"))) {
      envelope.bytes.clear();
      return false;
    }
    envelope.bytes.resize(envelope.bytes.size() - (msgPack ? 1 : kJSONTail.size()));
    envelope.code = code;
    envelope.schedule = schedule;
  }
  out.assign(envelope.bytes);
  if (msgPack) rpc::detail::MsgPackWriter(out).pk.pack_array(static_cast<uint32_t>(stages->size()));
  for (size_t k = 0; k < stages->size(); ++k) {
    const std::string* bytes = (*stages)[k].encodedWithStatus(statusAt(k)).in(code);
    if (!bytes) return false;
    if (k > 0 && !msgPack) out += ',';
    out += *bytes;
  }
  if (!msgPack) out += kJSONTail;
  return true;
}

userView userStage::view() const { return userView{stages, Schedule, currentStatus}; }

void userStage::commit() {
  uint64_t packed = 0;
  if (Schedule == static_cast<int32_t>(Schedule) && currentStatus == static_cast<int16_t>(currentStatus)) {
    packed = kCommitted | static_cast<uint32_t>(static_cast<int32_t>(Schedule)) |
             uint64_t{static_cast<uint16_t>(static_cast<int16_t>(currentStatus))} << 32;
  }
  committed_.store(packed, std::memory_order_release);
}

std::optional<userView> userStage::committedView(std::shared_ptr<const userStage> user) {
  const uint64_t packed = user->committed_.load(std::memory_order_acquire);
  if (!(packed & kCommitted)) return std::nullopt;
  const stageSet* stages = user->stages.get();  // set before the first commit, never changed
  return userView{std::shared_ptr<const stageSet>(std::move(user), stages),
                  static_cast<int32_t>(static_cast<uint32_t>(packed)),
                  static_cast<int16_t>(static_cast<uint16_t>(packed >> 32))};
}

const stageViews* userStage::getCurrentStageTask() const {
  if (Schedule < 1 || Schedule > static_cast<int64_t>(stages->size())) return nullptr;
  return &(*stages)[Schedule - 1];
}

std::string userStage::snapshot() const {
  std::string text;
  utils::WriteJSON(view().record(), text);  // cannot fail: prices come from JSON and the shop's JSON
  return text;
}

rpc::Task<bool> userStage::createUserTasks(backgroundWork& bg, const List<int64_t>& tasks) {
  if (tasks.empty()) co_return true;
  auto create = task::proto::CreateUserTasks(userId, tasks);
  rpc::Effect effect = co_await std::move(create);
  if (!effect) co_return true;
  if (effect.inDoubt) {
    // Refused only once a late creation can no longer land after the one the
    // purchase's next notification makes.
    log::Error("highly_profitable.userStage.createUserTasks userId[%d] taskIds[%v] in doubt, refused in %dms: %v",
               userId, tasks, bg.settle().count(), effect.error);
    co_await bg.sleep(bg.settle());
    co_return false;
  }
  log::Debug("highly_profitable.userStage.loadData userId[%d] create task fail. taskIds[%v]", userId, tasks);
  co_return false;
}

void userStage::completed(rpc::ReplySlot& reply, bool claim, int64_t stage, const List<ItemPack>& items) {
  commit();
  late_.reset();
  if (reply.Claim()) return;
  late_ = lateOutcome{claim, stage, items};
  completedAfterReply().Inc();
  log::Release("highly_profitable.userStage.%s userId[%d] stage[%d] completed after its reply", claim ? "claim" : "activation",
               userId, stage);
}

rpc::Task<bool> userStage::activationHighlyProfitableNotification(backgroundWork& bg, rpc::ReplySlot& reply) {
  const stageViews* current = getCurrentStageTask();
  if (!current) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] task not exist!", userId);
    co_return false;
  }
  if (currentStatus > proto::ClaimStatus_NotActive) {
    if (late_ && !late_->claim && late_->stage == Schedule) {
      late_.reset();  // its caller stopped waiting: this one learns the outcome
      co_return true;
    }
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] It's already activated!", userId);
    co_return false;
  }
  const proto::HighlyProfitable* stage = &current->stage();
  // The stage's tasks exist before the activation is stored: an active stage
  // without tasks could never be completed. A failure changes nothing, so the
  // purchase notification can be sent again.
  auto create = createUserTasks(bg, stage->Tasks);
  if (!co_await std::move(create)) co_return false;

  const int64_t before = currentStatus;
  currentStatus = proto::ClaimStatus_Active;
  // The grant and the notification are on disk before the record that owes
  // them is sent, so a process that ends in between cannot lose them.
  auto journal = bg.deliveries().record({grantEntry(userId, stage->PaidRewards, "activation", Schedule),
                                         notificationEntry(userId, snapshot(), "activation", Schedule)});
  Result<std::vector<journaledEffect>> effects = co_await std::move(journal);
  if (!effects.ok()) {
    currentStatus = before;
    log::Error("highly_profitable.userStage.activationNotification userId[%d] refused: the grant journal: %v", userId,
               effects.error());
    co_return false;
  }
  auto store = storeRecord(bg, Schedule, proto::ClaimStatus_Active);
  if (!co_await std::move(store)) {
    currentStatus = before;
    bg.deliveries().cancel(effects.value(), "the activation's record was not stored");
    co_return false;
  }
  completed(reply, false, Schedule, {});
  log::Debug("highly_profitable.userStage.activationNotification send award UserId[%d] Items%v", userId,
             stage->PaidRewards);
  bg.deliveries().release(std::move(effects.value()));
  co_return true;
}

rpc::Task<void> userStage::onUserFinishedRelativeTask(backgroundWork& bg) {
  if (!getCurrentStageTask()) {
    log::Debug("highly_profitable.userStage.onUserFinishedRelativeTask userId[%d] task not exist!", userId);
    co_return;
  }
  if (currentStatus != proto::ClaimStatus_Active) co_return;
  auto check = checkFinished(bg);
  co_await std::move(check);
}

rpc::Task<void> userStage::checkFinished(backgroundWork& bg) {
  auto ask = askFinished(bg);
  if (co_await std::move(ask)) co_return;
  // Unknown is not "not finished": the player would stay stuck until the task
  // service told the service again.
  if (!std::exchange(recheckRunning, true)) rpc::Detach(recheckFinished(shared_from_this(), bg.shared_from_this()));
}

rpc::Task<bool> userStage::askFinished(backgroundWork& bg) {
  auto ask = task::proto::IsTasksFinished(userId, getCurrentStageTask()->stage().Tasks);
  Result<bool> finished = co_await std::move(ask);
  if (!finished.ok()) {
    log::Release("highly_profitable.userStage.checkFinished userId[%d] not answered, asked again in the background: %v",
                 userId, finished.error());
    co_return false;
  }
  if (!finished.value()) co_return true;
  currentStatus = proto::ClaimStatus_Complete;
  saveRecord(bg, Schedule, proto::ClaimStatus_Complete);
  commit();
  bg.spawn(announce(bg.deliveriesShared(), notificationEntry(userId, snapshot(), "completion", Schedule)));
  co_return true;
}

rpc::Task<void> userStage::recheckFinished(std::shared_ptr<userStage> self, std::shared_ptr<backgroundWork> bg) {
  std::chrono::milliseconds delay = backgroundWork::kFirstRetry;
  for (;;) {
    co_await bg->sleep(delay);
    delay = backgroundWork::nextRetry(delay);
    userMutex::Guard turn = co_await self->mu.Lock();
    // Ends once the stage is no longer active here (completed, or the user
    // handed over or dropped) or the task service has answered.
    if (self->state == entryState::ready && self->getCurrentStageTask() &&
        self->currentStatus == proto::ClaimStatus_Active) {
      auto ask = self->askFinished(*bg);
      if (!co_await std::move(ask)) continue;
    }
    self->recheckRunning = false;
    break;
  }
}

rpc::Task<ClaimResult> userStage::claimHighlyProfitableAward(backgroundWork& bg, rpc::ReplySlot& reply) {
  if (late_ && late_->claim && late_->stage + 1 == Schedule) {
    ClaimResult again{true, std::move(late_->items)};  // its caller stopped waiting: this one learns the outcome
    late_.reset();
    co_return again;
  }
  const stageViews* current = getCurrentStageTask();
  if (!current) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] task not exist!", userId);
    co_return ClaimResult{};
  }
  if (currentStatus == proto::ClaimStatus_Active) {
    auto check = checkFinished(bg);  // the completion may not have been reported, or not been answered
    co_await std::move(check);
  }
  if (currentStatus != proto::ClaimStatus_Complete) {
    log::Debug("highly_profitable.userStage.activationNotification userId[%d] not complete!", userId);
    co_return ClaimResult{};
  }
  const proto::HighlyProfitable* stage = &current->stage();
  // The success rewards' grant is on disk before anything of the claim is done.
  auto journal = bg.deliveries().record({grantEntry(userId, stage->SuccessRewards, "claim", Schedule)});
  Result<std::vector<journaledEffect>> effects = co_await std::move(journal);
  if (!effects.ok()) {
    log::Error("highly_profitable.userStage.claimHighlyProfitableAward userId[%d] refused: the grant journal: %v",
               userId, effects.error());
    co_return ClaimResult{};
  }
  // The task rewards are claimed before the stage ends: once it has ended they
  // could never be claimed. A failed claim changes nothing and may be asked
  // again; the task service claims only what was not claimed before.
  auto claim = task::proto::ClaimTaskRewards(userId, stage->Tasks);
  task::proto::Claimed claimed = co_await std::move(claim);
  if (claimed.effect) {
    // In doubt, the task service may have claimed (and granted) the rewards;
    // the next claim asks again, which claims only what is left.
    log::Release("highly_profitable.userStage.claimHighlyProfitableAward userId[%d] task rewards %s, refused: %v", userId,
                 claimed.effect.inDoubt ? "in doubt" : "not claimed", claimed.effect.error);
    bg.deliveries().cancel(effects.value(), "the claim's task rewards were not claimed");
    co_return ClaimResult{};
  }
  List<ItemPack> items = std::move(claimed.items);
  auto store = storeRecord(bg, Schedule + 1, proto::ClaimStatus_End);
  if (!co_await std::move(store)) {
    bg.deliveries().cancel(effects.value(), "the claim's record was not stored");
    if (!items.empty()) {
      log::Error("highly_profitable.userStage.claimHighlyProfitableAward userId[%d] claim refused after the task "
                 "service claimed items%v",
                 userId, items);
    }
    co_return ClaimResult{};
  }
  ++Schedule;  // the claimed stage now shows as ended
  const stageViews* next = getCurrentStageTask();
  currentStatus = next ? next->stage().Status : proto::ClaimStatus_NotActive;
  bg.deliveries().release(std::move(effects.value()));
  if (!items.empty()) {
    log::Debug("userStage.claimHighlyProfitableAward userId[%d] auto claim task items %v", userId, items);
  }
  append(items, stage->SuccessRewards);
  ClaimResult result{true, GroupItems(items)};
  completed(reply, true, Schedule - 1, result.Items);
  co_return result;
}

void userStage::updateTimeStamp() {
  const int64_t expires = common::GetTimeStamp() + idle_seconds;
  // Written only when it changes, so a busy user's calls share the cache line.
  if (timeStamp.load(std::memory_order_relaxed) != expires) timeStamp.store(expires, std::memory_order_relaxed);
}

bool userView::settled() const {
  return schedule > static_cast<int64_t>(stages->size()) || status <= proto::ClaimStatus_NotActive;
}

bool userStage::settled() const {
  return !getCurrentStageTask() || currentStatus <= proto::ClaimStatus_NotActive;
}

rpc::Task<bool> userStage::storeRecord(backgroundWork& bg, int64_t schedule, int64_t status) {
  auto earlier = flush(bg);
  if (Error err = co_await std::move(earlier)) {
    log::Error("highly_profitable.userStage.storeRecord userId[%d] schedule[%d] status[%d] not sent, refused: the "
               "record before it is not stored: %v",
               userId, schedule, status, err);
    co_return false;
  }
  const proto::UserStageInfo next{schedule, status};
  auto store = storeStageRecord(userId, next, bg);
  storeOutcome outcome = co_await std::move(store);
  if (!outcome.error) {
    record_ = next;
    co_return true;
  }
  log::Error("highly_profitable.userStage.storeRecord userId[%d] schedule[%d] status[%d] not stored, refused: %v",
             userId, schedule, status, outcome.error);
  // A record found in its place that the state in memory does not stand for
  // is written over, in the user's line.
  if (outcome.found && *outcome.found != record_) {
    saveRecord(bg, record_.Schedule, record_.Status);
  }
  co_return false;
}

rpc::Task<Error> userStage::flush(backgroundWork& bg) {
  if (!unwritten) co_return Error();
  const proto::UserStageInfo next = *unwritten;
  auto store = storeStageRecord(userId, next, bg);
  storeOutcome outcome = co_await std::move(store);
  if (outcome.error) co_return std::move(outcome.error);
  unwritten.reset();  // nothing queued it anew: that needs the turn, held here
  co_return Error();
}

void userStage::saveRecord(backgroundWork& bg, int64_t schedule, int64_t status) {
  record_ = proto::UserStageInfo{schedule, status};
  unwritten = record_;
  if (std::exchange(writerRunning, true)) return;  // the running writer picks it up
  bg.started();
  rpc::Detach(writeRecords(shared_from_this(), bg.shared_from_this()));
}

rpc::Task<void> userStage::writeRecords(std::shared_ptr<userStage> self, std::shared_ptr<backgroundWork> bg) {
  std::chrono::milliseconds delay = backgroundWork::kFirstRetry;
  for (;;) {
    bool failed = false;
    {
      // Each attempt takes the user's turn, so no operation's own write can
      // pass it or be passed by it, and none goes out while it is unresolved.
      userMutex::Guard turn = co_await self->mu.Lock();
      // Dropped, or no longer held here: whoever loads the user next works
      // out what was queued again.
      if (!self->unwritten || self->state == entryState::dropped || !bg->serving()) {
        self->writerRunning = false;
        break;
      }
      const proto::UserStageInfo next = *self->unwritten;
      auto flush = self->flush(*bg);
      if (Error err = co_await std::move(flush)) {
        failed = true;
        log::Release("highly_profitable.userStage.saveRecord userId[%d] schedule[%d] status[%d] not stored, retry in %dms: %v",
                     self->userId, next.Schedule, next.Status, delay.count(), err);
      }
    }
    if (!failed) {
      delay = backgroundWork::kFirstRetry;
      continue;
    }
    co_await bg->sleep(delay);
    delay = backgroundWork::nextRetry(delay);
  }
  bg->finished();
}

}  // namespace hp::highly_profitable
