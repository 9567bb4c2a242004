#pragma once
// What a user's stored progress entitles it to, against what the simulated
// inventory granted: the check of the exactly-once tests. Stages and task
// rewards come from dev-platform's sandbox, grants from its SQLite file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "database/sqlite.hpp"
#include "store.hpp"
#include "support/process.hpp"

namespace hp::testing {

// One granted item as the inventory keeps it.
struct GrantedItem {
  int64_t ItemId = 0;
  int64_t Count = 0;
  int64_t Day = 0;
  int64_t LogType = 0;
  std::string Desc;

  auto operator<=>(const GrantedItem&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const GrantedItem& g) {
    return os << "{" << g.ItemId << " x" << g.Count << " day " << g.Day << " log " << g.LogType << " " << g.Desc << "}";
  }
};
using GrantedItems = std::vector<GrantedItem>;  // sorted

inline GrantedItems Sorted(GrantedItems items) {
  std::sort(items.begin(), items.end());
  return items;
}

// Items in `of` that `in` does not hold (as many times as they are missing).
inline GrantedItems Missing(const GrantedItems& of, const GrantedItems& in) {
  GrantedItems out;
  std::set_difference(of.begin(), of.end(), in.begin(), in.end(), std::back_inserter(out));
  return out;
}

class Entitlement {
 public:
  Entitlement() {
    const auto read = [](const std::string& path) {
      std::ifstream in(SourcePath(path));
      return nlohmann::json::parse(in);
    };
    std::map<int64_t, nlohmann::json> taskRewards;
    for (const auto& task : read("tools/dev-platform/sandbox/tasks.json")) taskRewards[task["TaskId"]] = task["Rewards"];
    for (const auto& stage : read("tools/dev-platform/sandbox/serviceconf/activity_highly_profitable.json")) {
      Stage s;
      s.paid = items(stage["PaidRewards"], 100, kAwardDesc);
      s.claimed = items(stage["SuccessRewards"], 100, kAwardDesc);
      for (int64_t task : stage["Tasks"]) {
        for (const GrantedItem& item : items(taskRewards[task], 0, std::string(devplatform::kTaskRewardsDesc))) {
          s.claimed.push_back(item);
        }
      }
      stages_.push_back(std::move(s));
    }
  }

  size_t stages() const { return stages_.size(); }

  // The items a user whose stored record is (schedule, status) has been
  // granted: every claimed stage's paid, success and task rewards, and the
  // paid rewards of an activated or completed current stage.
  GrantedItems For(int64_t schedule, int64_t status) const {
    GrantedItems out;
    for (int64_t k = 1; k <= static_cast<int64_t>(stages_.size()); ++k) {
      const Stage& s = stages_[k - 1];
      if (k < schedule || (k == schedule && (status == 1 || status == 2))) {
        out.insert(out.end(), s.paid.begin(), s.paid.end());
      }
      if (k < schedule) out.insert(out.end(), s.claimed.begin(), s.claimed.end());
    }
    return Sorted(std::move(out));
  }

  // What the inventory in dev-platform's file `db` granted to `userId`.
  static GrantedItems Granted(const std::string& db, int64_t userId) {
    GrantedItems out;
    auto open = database::Database::Open(db);
    if (!open.ok()) {
      ADD_FAILURE() << open.error().message();
      return out;
    }
    auto rows = open.value()->Query(
        "SELECT ItemId, Count, Day, LogType, Description FROM item_grant WHERE UserId = ?1", {userId});
    if (!rows.ok()) {
      ADD_FAILURE() << rows.error().message();
      return out;
    }
    for (const auto& row : rows.value().values) {
      out.push_back({std::get<int64_t>(row[0]), std::get<int64_t>(row[1]), std::get<int64_t>(row[2]),
                     std::get<int64_t>(row[3]), std::get<std::string>(row[4])});
    }
    return Sorted(std::move(out));
  }

 private:
  static constexpr char kAwardDesc[] = "highly profitable award";
  struct Stage {
    GrantedItems paid;
    GrantedItems claimed;  // success rewards and task rewards
  };
  static GrantedItems items(const nlohmann::json& list, int64_t logType, const std::string& desc) {
    GrantedItems out;
    for (const auto& item : list) {
      out.push_back({item["ItemId"], item["Count"], item.value("Day", int64_t{0}), logType, desc});
    }
    return out;
  }

  std::vector<Stage> stages_;
};

// The service's grant journal (its data/grant_journal.sqlite), as the tests
// check it.
struct JournalReading {
  std::map<std::string, int64_t> states;           // entries by state
  std::map<int64_t, GrantedItems> doubtfulGrants;  // items of grants in doubt, by user

  int64_t count(const std::string& state) const {
    auto it = states.find(state);
    return it == states.end() ? 0 : it->second;
  }
  // Entries the service still works on: not delivered, cancelled or in doubt.
  int64_t waiting() const { return count("recording") + count("pending") + count("sent") + count("retrying"); }

  static JournalReading Read(const std::string& path) {
    JournalReading out;
    auto open = database::Database::Open(path);
    if (!open.ok()) {
      ADD_FAILURE() << open.error().message();
      return out;
    }
    auto rows = open.value()->Query("SELECT state, kind, user_id, body FROM entries");
    if (!rows.ok()) {
      ADD_FAILURE() << rows.error().message();
      return out;
    }
    for (const auto& row : rows.value().values) {
      const std::string state = std::get<std::string>(row[0]);
      ++out.states[state];
      if (state != "in_doubt" || std::get<std::string>(row[1]) != "grant") continue;
      GrantedItems& items = out.doubtfulGrants[std::get<int64_t>(row[2])];
      for (const auto& item : nlohmann::json::parse(std::get<std::string>(row[3]))) {
        items.push_back({item["ItemId"], item["Count"], item.value("Day", int64_t{0}), 100, "highly profitable award"});
      }
    }
    for (auto& [user, items] : out.doubtfulGrants) items = Sorted(std::move(items));
    return out;
  }
};

}  // namespace hp::testing
