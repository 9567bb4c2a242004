// The soak of late answers: 200 users walked through every stage by
// concurrent callers while the database gateway and the task service switch at
// random between answering in time, answering 1.5 to 3 times the call limit
// late, and holding calls until released, for a minute. Then the faults
// clear, the service stops gracefully and starts again, and every user walks
// to the end. Every reward must have been granted exactly once (the item
// inventory never fails here, so nothing may be missing), and no stored
// record may be behind the service's view.
//   HP_SOAK_SECONDS  how long the faults switch (default 60)
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "faults/exactly_once_fixture.hpp"

namespace hp::testing {
namespace {

constexpr int64_t kFirstLateUser = 90001;
constexpr int kLateUsers = 200;
constexpr int kLateWalkers = 16;
constexpr int kLateLimitMillis = 1000;  // PeerCallTimeout

std::chrono::seconds lateSoakTime() {
  const char* set = std::getenv("HP_SOAK_SECONDS");
  return std::chrono::seconds(set ? std::atoi(set) : 60);
}

TEST_F(ExactlyOnce, SoakOfLateAnswersGrantsExactlyOnceAndStoresWhatTheServiceShows) {
  StartPlatform({{"PeerCallTimeout", kLateLimitMillis / 1000}, {"InDoubtSettleSeconds", 3}});
  const int64_t stages = static_cast<int64_t>(entitled_.stages());
  std::atomic<int> calls{0}, refusals{0}, failedCalls{0}, done{0};

  // Walks every user to the end, `walkers` at a time, pacing each step by
  // `pace` until `slowUntil`; false for users that did not get there by `end`.
  const auto walkAll = [&](std::chrono::steady_clock::time_point slowUntil, std::chrono::milliseconds pace,
                           std::chrono::steady_clock::time_point end) {
    done = 0;
    std::vector<std::thread> walkers;
    for (int w = 0; w < kLateWalkers; ++w) {
      walkers.emplace_back([&, w, slowUntil, pace, end] {
        std::vector<int64_t> mine;
        for (int64_t u = kFirstLateUser + w; u < kFirstLateUser + kLateUsers; u += kLateWalkers) mine.push_back(u);
        while (!mine.empty() && std::chrono::steady_clock::now() < end) {
          for (auto it = mine.begin(); it != mine.end();) {
            const int64_t user = *it;
            const auto call = [&](const char* method) {
              ServiceAnswer a = Call(method, user);
              ++calls;
              if (!a.ended || a.error) ++failedCalls;
              return a;
            };
            if (WalkStep(*peers_, user, stages, call, refusals)) {
              it = mine.erase(it);
              ++done;
            } else {
              ++it;
            }
            if (std::chrono::steady_clock::now() < slowUntil) std::this_thread::sleep_for(pace);
          }
        }
      });
    }
    return walkers;
  };

  // The walk under faults goes one stage at a time and stops before the end,
  // so that users are mid-stage at the restart: a walk is about 9 steps a user.
  const auto faultsEnd = std::chrono::steady_clock::now() + lateSoakTime();
  const auto pace = std::chrono::milliseconds(lateSoakTime()) * kLateWalkers / (kLateUsers * 12);
  std::vector<std::thread> walkers = walkAll(faultsEnd, pace, faultsEnd);

  std::mt19937 random(20261217);
  int switches = 0;
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"dbengine", ""}, {"task", "CreateUserTasks"}, {"task", "ClaimTaskRewards"}, {"task", "IsTasksFinished"}};
  while (std::chrono::steady_clock::now() < faultsEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1500));
    const auto& [peer, method] = targets[random() % targets.size()];
    Request_SetFault fault{peer, "none", 0, 0, method};
    switch (random() % 3) {
      case 0: break;
      case 1:
        fault.Fault = "delay";
        fault.Millis = kLateLimitMillis * 3 / 2 + random() % (kLateLimitMillis * 3 / 2);
        break;
      case 2: fault.Fault = "hang"; break;  // released at the next switch of this peer
    }
    if (!peers_->SetFault(fault)) ++switches;
  }
  for (const char* peer : {"dbengine", "task"}) ASSERT_FALSE(peers_->ClearFault(peer));
  for (auto& w : walkers) w.join();
  const int callsUnderFaults = calls.load(), refusalsUnderFaults = refusals.load();

  // Once what was held has landed, every stored record is what the service shows.
  int behind = 0;
  for (int64_t user = kFirstLateUser; user < kFirstLateUser + kLateUsers; ++user) {
    const auto shown = [&]() -> std::optional<Record> {
      ServiceAnswer view = Call(kGet, user);
      if (!Loaded(view)) return std::nullopt;
      const int64_t schedule = view.reply.List.Schedule;
      const int64_t status =
          schedule > stages ? proto::ClaimStatus_End : view.reply.List.Tasks[schedule - 1]->Status;
      return Record{schedule, schedule > 1 && status == proto::ClaimStatus_NotActive ? proto::ClaimStatus_End : status};
    };
    if (Eventually([&] { return StoredRecord(user) == shown(); }, 10s)) continue;
    ++behind;
    ADD_FAILURE() << "user " << user << ": stored record differs from the service's view";
  }

  RestartServiceGracefully();
  walkers = walkAll({}, {}, std::chrono::steady_clock::now() + 120s);
  for (auto& w : walkers) w.join();
  EXPECT_EQ(done.load(), kLateUsers) << "users that did not get through every stage after the restart";

  int checked = 0, mismatches = 0;
  for (int64_t user = kFirstLateUser; user < kFirstLateUser + kLateUsers; ++user) {
    ++checked;
    GrantedItems expected, granted;
    const bool exact = Eventually(
        [&] {
          auto stored = StoredRecord(user);
          expected = stored ? entitled_.For(stored->first, stored->second) : GrantedItems{};
          granted = Granted(user);
          return granted == expected && stored == Record{stages + 1, proto::ClaimStatus_End};
        },
        5s);
    if (exact) continue;
    ++mismatches;
    ADD_FAILURE() << "user " << user << ": " << Missing(granted, expected).size() << " items beyond the entitlement, "
                  << Missing(expected, granted).size() << " entitled items missing";
  }
  const std::string log = service_->Output();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(behind, 0);
  Figures("late-answers-soak")("seconds", lateSoakTime().count())("users", kLateUsers)("calls", callsUnderFaults)(
      "refusals", refusalsUnderFaults)("calls_after_restart", calls.load() - callsUnderFaults)(
      "fault_switches", switches)("completed_after_reply", Occurrences(log, "completed after its reply"))(
      "answered_at_limit", Occurrences(log, "answered false, goes on"))("writes_in_doubt",
                                                                              Occurrences(log, "in doubt, reading"))(
      "users_checked", checked)("records_behind", behind)("mismatches", mismatches)
      .Print();
}

}  // namespace
}  // namespace hp::testing
