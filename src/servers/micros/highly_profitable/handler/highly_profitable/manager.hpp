#pragma once
// The activity manager: the configured stages (loaded at start, refreshed
// every 600 seconds, priced from the shop), the cache of users, and the
// background work their operations start. One per process (getManager).
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/activity_config.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/background.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/grant_delivery.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_set.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/user_cache.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/user_stage.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"

namespace hp::highly_profitable {

constexpr const char* kConfigName = "activity_highly_profitable";
constexpr const char* kConfigFile = "serviceconf/activity_highly_profitable.json";
// Where the task list each stage's product id was first applied with is kept.
constexpr const char* kTasksName = "activity_highly_profitable_tasks";
// How soon the store is asked again while it has not answered once.
constexpr std::chrono::seconds kStartRetryInterval{30};
constexpr std::chrono::seconds kRefreshInterval{600};
constexpr std::chrono::seconds kExpiryCheckInterval{60};
constexpr std::chrono::seconds kSettle{90};

struct managerOptions {
  std::string confFile = kConfigFile;       // used when the store holds nothing or cannot be read
  backgroundWork::SleepFn retrySleep;       // between write attempts; empty: rpc::Sleep
  std::chrono::milliseconds settle{kSettle};  // how long a write in doubt may still land
  std::chrono::seconds refreshInterval = kRefreshInterval;
  deliveryOptions delivery;  // the grant journal and its retries; in memory by default
};

class manager : public std::enable_shared_from_this<manager> {
 public:
  // A manager whose grant journal is read and whose configuration is loaded
  // and priced; blocks the calling thread, which must not be an I/O thread.
  // Ends the process with status 1 when the journal cannot be opened or read:
  // without it no grant could be made safely.
  static std::shared_ptr<manager> Create(managerOptions options = {});

  explicit manager(managerOptions options);
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // The user operations: each runs under the user's serialisation, loading
  // the user first when it is not cached. A user whose stored progress cannot
  // be read is refused (an empty view, false) and not cached. An activation,
  // a claim or a completion still under way after the call limit
  // (PeerCallTimeout) is answered as refused and runs on in the background.
  rpc::Task<proto::UserStageTask> getHighlyProfitableActivity(int64_t userId);
  // The same view unmade: a cached user's is the state its last completed
  // operation left, served without taking the user's turn; a user not yet
  // cached loads first (one load for all its first callers). None when refused.
  rpc::Task<std::optional<userView>> viewOf(int64_t userId);
  rpc::Task<ClaimResult> claimHighlyProfitableAward(int64_t userId);
  rpc::Task<bool> activationHighlyProfitableNotification(int64_t userId);
  rpc::Task<void> onUserFinishedRelativeTask(int64_t userId);

  // One configuration run: read the store (or the file, written to the store
  // only when the store answered that it holds nothing), and when the text
  // changed decode and check it, hold its stages to the task lists applied
  // before, price it and swap it in; stages the shop could not be asked
  // about are priced again at every run until it answers. A text that fails
  // its checks, or a store that cannot be read, leaves the configuration in
  // use; with none in use yet, the file stands in. Runs every
  // options.refreshInterval by itself (every kStartRetryInterval at most
  // until the store has answered once); callable directly.
  rpc::Task<void> readConf();
  bool storeRead() const { return storeRead_.load(); }
  // Drops the users idle at `now` (seconds) that have no record write
  // waiting and no stage under way (activated or complete): they load again
  // on their next call, with the stages configured then. Runs every
  // kExpiryCheckInterval by itself; callable directly. Returns how many went.
  size_t checkExpiredUsers(int64_t now);

  // Asked before a user is loaded; a false answer refuses the call (another
  // instance holds the user). Set before serving; by default every load goes on.
  void SetAcquire(std::function<rpc::Task<bool>(int64_t userId)> acquire) { acquire_ = std::move(acquire); }
  // Asked before every record write: false once this instance no longer
  // holds its users. Set before serving; by default writes always go out.
  void SetServing(std::function<bool()> serving) { bg_->setServing(std::move(serving)); }
  // Hands a cached user over: waits for its operation under way, stores its
  // pending record (unless writes are fenced) and drops it. True once it is
  // not cached; false when the record could not be stored (the user stays).
  rpc::Task<bool> releaseUser(int64_t userId);
  // Hands every cached user over (a graceful stop, a lapsed lease); true
  // when none is left. A user that stays is named at error level.
  rpc::Task<bool> releaseAll();
  // The users cached now; any thread.
  std::vector<int64_t> heldUsers() const { return userList.ids(); }
  // Names at error level every cached user whose turn is taken (a call of
  // it unresolved): for a process about to exit.
  void logUnresolved() const;

  // Waits (blocking; not on an I/O thread) until the record writes started so
  // far are done and no grant or notification is out, at most `timeout`. True
  // when all are done; entries waiting for a retry stay in the journal.
  bool Drain(std::chrono::steady_clock::duration timeout);
  int64_t pendingWork() const { return bg_->pending(); }
  // The grant journal's entries not yet delivered, as JSON ("/debug/grants").
  std::string grantsPage() const { return bg_->deliveries().page(); }
  size_t cachedUsers() const { return userList.size(); }

  // The stage list applied last (shared, never changed) and its text.
  std::shared_ptr<const stageConfig> sysConfig() const;
  std::string configString() const;

 private:
  // A cached, loaded user with its lock held; no user when refused.
  struct lockedUser {
    std::shared_ptr<userStage> user;
    std::optional<userMutex::Guard> guard;
  };
  rpc::Task<lockedUser> getUserStage(int64_t userId);
  rpc::Task<lockedUser> loadUser(std::shared_ptr<userStage> user, userMutex::Guard guard);
  // The operations as they run, to their end, whenever their callers are answered.
  static rpc::Task<ClaimResult> runClaim(std::shared_ptr<manager> self, int64_t userId,
                                         std::shared_ptr<rpc::ReplySlot> reply);
  static rpc::Task<bool> runActivation(std::shared_ptr<manager> self, int64_t userId,
                                       std::shared_ptr<rpc::ReplySlot> reply);
  static rpc::Task<bool> runFinished(std::shared_ptr<manager> self, int64_t userId);
  // `op`'s outcome, or `atLimit` (logged) when `op` is still under way at the
  // call limit.
  template <class T>
  static rpc::Task<T> answer(std::shared_ptr<rpc::ReplySlot> reply, rpc::Task<T> op, T atLimit, const char* what,
                             int64_t userId);
  // Applies `text` (from `source`) unless it fails its checks; the text
  // applied, or none.
  rpc::Task<std::optional<std::string>> applyConf(std::string text, const char* source);
  // Gives each stage of `stages` the task list its product id was first
  // applied with (kept in the configuration store under kTasksName).
  rpc::Task<void> keepTasks(List<proto::HighlyProfitable>& stages);
  // With the user's turn held: takes it out of the cache; later views and
  // calls find it gone.
  void drop(userStage& user);
  // Whether `user` was loaded under another configuration than the one in use.
  bool stale(const userStage& user) const;
  // Prices the stages at `positions` from the shop; returns the positions
  // whose price could not be read because the shop could not be asked.
  rpc::Task<std::vector<size_t>> loadProductItem(List<proto::HighlyProfitable>& stages, std::vector<size_t> positions);
  // Arms the periodic configuration refresh and idle check.
  void startTimers();

  const managerOptions options_;
  const std::shared_ptr<backgroundWork> bg_;
  std::function<rpc::Task<bool>(int64_t)> acquire_;  // set before serving
  userCache userList;

  mutable std::mutex confMu_;
  std::string configString_;                     // guarded by confMu_
  std::shared_ptr<const stageConfig> sysConfig_;  // guarded by confMu_
  std::vector<size_t> unpriced_;                 // stages of sysConfig_ the shop was not reached for; guarded by confMu_
  uint64_t confRuns_ = 0;                        // runs that found a new text; guarded by confMu_
  uint64_t confApplied_ = 0;                     // the newest such run applied; guarded by confMu_
  List<stageTasks> knownTasks_;                  // the task lists applied here; guarded by confMu_
  std::atomic<const stageConfig*> currentConfig_;  // sysConfig_, for the view's fast path
  std::atomic<bool> storeRead_{false};             // the store answered once
};

// The process's manager, created with its configuration on first use. The
// first call must come from a thread that is not an I/O thread (the process
// entry, before serving).
const std::shared_ptr<manager>& getManager();
// Makes sure the manager exists.
void Run();

// The activity's entry points, for the service surface.
rpc::Task<proto::UserStageTask> GetHighlyProfitableActivity(int64_t userId);
rpc::Task<std::optional<userView>> ViewOf(int64_t userId);
rpc::Task<ClaimResult> ClaimHighlyProfitableAward(int64_t userId);
rpc::Task<bool> ActivationHighlyProfitableNotification(int64_t userId);
rpc::Task<void> OnUserFinishedRelativeTask(int64_t userId);

}  // namespace hp::highly_profitable
