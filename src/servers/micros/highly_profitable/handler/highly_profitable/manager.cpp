#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/highly_profitable/config/config.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/activity_config.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"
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

// Runs held by the manager, so that a manager dropped meanwhile stays alive
// until they end.
rpc::Task<void> readConfHeld(std::shared_ptr<manager> self) { co_await self->readConf(); }

rpc::Task<void> refreshLoop(std::weak_ptr<manager> weak, std::chrono::seconds interval) {
  for (;;) {
    // Until the store has answered once, it is asked again soon.
    bool storeRead = true;
    if (auto self = weak.lock()) storeRead = self->storeRead();
    co_await rpc::Sleep(storeRead ? interval : std::min(interval, kStartRetryInterval));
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
  auto deliveries = grantDelivery::Open(m->options_.delivery);
  Error started = deliveries.ok() ? deliveries.value()->start() : deliveries.error();
  if (started) {
    log::Error("highly_profitable.manager cannot start without its grant journal: %v", started);
    std::exit(1);
  }
  m->bg_->setDeliveries(deliveries.value());
  log::Debug("highly_profitable running");
  m->startTimers();  // armed before the first run, so refreshing goes on whatever that run does
  rpc::SyncWait(m->readConf());
  return m;
}

manager::manager(managerOptions options)
    : options_(std::move(options)),
      bg_(std::make_shared<backgroundWork>(options_.retrySleep, options_.settle)),
      sysConfig_(std::make_shared<stageConfig>(List<proto::HighlyProfitable>{})),
      currentConfig_(sysConfig_.get()) {
  metrics::GaugeFunc(kCachedUsersMetric, "Users held in the activity's cache.", {},
                     [this] { return static_cast<double>(cachedUsers()); });
  metrics::GaugeFunc(kPendingWorkMetric,
                     "Record writes and other background work not yet done; grants are counted in the journal's figures.",
                     {},
                     [this] { return static_cast<double>(pendingWork()); });
  registerStageRecordMetrics();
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
  const bool inUse = !sysConfig()->stages().empty();
  if (stored.ok()) {
    storeRead_.store(true);
  } else if (inUse) {
    log::Error("highly_profitable.manager.readConf configuration store unreadable, the configuration in use stays: %v",
               stored.error());
    co_return;
  } else {
    // The store holds the operator's configuration even when it cannot be
    // read now: the file stands in for it but must not replace it there.
    log::Error("highly_profitable.manager.readConf configuration store unreadable, using %s: %v", options_.confFile,
               stored.error());
  }

  // The store's text; the file's when the store holds none, or when nothing
  // is in use yet and the store's cannot be used.
  struct candidate {
    std::string text;
    bool fromFile;
  };
  const bool storeHoldsNothing = stored.ok() && stored.value().empty();
  std::vector<candidate> candidates;
  if (stored.ok() && !storeHoldsNothing) candidates.push_back({std::move(stored.value()), false});
  if (candidates.empty() || !inUse) {
    if (std::optional<std::string> file = readFile(options_.confFile)) {
      candidates.push_back({std::move(*file), true});
    } else {
      log::Release("highly_profitable.manager.loadData read config failed");
    }
  }
  for (candidate& c : candidates) {
    const char* source = c.fromFile ? options_.confFile.c_str() : "the configuration store";
    auto apply = applyConf(std::move(c.text), source);
    const std::optional<std::string> applied = co_await std::move(apply);
    if (!applied) continue;
    // A store that answered and holds nothing gets the file's text, once it
    // proved good, so that later runs find it there.
    if (c.fromFile && storeHoldsNothing) {
      auto set = platformconfig::proto::SetConfig(kConfigName, *applied);
      co_await std::move(set);
    }
    co_return;
  }
  if (sysConfig()->stages().empty()) {
    log::Error("highly_profitable.manager.readConf no valid configuration: the activity has no stages");
  }
}

rpc::Task<std::optional<std::string>> manager::applyConf(std::string text, const char* source) {
  uint64_t run = 0;
  List<proto::HighlyProfitable> stages;
  std::vector<size_t> toPrice;
  {
    std::lock_guard lock(confMu_);
    if (text == configString_) {
      if (unpriced_.empty()) co_return text;  // unchanged and priced: not decoded, not priced again
      run = ++confRuns_;
      stages = sysConfig_->stages();
      toPrice = unpriced_;
    }
  }
  if (run == 0) {
    // Decoded and checked aside: request threads keep the list in use until the swap.
    Result<List<proto::HighlyProfitable>> parsed = ParseActivityConfig(text);
    if (!parsed.ok()) {
      log::Error("highly_profitable.manager.readConf %s refused: %v; %s", source, parsed.error(),
                 sysConfig()->stages().empty() ? "the activity has no stages" : "the configuration in use stays");
      co_return std::nullopt;
    }
    stages = std::move(parsed.value());
    auto keep = keepTasks(stages);
    co_await std::move(keep);
    for (size_t k = 0; k < stages.size(); ++k) toPrice.push_back(k);
    std::lock_guard lock(confMu_);
    configString_ = text;
    run = ++confRuns_;
  }
  auto pricing = loadProductItem(stages, std::move(toPrice));
  std::vector<size_t> unpriced = co_await std::move(pricing);

  std::lock_guard lock(confMu_);
  if (run < confApplied_) co_return text;  // a newer run was applied while this one was priced
  confApplied_ = run;
  unpriced_ = std::move(unpriced);
  sysConfig_ = std::make_shared<stageConfig>(std::move(stages));
  currentConfig_.store(sysConfig_.get(), std::memory_order_release);
  co_return text;
}

rpc::Task<void> manager::keepTasks(List<proto::HighlyProfitable>& stages) {
  // The lists applied by any instance before, from the store, with this
  // process's own when the store cannot be read.
  auto get = platformconfig::proto::GetConfig(kTasksName);
  Result<std::string> stored = co_await std::move(get);
  List<stageTasks> fromStore;
  if (stored.ok() && !stored.value().empty()) {
    if (Error err = utils::ReadJSON(stored.value(), fromStore)) {
      log::Error("highly_profitable.manager.readConf %s unreadable, not used: %v", kTasksName, err);
      fromStore.clear();
    }
  } else if (!stored.ok()) {
    log::Error("highly_profitable.manager.readConf %s not read, the task lists applied here are used: %v", kTasksName,
               stored.error());
  }
  List<stageTasks> known = fromStore;
  {
    std::lock_guard lock(confMu_);
    for (const stageTasks& mine : knownTasks_) {
      if (std::none_of(known.begin(), known.end(), [&](const stageTasks& k) { return k.ProductId == mine.ProductId; })) {
        known.push_back(mine);
      }
    }
  }
  for (const std::string& line : keepTaskLists(stages, known)) log::Error("highly_profitable.manager.readConf %s", line);
  {
    std::lock_guard lock(confMu_);
    knownTasks_ = known;
  }
  // Written only over what the store answered, so no other instance's lists are lost.
  std::string text;
  if (stored.ok() && known != fromStore && !utils::WriteJSON(known, text)) {
    auto set = platformconfig::proto::SetConfig(kTasksName, text);
    co_await std::move(set);
  }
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

void manager::drop(userStage& user) {
  user.state = userStage::entryState::dropped;  // callers waiting on it look the user up again
  user.withdrawView();
  userList.erase(user);
}

bool manager::stale(const userStage& user) const {
  return user.loadedFrom() != currentConfig_.load(std::memory_order_acquire);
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
        if (stale(*user) && user->settled() && !user->writing()) {
          // Between stages under an older configuration: loaded again with
          // the one in use. A stage under way keeps its tasks.
          drop(*user);
          continue;
        }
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
    // The configuration it was loaded with is read only once a view shows the
    // load completed. A user between stages under an older one loads again.
    if (std::optional<userView> view = userStage::committedView(std::move(user));
        view && !(view->settled() && stale(found))) {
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
  drop(*user);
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

bool manager::Drain(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool written = bg_->Drain(timeout);
  const bool delivered = bg_->deliveries().Drain(std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  return written && delivered;
}

const std::shared_ptr<manager>& getManager() {
  static const std::shared_ptr<manager> mgr = [] {
    managerOptions options;
    options.refreshInterval = std::chrono::seconds(config::Server.ActivityRefreshSeconds);
    options.settle = std::chrono::seconds(config::Server.InDoubtSettleSeconds);
    options.delivery.journalFile = journal::kServiceFile;
    options.delivery.retryLimit = std::chrono::seconds(config::Server.GrantRetryLimitSeconds);
    options.delivery.keep = std::chrono::hours(24 * config::Server.GrantJournalKeepDays);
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
