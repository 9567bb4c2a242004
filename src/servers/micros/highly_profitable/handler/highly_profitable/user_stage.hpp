#pragma once
// One user's place in the activity: the current stage (Schedule), its
// status, and the operations that move them on. An activation or a claim
// writes its grant and notification to the grant journal, then stores the
// user's new record, and only then sends them (grant_delivery.hpp), so a
// grant is never repeated by a user reloaded from an older record nor lost
// to a crash in between. The first-time record and a completion are written
// in the background, retried until stored.
//
// Every call with effects of the user (record writes, task creation, task
// reward claims) goes out with the user's turn held and waits for its answer
// however long it takes, so they form one ordered line: none is sent while an
// earlier one is unresolved, and a late answer decides what happened. An
// operation whose caller was answered before it ended (rpc::ReplySlot) runs
// on to its end; when it succeeds, the next identical call is answered as it
// would have been.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rpc/reply_slot.hpp"
#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/background.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_set.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/user_mutex.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable {

// Seconds without a call after which a user may leave the cache.
constexpr int64_t idle_seconds = 600;

// What a claim gives: success, and the claimed task items merged with the
// stage's success rewards.
struct ClaimResult {
  bool Success = false;
  List<ItemPack> Items;
};

// A user's state as a view shows it; never changed once made.
struct userView {
  std::shared_ptr<const stageSet> stages;
  int64_t schedule = 0;
  int64_t status = 0;  // of the stage at schedule

  // Schedule and every stage with the status it has for the user.
  proto::UserStageTask record() const;
  // Between stages (the current one waiting for activation) or past the last.
  bool settled() const;
  // Writes into `out` the reply carrying this view (a proto::Response with
  // only List set) in body encoding `code`, from the stages' encoded bytes:
  // exactly what rpc::Encode writes for it. False for a code without records.
  bool encodeReply(uint8_t code, std::string& out) const;

 private:
  // The status stage k (from 0) shows.
  int64_t statusAt(size_t k) const;
};

class userStage : public std::enable_shared_from_this<userStage> {
 public:
  // Where the cache entry stands. A new entry is locked until its load ends;
  // callers that waited on a failed load are refused, and callers that
  // waited on an entry dropped from the cache look the user up again.
  enum class entryState : uint8_t { loading, ready, failed, dropped };

  explicit userStage(int64_t userId) : userId(userId) {}

  const int64_t userId;
  userMutex mu;                            // serialises the user's operations, the load included
  entryState state = entryState::loading;  // guarded by mu

  // The operations below run with mu held by the caller.

  // Reads the stored progress and builds the user's stages from `config`.
  // False when the stored progress could not be read.
  rpc::Task<bool> loadData(std::shared_ptr<const stageConfig> config, backgroundWork& bg);
  // The user's view: Schedule and every stage with the status it has for the user.
  userView view() const;
  // `reply` tells whether the caller still waits when the outcome is known.
  rpc::Task<bool> activationHighlyProfitableNotification(backgroundWork& bg, rpc::ReplySlot& reply);
  rpc::Task<void> onUserFinishedRelativeTask(backgroundWork& bg);
  // A claim that finds its stage active asks the task service itself, and
  // completes and claims the stage in one go when its tasks are finished.
  rpc::Task<ClaimResult> claimHighlyProfitableAward(backgroundWork& bg, rpc::ReplySlot& reply);

  // Stores the record queued for the background writer, if any, and waits
  // until it is known whether it was stored. No error once nothing is left
  // unwritten; otherwise the record stays queued.
  rpc::Task<Error> flush(backgroundWork& bg);
  // Any thread, mu not needed: the state the last completed operation (or
  // the load) left, so a view never waits for the user's turn and never shows
  // a change half made. None before the load completes, or when the state
  // does not fit the packed form (then the view takes mu). The view keeps
  // its stages alive through `user`, handed over: every user shares one
  // stage set, whose own count every view would otherwise write.
  static std::optional<userView> committedView(std::shared_ptr<const userStage> user);
  // With mu held, when the user is handed over: later views take mu and find
  // the user gone.
  void withdrawView() { committed_.store(0, std::memory_order_release); }

  // Idle tracking; any thread.
  void updateTimeStamp();
  bool isExpire(int64_t now) const { return now > timeStamp.load(std::memory_order_relaxed); }
  // With mu held: true while a record write waits or runs.
  bool writing() const { return writerRunning; }
  // With mu held: true when the user is between stages (the current one is
  // waiting for activation) or has none left, so that reloading the user
  // later cannot change the tasks of a stage under way.
  bool settled() const;
  // The configuration the user was loaded with. Set by the load before its
  // first commit() and never changed, so readers of committedView() may use
  // it without mu.
  const stageConfig* loadedFrom() const { return config_.get(); }

 private:
  const stageViews* getCurrentStageTask() const;
  // True when the tasks exist (or there are none to create). A creation in
  // doubt waits out the settle period, so that it cannot land after a later
  // one, and counts as not done.
  rpc::Task<bool> createUserTasks(backgroundWork& bg, const List<int64_t>& tasks);
  // With the current stage active: asks the task service whether its tasks
  // are finished and completes the stage if so. A failed ask is repeated in
  // the background until the service answers.
  rpc::Task<void> checkFinished(backgroundWork& bg);
  // One ask of checkFinished; false when the task service did not answer.
  rpc::Task<bool> askFinished(backgroundWork& bg);
  static rpc::Task<void> recheckFinished(std::shared_ptr<userStage> self, std::shared_ptr<backgroundWork> bg);
  // With the change of an activation or a claim stored: makes it the state
  // views show and, when its caller was answered before, keeps its outcome
  // for the next identical call.
  void completed(rpc::ReplySlot& reply, bool claim, int64_t stage, const List<ItemPack>& items);
  // With mu held, once a change is complete: makes (Schedule, currentStatus)
  // what committedView() gives.
  void commit();
  std::string snapshot() const;
  // Stores (schedule, status) and waits until it is known whether it was
  // stored; a record queued for the background writer goes first. True once
  // stored; false when it was not, and then nothing was changed.
  rpc::Task<bool> storeRecord(backgroundWork& bg, int64_t schedule, int64_t status);
  // Queues (schedule, status) for writing in the background, retried until
  // stored; only the newest queued state is kept.
  void saveRecord(backgroundWork& bg, int64_t schedule, int64_t status);
  static rpc::Task<void> writeRecords(std::shared_ptr<userStage> self, std::shared_ptr<backgroundWork> bg);

  int64_t Schedule = 0;                    // guarded by mu
  int64_t currentStatus = 0;               // of the stage at Schedule; guarded by mu
  // Set by the load before its first commit() and never changed afterwards,
  // so readers of committed_ may use it without mu.
  std::shared_ptr<const stageSet> stages;  // guarded by mu
  std::shared_ptr<const stageConfig> config_;  // the same
  std::atomic<int64_t> timeStamp{0};       // last use plus idle_seconds
  // (Schedule, currentStatus) as of the last commit(), packed (kCommitted
  // set, Schedule in the low 32 bits, the status in the next 16); 0 before
  // the first. Stored with mu held (release), read without it (acquire).
  std::atomic<uint64_t> committed_{0};

  // Every record write happens with mu held, so writes reach the database one
  // at a time and in the order of the changes.
  proto::UserStageInfo record_;                   // the record the state in memory stands for; guarded by mu
  std::optional<proto::UserStageInfo> unwritten;  // queued for the background writer; guarded by mu
  bool writerRunning = false;                      // guarded by mu
  bool recheckRunning = false;                     // a background finished-check runs; guarded by mu

  // An activation or claim that succeeded after its caller was answered at
  // the limit; the next identical call is answered with it. Guarded by mu.
  struct lateOutcome {
    bool claim = false;
    int64_t stage = 0;     // the Schedule it activated or claimed
    List<ItemPack> items;  // what the claim gave
  };
  std::optional<lateOutcome> late_;
};

}  // namespace hp::highly_profitable
