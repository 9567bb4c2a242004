#pragma once
// What the activity's tests share: the six peers faked on the fallback
// server (one for the whole test program), a database behind the fake
// gateway that keeps users' records in memory, and a log to read back.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "servers/micros/highly_profitable/proto/records.hpp"
#include "support/fake_peers.hpp"
#include "utils/error.hpp"

namespace hp::testing {

// Never destroyed: background calls may still reach it while the program ends.
inline FakePeers& Peers() {
  static FakePeers* peers = new FakePeers();
  return *peers;
}

// One accepted record write.
struct StoredWrite {
  int64_t UserId = 0;
  int64_t Schedule = 0;
  int64_t Status = 0;
  bool operator==(const StoredWrite&) const = default;
  friend void PrintTo(const StoredWrite& w, std::ostream* os) {
    *os << "{user " << w.UserId << ": " << w.Schedule << ", " << w.Status << "}";
  }
};

// The two stored procedures over an in-memory table, answering the fake
// gateway while it lives.
class FakeStore {
 public:
  FakeStore() {
    Peers().SetExecute([this](const std::string& sql) { return answer(sql); });
  }
  ~FakeStore() {
    Peers().SetExecute([](const std::string&) { return Result<std::string>(std::string()); });
  }

  void Put(int64_t userId, int64_t schedule, int64_t status) {
    std::lock_guard lock(mu_);
    rows_[userId] = {schedule, status};
  }
  std::optional<highly_profitable::proto::UserStageInfo> Get(int64_t userId) const {
    std::lock_guard lock(mu_);
    auto it = rows_.find(userId);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  // Answers the user's reads with `text`, or with an error reply.
  void SetReadAnswer(int64_t userId, Result<std::string> text) {
    std::lock_guard lock(mu_);
    readAnswers_.insert_or_assign(userId, std::move(text));
  }
  void ClearReadAnswer(int64_t userId) {
    std::lock_guard lock(mu_);
    readAnswers_.erase(userId);
  }
  // The next `n` writes fail with an error reply.
  void FailWrites(int n) {
    std::lock_guard lock(mu_);
    failWrites_ = n;
  }
  // Record writes wait (blocking the fake gateway's thread) from HoldWrites()
  // until ReleaseWrites(); HeldWrites() counts those waiting.
  void HoldWrites() {
    std::lock_guard lock(holdMu_);
    holding_ = true;
  }
  void ReleaseWrites() {
    {
      std::lock_guard lock(holdMu_);
      holding_ = false;
    }
    released_.notify_all();
  }
  int HeldWrites() const {
    std::lock_guard lock(holdMu_);
    return held_;
  }
  std::vector<StoredWrite> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Reads(int64_t userId) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(userId);
    return it == reads_.end() ? 0 : it->second;
  }
  void ClearWrites() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

 private:
  void waitIfHeld(const std::string& sql) {
    if (sql.find("SaveStageRecord") == std::string::npos) return;
    std::unique_lock lock(holdMu_);
    ++held_;
    released_.wait(lock, [this] { return !holding_; });
    --held_;
  }

  Result<std::string> answer(const std::string& sql) {
    waitIfHeld(sql);
    static const std::regex read(R"(^declare @UserID INT; set @UserID=(-?\d+); exec WS_HighlyProfitable_GetUserStageInfo @UserID$)");
    static const std::regex write(
        R"(^declare @UserID INT; set @UserID=(-?\d+); declare @Schedule INT; set @Schedule=(-?\d+); )"
        R"(declare @Status TINYINT; set @Status=(-?\d+); declare @Crdate VARCHAR\(20\); )"
        R"(set @Crdate='\d{4}-\d\d-\d\d \d\d:\d\d:\d\d'; exec WS_HighlyProfitable_SaveStageRecord @UserID,@Schedule,@Status,@Crdate$)");
    std::smatch m;
    std::lock_guard lock(mu_);
    if (std::regex_match(sql, m, read)) {
      const int64_t userId = std::stoll(m[1]);
      ++reads_[userId];
      if (auto it = readAnswers_.find(userId); it != readAnswers_.end()) return it->second;
      auto row = rows_.find(userId);
      if (row == rows_.end()) return std::string("[]");
      return "[{\"Schedule\":" + std::to_string(row->second.Schedule) +
             ",\"Status\":" + std::to_string(row->second.Status) + "}]";
    }
    if (std::regex_match(sql, m, write)) {
      if (failWrites_ > 0) {
        --failWrites_;
        return Error("database unavailable");
      }
      StoredWrite w{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};
      writes_.push_back(w);
      rows_[w.UserId] = {w.Schedule, w.Status};
      return std::string("[]");
    }
    return Error("unexpected batch: " + sql);
  }

  mutable std::mutex mu_;
  std::map<int64_t, highly_profitable::proto::UserStageInfo> rows_;  // guarded by mu_
  std::map<int64_t, Result<std::string>> readAnswers_;               // guarded by mu_
  std::map<int64_t, int> reads_;                                     // guarded by mu_
  std::vector<StoredWrite> writes_;                                  // guarded by mu_
  int failWrites_ = 0;                                               // guarded by mu_
  mutable std::mutex holdMu_;
  std::condition_variable released_;  // with holdMu_
  bool holding_ = false;              // guarded by holdMu_
  int held_ = 0;                      // guarded by holdMu_
};

// Waits (a few seconds at most) until `done` holds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace hp::testing
