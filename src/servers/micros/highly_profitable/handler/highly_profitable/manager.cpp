#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"

#include <fstream>
#include <sstream>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/highly_profitable/config/config.hpp"
#include "servers/common/time.hpp"
#include "servers/coreservice/shop/records.hpp"
#include "servers/coreservice/shop/shop.hpp"
#include "servers/micros/platformconfig/proto/platformconfig.hpp"
#include "utils/json.hpp"
#include "utils/metrics.hpp"

namespace hp::highly_profitable {

namespace {

constexpr const char* kCachedUsersMetric = "hp_highly_profitable_cached_users";
constexpr const char* kPendingWorkMetric = "hp_highly_profitable_background_pending";

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

backgroundWork::SleepFn orSleep(backgroundWork::SleepFn sleep) {
  if (sleep) return sleep;
  return [](std::chrono::milliseconds d) { return rpc::Sleep(d); };
}

// Runs held by the manager, so that a manager dropped meanwhile stays alive
// until they end.
rpc::Task<void> readConfHeld(std::shared_ptr<manager> self) { co_await self->readConf(); }

rpc::Task<void> refreshLoop(std::weak_ptr<manager> weak, std::chrono::seconds interval) {
  for (;;) {
    co_await rpc::Sleep(interval);
    auto self = weak.lock();
    if (!self) co_return;
    // Not awaited: the next run comes on time even if this one hangs on a peer.
    rpc::Detach(readConfHeld(std::move(self)));
  }
}

rpc::Task<void> expiryLoop(std::weak_ptr<manager> weak) {
  for (;;) {
    co_await rpc::Sleep(kExpiryCheckInterval);
    auto self = weak.lock();
    if (!self) co_return;
    self->checkExpiredUsers(common::GetTimeStamp());
  }
}

}  // namespace

std::shared_ptr<manager> manager::Create(managerOptions options) {
  auto m = std::make_shared<manager>(std::move(options));
  log::Debug("highly_profitable running");
  m->startTimers();  // armed before the first run, so refreshing goes on whatever that run does
  rpc::SyncWait(m->readConf());
  return m;
}

manager::manager(managerOptions options)
    : options_(std::move(options)),
      bg_(std::make_shared<backgroundWork>(orSleep(options_.retrySleep), options_.settle)),
      sysConfig_(std::make_shared<stageConfig>(List<proto::HighlyProfitable>{})) {
  metrics::GaugeFunc(kCachedUsersMetric, "Users held in the activity's cache.", {},
                     [this] { return static_cast<double>(cachedUsers()); });
  metrics::GaugeFunc(kPendingWorkMetric, "Record writes, grants and notifications not yet done.", {},
                     [this] { return static_cast<double>(pendingWork()); });
}

manager::~manager() {
  metrics::GaugeFunc(kCachedUsersMetric, "", {}, {});
  metrics::GaugeFunc(kPendingWorkMetric, "", {}, {});
}

void manager::startTimers() {
  rpc::Detach(refreshLoop(weak_from_this(), options_.refreshInterval));
  rpc::Detach(expiryLoop(weak_from_this()));
}

std::shared_ptr<const stageConfig> manager::sysConfig() const {
  std::lock_guard lock(confMu_);
  return sysConfig_;
}

std::string manager::configString() const {
  std::lock_guard lock(confMu_);
  return configString_;
}

rpc::Task<void> manager::readConf() {
  // Calls with temporaries among their arguments are made before co_await:
  // g++ 12 miscompiles them inside the co_await expression.
  auto get = platformconfig::proto::GetConfig(kConfigName);
  Result<std::string> stored = co_await std::move(get);
  std::string text;
  if (stored.ok()) {
    text = std::move(stored.value());
  } else {
    // The store holds the operator's configuration even when it cannot be
    // read now: the file stands in for it but must not replace it there.
    log::Error("highly_profitable.manager.readConf configuration store unreadable, using %s: %v", options_.confFile,
               stored.error());
  }
  if (text.empty()) {
    std::optional<std::string> file = readFile(options_.confFile);
    if (!file) {
      log::Release("highly_profitable.manager.loadData read config failed");
      co_return;
    }
    text = std::move(*file);
    if (stored.ok() && !text.empty()) {
      auto set = platformconfig::proto::SetConfig(kConfigName, text);
      co_await std::move(set);
    }
  }

  uint64_t run = 0;
  List<proto::HighlyProfitable> stages;
  std::vector<size_t> toPrice;
  {
    std::lock_guard lock(confMu_);
    if (text != configString_) {
      configString_ = text;
      run = ++confRuns_;
      stages = sysConfig_->stages();
    } else if (!unpriced_.empty()) {
      run = ++confRuns_;
      stages = sysConfig_->stages();
      toPrice = unpriced_;
    }
  }
  if (run == 0) co_return;  // unchanged and priced: not decoded, not priced again

  if (toPrice.empty()) {
    // Decoded aside: request threads keep the list in use until the swap. A
    // text that does not fit keeps the list in use, which is then priced again.
    List<proto::HighlyProfitable> decoded;
    if (utils::ReadJSON(text, decoded)) {
      log::Release("highly_profitable.manager.loadData Unmarshal failed %s", text);
    } else {
      stages = std::move(decoded);
    }
    for (size_t k = 0; k < stages.size(); ++k) toPrice.push_back(k);
  }
  auto pricing = loadProductItem(stages, std::move(toPrice));
  std::vector<size_t> unpriced = co_await std::move(pricing);

  std::lock_guard lock(confMu_);
  if (run < confApplied_) co_return;  // a newer run was applied while this one was priced
  confApplied_ = run;
  unpriced_ = std::move(unpriced);
  sysConfig_ = std::make_shared<stageConfig>(std::move(stages));
}

rpc::Task<std::vector<size_t>> manager::loadProductItem(List<proto::HighlyProfitable>& stages,
                                                        std::vector<size_t> positions) {
  std::vector<size_t> unpriced;
  for (size_t k : positions) {
    auto ask = coreservice::shop::GetProduct(0, 0, stages[k].ProductId);
    coreservice::client::Answer product = co_await std::move(ask);
    if (product.Err) {
      unpriced.push_back(k);  // the shop could not be asked: asked again at the next refresh
      continue;
    }
    if (product.Resp.RetCode != 1) continue;
    coreservice::shop::Shop_Item item;
    if (Error err = utils::ReadJSON(product.Resp.Data, item)) {
      log::Error("%s GetProduct json unmarshal err %v", "highly_profitable.manager.loadProductItem", err);
      continue;
    }
    stages[k].Price = item.Price;
  }
  co_return unpriced;
}

rpc::Task<manager::lockedUser> manager::getUserStage(int64_t userId) {
  for (;;) {
    std::shared_ptr<userStage> user = userList.find(userId);
    if (!user) {
      auto fresh = std::make_shared<userStage>(userId);
      std::optional<userMutex::Guard> loading = fresh->mu.TryLock();  // a new entry is locked until loaded
      user = userList.insert(fresh);
      if (user == fresh) {
        auto loaded = loadUser(std::move(user), std::move(*loading));
        co_return co_await std::move(loaded);
      }
    }
    userMutex::Guard guard = co_await user->mu.Lock();
    switch (user->state) {
      case userStage::entryState::ready:
        user->updateTimeStamp();
        co_return lockedUser{std::move(user), std::move(guard)};
      case userStage::entryState::failed:
        co_return lockedUser{};  // the load this caller waited for failed
      default:
        break;  // dropped from the cache meanwhile: look again
    }
  }
}

rpc::Task<manager::lockedUser> manager::loadUser(std::shared_ptr<userStage> user, userMutex::Guard guard) {
  bool mine = true;
  if (acquire_) {
    auto acquire = acquire_(user->userId);
    mine = co_await std::move(acquire);
  }
  bool loaded = false;
  if (mine) {
    auto load = user->loadData(sysConfig(), *bg_);
    loaded = co_await std::move(load);
  }
  if (!loaded) {
    user->state = userStage::entryState::failed;
    userList.erase(*user);  // the next call reads again
    co_return lockedUser{};
  }
  user->state = userStage::entryState::ready;
  user->updateTimeStamp();
  co_return lockedUser{std::move(user), std::move(guard)};
}

rpc::Task<std::optional<userView>> manager::viewOf(int64_t userId) {
  if (std::shared_ptr<userStage> user = userList.find(userId)) {
    userStage& found = *user;
    if (std::optional<userView> view = userStage::committedView(std::move(user))) {
      found.updateTimeStamp();  // kept alive by the view
      co_return view;
    }
  }
  lockedUser locked = co_await getUserStage(userId);
  if (!locked.user) co_return std::nullopt;
  co_return locked.user->view();
}

rpc::Task<proto::UserStageTask> manager::getHighlyProfitableActivity(int64_t userId) {
  std::optional<userView> view = co_await viewOf(userId);
  if (!view) co_return proto::UserStageTask{};
  co_return view->record();
}

namespace {
// Counts an operation as background work while it runs, so that a graceful
// stop lets one answered at its limit end.
struct countedWork {
  explicit countedWork(backgroundWork& bg) : bg(bg) { bg.started(); }
  ~countedWork() { bg.finished(); }
  backgroundWork& bg;
};
}  // namespace

template <class T>
rpc::Task<T> manager::answer(std::shared_ptr<rpc::ReplySlot> reply, rpc::Task<T> op, T atLimit, const char* what,
                             int64_t userId) {
  const std::chrono::milliseconds limit = platform::Settings().PeerCallTimeout;
  auto within = rpc::ReplySlot::Within(reply, std::move(op), limit, std::move(atLimit));
  T outcome = co_await std::move(within);
  if (reply->Lapsed()) {
    log::Release("highly_profitable.manager.%s userId[%d] unresolved after %dms: answered false, goes on", what,
                 userId, limit.count());
  }
  co_return outcome;
}

rpc::Task<ClaimResult> manager::claimHighlyProfitableAward(int64_t userId) {
  auto reply = std::make_shared<rpc::ReplySlot>();
  auto op = runClaim(shared_from_this(), userId, reply);
  auto answered = answer(reply, std::move(op), ClaimResult{}, "claim", userId);
  co_return co_await std::move(answered);
}

rpc::Task<ClaimResult> manager::runClaim(std::shared_ptr<manager> self, int64_t userId,
                                         std::shared_ptr<rpc::ReplySlot> reply) {
  const countedWork counted(*self->bg_);
  lockedUser locked = co_await self->getUserStage(userId);
  if (!locked.user) co_return ClaimResult{};
  co_return co_await locked.user->claimHighlyProfitableAward(*self->bg_, *reply);
}

rpc::Task<bool> manager::activationHighlyProfitableNotification(int64_t userId) {
  auto reply = std::make_shared<rpc::ReplySlot>();
  auto op = runActivation(shared_from_this(), userId, reply);
  auto answered = answer(reply, std::move(op), false, "activation", userId);
  co_return co_await std::move(answered);
}

rpc::Task<bool> manager::runActivation(std::shared_ptr<manager> self, int64_t userId,
                                       std::shared_ptr<rpc::ReplySlot> reply) {
  const countedWork counted(*self->bg_);
  lockedUser locked = co_await self->getUserStage(userId);
  if (!locked.user) co_return false;
  co_return co_await locked.user->activationHighlyProfitableNotification(*self->bg_, *reply);
}

rpc::Task<void> manager::onUserFinishedRelativeTask(int64_t userId) {
  auto reply = std::make_shared<rpc::ReplySlot>();
  auto op = runFinished(shared_from_this(), userId);
  auto answered = answer(reply, std::move(op), false, "onUserFinishedRelativeTask", userId);
  co_await std::move(answered);
}

rpc::Task<bool> manager::runFinished(std::shared_ptr<manager> self, int64_t userId) {
  const countedWork counted(*self->bg_);
  lockedUser locked = co_await self->getUserStage(userId);
  if (!locked.user) co_return false;
  co_await locked.user->onUserFinishedRelativeTask(*self->bg_);
  co_return true;
}

size_t manager::checkExpiredUsers(int64_t now) {
  return userList.eraseIf([now](userStage& user) {
    if (!user.isExpire(now)) return false;
    std::optional<userMutex::Guard> idle = user.mu.TryLock();  // not held and not awaited
    if (!idle || user.state != userStage::entryState::ready || user.writing() || !user.settled()) return false;
    user.state = userStage::entryState::dropped;  // for callers that found it before it went
    return true;
  });
}

rpc::Task<bool> manager::releaseUser(int64_t userId) {
  std::shared_ptr<userStage> user = userList.find(userId);
  if (!user) co_return true;
  userMutex::Guard turn = co_await user->mu.Lock();
  if (user->state != userStage::entryState::ready) co_return true;  // failed or dropped meanwhile
  // Without the lease nothing is written: a queued record is the first-time
  // or completion record, which whoever loads the user next works out again.
  if (bg_->serving()) {
    auto flush = user->flush(*bg_);
    if (co_await std::move(flush)) co_return false;
  }
  user->state = userStage::entryState::dropped;  // callers waiting on it look the user up again
  user->withdrawView();
  userList.erase(*user);
  co_return true;
}

rpc::Task<bool> manager::releaseAll() {
  // All at once: a slow database must not make a stop take one call limit per user.
  std::vector<int64_t> ids = userList.ids();
  std::vector<rpc::Task<bool>> releases;
  for (int64_t userId : ids) releases.push_back(releaseUser(userId));
  bool all = true;
  for (size_t k = 0; k < releases.size(); ++k) {
    if (co_await std::move(releases[k])) continue;
    all = false;
    log::Error("highly_profitable.manager.releaseAll userId[%d] not released: its record could not be stored",
               ids[k]);
  }
  co_return all;
}

void manager::logUnresolved() const {
  for (int64_t userId : userList.ids()) {
    std::shared_ptr<userStage> user = userList.find(userId);
    if (!user || user->mu.TryLock()) continue;  // idle: its stored record stands for it
    log::Error("highly_profitable.manager userId[%d] has a call unresolved at exit: its write may still land, and "
               "the grants and notifications that would follow it are not sent",
               userId);
  }
}

bool manager::Drain(std::chrono::steady_clock::duration timeout) { return bg_->Drain(timeout); }

const std::shared_ptr<manager>& getManager() {
  static const std::shared_ptr<manager> mgr = [] {
    managerOptions options;
    options.refreshInterval = std::chrono::seconds(config::Server.ActivityRefreshSeconds);
    options.settle = std::chrono::seconds(config::Server.InDoubtSettleSeconds);
    return manager::Create(std::move(options));
  }();
  return mgr;
}

void Run() { getManager(); }

rpc::Task<proto::UserStageTask> GetHighlyProfitableActivity(int64_t userId) {
  return getManager()->getHighlyProfitableActivity(userId);
}

rpc::Task<std::optional<userView>> ViewOf(int64_t userId) { return getManager()->viewOf(userId); }

rpc::Task<ClaimResult> ClaimHighlyProfitableAward(int64_t userId) {
  return getManager()->claimHighlyProfitableAward(userId);
}

rpc::Task<bool> ActivationHighlyProfitableNotification(int64_t userId) {
  return getManager()->activationHighlyProfitableNotification(userId);
}

rpc::Task<void> OnUserFinishedRelativeTask(int64_t userId) { return getManager()->onUserFinishedRelativeTask(userId); }

}  // namespace hp::highly_profitable
