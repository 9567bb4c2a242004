#pragma once
// One user's place in the activity: the current stage (Schedule), its
// status, and the operations that move them on. Changes are made in memory;
// the record write, grants and notifications follow in the background.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/background.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_set.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/user_mutex.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"

namespace hp::highly_profitable {

// Seconds without a call after which a user may leave the cache.
constexpr int64_t idle_seconds = 600;

// What a claim gives: success, and the claimed task items merged with the
// stage's success rewards.
struct ClaimResult {
  bool Success = false;
  List<ItemPack> Items;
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
  proto::UserStageTask view() const;
  rpc::Task<bool> activationHighlyProfitableNotification(backgroundWork& bg);
  rpc::Task<void> onUserFinishedRelativeTask(backgroundWork& bg);
  rpc::Task<ClaimResult> claimHighlyProfitableAward(backgroundWork& bg);

  // Idle tracking; any thread.
  void updateTimeStamp();
  bool isExpire(int64_t now) const { return now > timeStamp.load(std::memory_order_relaxed); }
  // True while a record write waits or runs.
  bool writing();

 private:
  const stageViews* getCurrentStageTask() const;
  rpc::Task<void> createUserTasks(const List<int64_t>& tasks);
  std::string snapshot() const;
  // Queues (schedule, status) for writing; only the newest queued state is kept.
  void saveRecord(backgroundWork& bg, int64_t schedule, int64_t status);
  static rpc::Task<void> writeRecords(std::shared_ptr<userStage> self, std::shared_ptr<backgroundWork> bg);

  int64_t Schedule = 0;                    // guarded by mu
  int64_t currentStatus = 0;               // of the stage at Schedule; guarded by mu
  std::shared_ptr<const stageSet> stages;  // guarded by mu
  std::atomic<int64_t> timeStamp{0};       // last use plus idle_seconds

  // Record writes, one at a time, in the order of the changes.
  std::mutex writeMu;
  std::optional<proto::UserStageInfo> unwritten;  // guarded by writeMu
  bool writerRunning = false;                      // guarded by writeMu
};

}  // namespace hp::highly_profitable
