// The soak: 200 users walked through every stage by concurrent callers while
// the simulated peers' faults switch at random (none, failing writes, error
// replies, delays, calls held unanswered) for a minute, then clear. Afterwards
// each user's grants, read from the simulated inventory, must be exactly what
// the stored progress entitles the user to: nothing twice, nothing missing
// but grants the service's journal lists in doubt (one in doubt may have
// landed, so it counts either way); refused grants are retried until they land.
//   HP_SOAK_SECONDS  how long the faults switch (default 60)
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "faults/entitlement.hpp"
#include "faults/platform_fixture.hpp"

namespace hp::testing {
namespace {

constexpr int64_t kFirstSoakUser = 70001;
constexpr int kSoakUsers = 200;
constexpr int kWalkers = 16;

std::chrono::seconds soakTime() {
  const char* set = std::getenv("HP_SOAK_SECONDS");
  return std::chrono::seconds(set ? std::atoi(set) : 60);
}

struct Counts {
  std::atomic<int> calls{0}, refusals{0}, failedCalls{0}, faultSwitches{0};
};

TEST_F(PlatformTest, SoakUnderRandomFaultsGrantsExactlyOnce) {
  StartPlatform({{"PeerCallTimeout", 2}, {"GrantRetryLimitSeconds", 2}});
  const Entitlement entitled;
  const int64_t stages = static_cast<int64_t>(entitled.stages());
  Counts counts;
  std::atomic<int> done{0};

  // One step of a user's walk: look, then do what its current stage needs.
  // True once the user has claimed every stage.
  const auto step = [&](int64_t user) {
    const auto call = [&](const char* method) {
      ServiceAnswer a = Call(method, user);
      ++counts.calls;
      if (!a.ended || a.error) ++counts.failedCalls;
      return a;
    };
    return WalkStep(*peers_, user, stages, call, counts.refusals);
  };

  const auto faultsEnd = std::chrono::steady_clock::now() + soakTime();
  const auto walkEnd = faultsEnd + 120s;
  // A walk is about 9 steps per user: paced so that the walks span the faults.
  const auto pace = std::chrono::milliseconds(soakTime()) * kWalkers / (kSoakUsers * 9);
  std::vector<std::thread> walkers;
  for (int w = 0; w < kWalkers; ++w) {
    walkers.emplace_back([&, w] {
      std::vector<int64_t> mine;
      for (int64_t u = kFirstSoakUser + w; u < kFirstSoakUser + kSoakUsers; u += kWalkers) mine.push_back(u);
      while (!mine.empty() && std::chrono::steady_clock::now() < walkEnd) {
        for (auto it = mine.begin(); it != mine.end();) {
          if (step(*it)) {
            it = mine.erase(it);
            ++done;
          } else {
            ++it;
          }
          if (std::chrono::steady_clock::now() < faultsEnd) std::this_thread::sleep_for(pace);
        }
      }
    });
  }

  // The faults: every 0.5 to 2.5 s one peer's fault changes, or all clear.
  std::mt19937 random(20261215);
  const std::vector<std::string> peers = {"dbengine", "platformconfig", "task", "item_inventory", "notification",
                                          "Server"};
  while (std::chrono::steady_clock::now() < faultsEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 2000));
    const std::string& peer = peers[random() % peers.size()];
    devplatform::Request_SetFault fault{peer, "none"};
    switch (random() % 5) {
      case 0: break;
      case 1: fault.Fault = peer == "dbengine" ? "fail-writes" : "fail"; break;
      case 2: fault = {peer, "fail"}; break;
      case 3: fault = {peer, "delay", static_cast<int64_t>(200 + random() % 1300)}; break;
      case 4: fault = {peer, "hang"}; break;
    }
    if (!peers_->SetFault(fault)) ++counts.faultSwitches;
  }
  for (const std::string& peer : peers) ASSERT_FALSE(peers_->ClearFault(peer));
  for (auto& w : walkers) w.join();
  EXPECT_EQ(done.load(), kSoakUsers) << "users that did not get through every stage once the faults cleared";

  // Grants are sent in the background, retried until they land.
  const std::string db = dir_ / "dev-platform.sqlite";
  const std::string journalPath = dir_ / "run/data/grant_journal.sqlite";
  EXPECT_TRUE(Eventually([&] { return JournalReading::Read(journalPath).waiting() == 0; }, 60s))
      << "grants still waiting for delivery";
  const JournalReading journal = JournalReading::Read(journalPath);
  const std::map<int64_t, GrantedItems>& failed = journal.doubtfulGrants;
  size_t failedLogged = 0;
  for (const auto& [user, items] : failed) failedLogged += items.size();
  int checked = 0, mismatches = 0;
  for (int64_t user = kFirstSoakUser; user < kFirstSoakUser + kSoakUsers; ++user) {
    auto stored = StoredRecord(user);
    const GrantedItems expected = stored ? entitled.For(stored->first, stored->second) : GrantedItems{};
    const GrantedItems granted = Entitlement::Granted(db, user);
    auto it = failed.find(user);
    const GrantedItems logged = it == failed.end() ? GrantedItems{} : it->second;
    const GrantedItems extra = Missing(granted, expected);
    const GrantedItems unlogged = Missing(Missing(expected, granted), logged);
    ++checked;
    if (extra.empty() && unlogged.empty()) continue;
    ++mismatches;
    ADD_FAILURE() << "user " << user << " stored " << (stored ? stored->first : 0) << "/"
                  << (stored ? stored->second : 0) << ": " << extra.size() << " items beyond the entitlement ("
                  << (extra.empty() ? GrantedItem{} : extra[0]) << "...), " << unlogged.size()
                  << " entitled items missing and not listed in doubt";
  }
  EXPECT_EQ(mismatches, 0);
  Figures("exactly-once-soak")("seconds", soakTime().count())("users", kSoakUsers)("calls", counts.calls.load())(
      "refusals", counts.refusals.load())("failed_calls", counts.failedCalls.load())(
      "fault_switches", counts.faultSwitches.load())("peer_calls_failed_by_fault", Occurrences(PeersLog(), "by fault"))("in_doubt_items", failedLogged)("users_checked", checked)(
      "completed", done.load())("mismatches", mismatches)
      .Print();
}

}  // namespace
}  // namespace hp::testing
