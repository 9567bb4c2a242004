/*
 * Keeps the simulated peers' data in one SQLite database behind a single mutex. Open creates the
 * tables, and each public operation then takes mu_ for its whole run, so the queries of one call
 * are never interleaved with those of another call on the same store. Changes that may take
 * several statements run inside Database::Transaction, whose callback reports failure by returning
 * an Error. Task claims and direct item additions meet in addGrants, which writes the rows that
 * GetUserItems reads back.
 */
#include "store.hpp"

#include <algorithm>

#include "dbengine.hpp"
#include "servers/common/time.hpp"

namespace hp::devplatform {
namespace {

// IF NOT EXISTS lets an existing file be opened again with its rows kept, but it also means that a
// column changed here does not reach a table already there. The (UserId, TaskId) key is what the
// upsert in CreateUserTasks conflicts on.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS platform_config (Name TEXT PRIMARY KEY, Value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS user_task (UserId INTEGER NOT NULL, TaskId INTEGER NOT NULL, "
    "Finished INTEGER NOT NULL, Claimed INTEGER NOT NULL, PRIMARY KEY (UserId, TaskId))",
    "CREATE TABLE IF NOT EXISTS item_grant (Id INTEGER PRIMARY KEY AUTOINCREMENT, UserId INTEGER NOT NULL, "
    "ItemId INTEGER NOT NULL, Count INTEGER NOT NULL, Day INTEGER NOT NULL, LogType INTEGER NOT NULL, "
    "Description TEXT NOT NULL, ExpireTime INTEGER NOT NULL, Time TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS notification (Id INTEGER PRIMARY KEY AUTOINCREMENT, UserId INTEGER NOT NULL, "
    "NotificationId INTEGER NOT NULL, Data TEXT NOT NULL, Time TEXT NOT NULL)",
};

Error errorOf(const Result<Rows>& r) { return r.ok() ? Error() : r.error(); }

// A value of another type, NULL included, reads as 0. The index is not checked, so `i` must be
// below the number of selected columns.
int64_t integerAt(const std::vector<SqlValue>& row, size_t i) {
  const auto* v = std::get_if<int64_t>(&row[i]);
  return v ? *v : 0;
}

std::string textAt(const std::vector<SqlValue>& row, size_t i) {
  const auto* v = std::get_if<std::string>(&row[i]);
  return v ? *v : std::string();
}

}  // namespace

Result<std::shared_ptr<PlatformStore>> PlatformStore::Open(const std::string& path) {
  Result<std::unique_ptr<Database>> db = Database::Open(path);
  if (!db.ok()) return db.error();
  if (Error err = CreateStageRecordTable(*db.value())) return err;
  for (std::string_view sql : kSchema) {
    if (Error err = errorOf(db.value()->Query(sql))) return err;
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PlatformStore>(new PlatformStore(std::move(db.value())));
}

Result<std::string> PlatformStore::Execute(std::string_view batch) {
  std::lock_guard lock(mu_);
  return RunBatch(*db_, batch);
}

Result<std::string> PlatformStore::GetConfig(const std::string& name) {
  std::lock_guard lock(mu_);
  Result<Rows> rows = db_->Query("SELECT Value FROM platform_config WHERE Name = ?1", {name});
  if (!rows.ok()) return rows.error();
  // A missing name and a stored empty value give the same result.
  return rows.value().values.empty() ? std::string() : textAt(rows.value().values[0], 0);
}

Error PlatformStore::SetConfig(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  return errorOf(db_->Query(
      "INSERT INTO platform_config (Name, Value) VALUES (?1, ?2) "
      "ON CONFLICT (Name) DO UPDATE SET Value = excluded.Value",
      {name, value}));
}

Error PlatformStore::CreateUserTasks(int64_t userId, const List<int64_t>& tasks) {
  std::lock_guard lock(mu_);
  // Creating a task again clears both flags, so a task already claimed can be finished and claimed
  // once more.
  return db_->Transaction([&] {
    for (int64_t task : tasks) {
      Error err = errorOf(db_->Query(
          "INSERT INTO user_task (UserId, TaskId, Finished, Claimed) VALUES (?1, ?2, 0, 0) "
          "ON CONFLICT (UserId, TaskId) DO UPDATE SET Finished = 0, Claimed = 0",
          {userId, task}));
      if (err) return err;
    }
    return Error();
  });
}

Result<bool> PlatformStore::IsTasksFinished(int64_t userId, const List<int64_t>& tasks) {
  std::lock_guard lock(mu_);
  for (int64_t task : tasks) {
    Result<Rows> rows =
        db_->Query("SELECT Finished FROM user_task WHERE UserId = ?1 AND TaskId = ?2", {userId, task});
    if (!rows.ok()) return rows.error();
    // A task never created for the user counts as unfinished. The first such task settles the
    // answer; an empty list falls through to true.
    if (rows.value().values.empty() || integerAt(rows.value().values[0], 0) == 0) return false;
  }
  return true;
}

Result<List<int64_t>> PlatformStore::FinishUserTasks(int64_t userId, const List<int64_t>& tasks) {
  std::lock_guard lock(mu_);
  List<int64_t> finished = List<int64_t>::MakeEmpty();
  Error err = db_->Transaction([&] {
    // The open tasks are collected before the updates below change the column this query filters
    // on.
    Result<Rows> open =
        db_->Query("SELECT TaskId FROM user_task WHERE UserId = ?1 AND Finished = 0 ORDER BY TaskId", {userId});
    if (!open.ok()) return open.error();
    for (const auto& row : open.value().values) {
      const int64_t task = integerAt(row, 0);
      // The loop runs over the user's open tasks and not over the request, so unknown ids and
      // repeats have no effect and the result is in id order. With 3, 5 and 9 open, a request for
      // {9, 3, 4} finishes and returns {3, 9}.
      if (!tasks.empty() && std::find(tasks.begin(), tasks.end(), task) == tasks.end()) continue;
      if (Error e = errorOf(db_->Query("UPDATE user_task SET Finished = 1 WHERE UserId = ?1 AND TaskId = ?2",
                                       {userId, task}))) {
        return e;
      }
      finished.push_back(task);
    }
    return Error();
  });
  if (err) return err;
  return finished;
}

Result<List<ItemPack>> PlatformStore::ClaimTaskRewards(int64_t userId, const List<int64_t>& tasks,
                                                       const std::map<int64_t, List<ItemPack>>& rewards) {
  std::lock_guard lock(mu_);
  List<ItemPack> items = List<ItemPack>::MakeEmpty();
  Error err = db_->Transaction([&] {
    for (int64_t task : tasks) {
      // Test and claim are one statement: RETURNING gives a row just when this update set the
      // flag. For tasks {7, 7} the second pass finds Claimed = 1, gets no row and grants nothing,
      // so rewards are not paid twice.
      Result<Rows> claimed = db_->Query(
          "UPDATE user_task SET Claimed = 1 WHERE UserId = ?1 AND TaskId = ?2 AND Finished = 1 AND Claimed = 0 "
          "RETURNING TaskId",
          {userId, task});
      if (!claimed.ok()) return claimed.error();
      if (claimed.value().values.empty()) continue;
      // A task without an entry in `rewards` stays marked as claimed and adds no items.
      if (auto it = rewards.find(task); it != rewards.end()) {
        for (const ItemPack& item : it->second) items.push_back(item);
      }
    }
    // The grants are written inside the same transaction as the claims, so that an error from
    // either reaches Transaction as the callback's result.
    return items.empty() ? Error() : addGrants(userId, items, 0, std::string(kTaskRewardsDesc));
  });
  if (err) return err;
  return items;
}

Error PlatformStore::AddItems(const item_inventory::proto::Request_AddItems& request) {
  std::lock_guard lock(mu_);
  return db_->Transaction([&] { return addGrants(request.UserId, request.Items, request.LogType, request.Desc); });
}

// Takes no lock itself: mu_ is not recursive, and both callers already hold it. They also supply
// the transaction around the inserts.
Error PlatformStore::addGrants(int64_t userId, const List<ItemPack>& items, int64_t logType, const std::string& desc) {
  // Read once, so that all items of one call carry the same time.
  const std::string now = common::GetNowTimeStr();
  for (const ItemPack& item : items) {
    Error err = errorOf(db_->Query(
        "INSERT INTO item_grant (UserId, ItemId, Count, Day, LogType, Description, ExpireTime, Time) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)",
        {userId, item.ItemId, item.Count, item.Day, logType, desc, now}));
    if (err) return err;
  }
  return Error();
}

Result<List<Grant>> PlatformStore::GetUserItems(int64_t userId) {
  std::lock_guard lock(mu_);
  // The column order must match the indexes below and the field order of Grant, which is filled by
  // position. Ordering by Id returns the grants as they were inserted.
  Result<Rows> rows = db_->Query(
      "SELECT ItemId, Count, Day, LogType, Description, Time FROM item_grant WHERE UserId = ?1 ORDER BY Id", {userId});
  if (!rows.ok()) return rows.error();
  List<Grant> grants = List<Grant>::MakeEmpty();
  for (const auto& row : rows.value().values) {
    grants.push_back(Grant{integerAt(row, 0), integerAt(row, 1), integerAt(row, 2), integerAt(row, 3), textAt(row, 4),
                           textAt(row, 5)});
  }
  return grants;
}

Error PlatformStore::AddNotification(const notification::proto::Request_AddNotification& request) {
  std::lock_guard lock(mu_);
  // A plain insert with no check for repeats: sending the same notification twice stores two rows.
  return errorOf(db_->Query("INSERT INTO notification (UserId, NotificationId, Data, Time) VALUES (?1, ?2, ?3, ?4)",
                            {request.UserId, request.NotificationId, request.Data, common::GetNowTimeStr()}));
}

void PlatformStore::Trace(std::function<void(std::string_view)> onStatement) {
  // Statements run with mu_ held, so a callback invoked during one must not call back into this
  // store, or it would deadlock.
  std::lock_guard lock(mu_);
  db_->Trace(std::move(onStatement));
}

}  // namespace hp::devplatform
