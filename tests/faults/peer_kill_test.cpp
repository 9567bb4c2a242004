// The peers killed (SIGKILL) while users are being loaded and activated, then
// started again: calls fail cleanly (answered, refused, no hang), the pool
// entries of the dead peers are dropped, and later calls reconnect.
#include <thread>

#include "faults/platform_fixture.hpp"

namespace hp::testing {
namespace {

constexpr int64_t kFirstKillUser = 20001;
constexpr size_t kBatch = 16;   // users in flight at a time
constexpr size_t kBatches = 8;  // killed in batch 3, started again before batch 5

struct Tally {
  int calls = 0, ok = 0, refused = 0, errors = 0, unanswered = 0;
  std::vector<double> ms;

  void add(const ServiceAnswer& a, bool ok_) {
    ++calls;
    if (!a.ended) {
      ++unanswered;
      return;
    }
    ms.push_back(Millis(a.took));
    if (a.error) {
      ++errors;
    } else if (ok_) {
      ++ok;
    } else {
      ++refused;
    }
  }
};

TEST_F(PlatformTest, PeersKilledInTheMiddleOfCallsAndStartedAgain) {
  StartPlatform();
  std::vector<int64_t> users;
  std::vector<bool> activated;  // by user index
  Tally tally;
  double downMs = 0;
  int cutByKill = 0;  // loads of the batch in flight at the kill
  std::chrono::steady_clock::time_point killedAt;

  for (size_t b = 0; b < kBatches; ++b) {
    if (b == 5) {
      peers_->Start();
      downMs = Millis(std::chrono::steady_clock::now() - killedAt);
    }
    std::vector<int64_t> batch;
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(kFirstKillUser + static_cast<int64_t>(users.size() + i));
    // The batch killed in flight reads from a slowed database, so that its
    // loads are surely waiting on the peers when they die.
    if (b == 3) {
      ASSERT_FALSE(peers_->SetFault({"dbengine", "delay", 300}));
    }
    std::vector<std::future<ServiceAnswer>> loads;
    for (int64_t user : batch) loads.push_back(Start(kGet, user));
    if (b == 3) {
      std::this_thread::sleep_for(100ms);
      peers_->Kill();
      killedAt = std::chrono::steady_clock::now();
    }
    for (auto& load : loads) {
      ServiceAnswer a = Await(load, kCallLimit);
      tally.add(a, Loaded(a));
      if (b == 3) cutByKill += Refused(a);
      EXPECT_TRUE(!a.ended || Loaded(a) || Refused(a)) << "a view that is neither loaded nor empty";
    }
    for (const ServiceAnswer& a : CallAll(kActivate, batch)) {
      tally.add(a, a.reply.Success);
      activated.push_back(a.ended && !a.error && a.reply.Success);
    }
    users.insert(users.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(tally.unanswered, 0) << "calls that did not end within " << Millis(kCallLimit) << " ms";
  EXPECT_EQ(tally.errors, 0) << "the service itself failed calls";
  EXPECT_TRUE(service_->running());
  // The pool dropped the handles whose connections the kill ended.
  const std::string output = service_->Output();
  EXPECT_NE(output.find("client_event.ClientConnectionClose [dbengine]"), std::string::npos);
  EXPECT_EQ(cutByKill, static_cast<int>(kBatch)) << "loads waiting on the peers when they died, answered refused";

  // Every user that was refused loads and activates now.
  int recovered = 0, needed = 0;
  const auto retryStart = std::chrono::steady_clock::now();
  for (size_t i = 0; i < users.size(); ++i) {
    if (activated[i]) continue;
    ++needed;
    const bool done =
        Eventually([&] { return Loaded(Call(kGet, users[i])) && Call(kActivate, users[i]).reply.Success; }, 15s);
    recovered += done;
    EXPECT_TRUE(done) << "user " << users[i] << " did not recover";
  }
  const double retryMs = Millis(std::chrono::steady_clock::now() - retryStart);
  EXPECT_GT(needed, 0);

  // Each user's activation reaches the database, the failed writes retried.
  size_t stored = 0;
  Eventually(
      [&] {
        stored = 0;
        for (int64_t user : users) stored += StoredRecord(user) == std::pair<int64_t, int64_t>{1, 1};
        return stored == users.size();
      },
      20s);
  EXPECT_EQ(stored, users.size()) << "users whose stored record is not (1, 1)";

  Figures("peer-kill")("calls", tally.calls)("ok", tally.ok)("refused", tally.refused)("errors", tally.errors)(
      "unanswered", tally.unanswered)("loads_in_flight_at_kill", cutByKill)("p50_ms", Quantile(tally.ms, 0.5))(
      "max_ms", Quantile(tally.ms, 1))("kill_to_restart_ms", downMs)("users", users.size())("recovered", recovered)(
      "recovery_needed", needed)("recovery_ms", retryMs)("stored_ok", stored)
      .Print();
}

}  // namespace
}  // namespace hp::testing
