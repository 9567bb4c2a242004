#pragma once
// What the simulated peers keep, in one SQLite file: the stage records of
// the database gateway, the configuration store's entries, the users' tasks,
// the inventory's grants and the notifications sent.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "admin_records.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "servers/micros/notification/proto/records.hpp"
#include "database/sqlite.hpp"
#include "utils/error.hpp"

namespace hp::devplatform {

using database::Database;
using database::Rows;
using database::SqlValue;

using item_inventory::proto::ItemPack;

// The grant description of task rewards, which the task service grants itself when they are claimed.
inline constexpr std::string_view kTaskRewardsDesc = "task rewards";

// Safe for concurrent use; every call blocks on the file, so RPC operations
// run them off the I/O threads.
class PlatformStore {
 public:
  // Opens the file at `path` and creates the missing tables.
  static Result<std::shared_ptr<PlatformStore>> Open(const std::string& path);

  // dbengine: runs a statement-builder batch (dbengine.hpp).
  Result<std::string> Execute(std::string_view batch);

  // platformconfig: the stored value, empty when there is none.
  Result<std::string> GetConfig(const std::string& name);
  Error SetConfig(const std::string& name, const std::string& value);

  // task: created tasks start unfinished and unclaimed (again, when created anew).
  Error CreateUserTasks(int64_t userId, const List<int64_t>& tasks);
  // True when every listed task was created for the user and is finished.
  Result<bool> IsTasksFinished(int64_t userId, const List<int64_t>& tasks);
  // Finishes the listed tasks (all of the user's when the list is empty) and
  // returns those that were not finished before, in id order.
  Result<List<int64_t>> FinishUserTasks(int64_t userId, const List<int64_t>& tasks);
  // Claims the listed tasks that are finished and not yet claimed: grants
  // their rewards (kTaskRewardsDesc) and returns them.
  Result<List<ItemPack>> ClaimTaskRewards(int64_t userId, const List<int64_t>& tasks,
                                          const std::map<int64_t, List<ItemPack>>& rewards);

  // item_inventory.
  Error AddItems(const item_inventory::proto::Request_AddItems& request);
  Result<List<Grant>> GetUserItems(int64_t userId);

  // notification.
  Error AddNotification(const notification::proto::Request_AddNotification& request);

  // See Database::Trace.
  void Trace(std::function<void(std::string_view)> onStatement);

 private:
  explicit PlatformStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  // Requires mu_.
  Error addGrants(int64_t userId, const List<ItemPack>& items, int64_t logType, const std::string& desc);

  std::mutex mu_;
  std::unique_ptr<Database> db_;  // guarded by mu_
};

}  // namespace hp::devplatform
