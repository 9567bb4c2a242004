// The database gateway failing every write for a while: users load and their
// first-time records are retried in the background, activations are refused
// (nothing is granted before its record is stored), and once writes work
// again every user's latest state is stored, no older state landing after a
// newer one.
#include <map>
#include <thread>

#include "batch.hpp"
#include "faults/platform_fixture.hpp"

namespace hp::testing {
namespace {

constexpr int64_t kFirstWriteUser = 30001;
constexpr size_t kWriteUsers = 40;

using Record = std::pair<int64_t, int64_t>;  // (Schedule, Status)

// The records one user's operations write, in order: first load, activation,
// completion, claim, activation of stage 2.
const std::vector<Record> kWrites = {{1, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 1}};

// Each user's record writes that dev-platform stored, in the order it stored
// them, read from its log lines "dbengine.Execute [<batch>] -> ...".
std::map<int64_t, std::vector<Record>> storedWrites(const std::string& log) {
  constexpr std::string_view kStart = "dbengine.Execute [";
  std::map<int64_t, std::vector<Record>> writes;
  for (size_t at = log.find(kStart); at != std::string::npos; at = log.find(kStart, at + 1)) {
    const size_t begin = at + kStart.size();
    const size_t end = log.find("] -> ", begin);
    if (end == std::string::npos) break;
    auto batch = devplatform::ParseBatch(std::string_view(log).substr(begin, end - begin));
    if (!batch.ok() || batch.value().procName != "WS_HighlyProfitable_SaveStageRecord") continue;
    const auto& p = batch.value().params;
    writes[std::get<int64_t>(p[0].value)].push_back({std::get<int64_t>(p[1].value), std::get<int64_t>(p[2].value)});
  }
  return writes;
}

TEST_F(PlatformTest, FailedWritesAreRetriedInOrderUntilTheDatabaseTakesThem) {
  StartPlatform();
  std::vector<int64_t> users;
  for (size_t i = 0; i < kWriteUsers; ++i) users.push_back(kFirstWriteUser + static_cast<int64_t>(i));
  ASSERT_FALSE(peers_->SetFault({"dbengine", "fail-writes"}));

  // Loaded, activated and completed while no write gets through. A load the
  // failing writes took down with them (see the next test) is asked again.
  int refusedLoads = 0;
  std::vector<ServiceAnswer> loads = CallAll(kGet, users);
  for (size_t i = 0; i < users.size(); ++i) {
    if (Loaded(loads[i])) continue;
    ++refusedLoads;
    EXPECT_TRUE(Eventually([&] { return Loaded(Call(kGet, users[i])); }, 10s)) << "user " << users[i];
  }
  size_t refusedActivations = 0;
  for (const ServiceAnswer& a : CallAll(kActivate, users)) {
    EXPECT_TRUE(a.ended && !a.error && !a.reply.Success);
    refusedActivations += a.ended && !a.reply.Success;
  }
  std::this_thread::sleep_for(1s);  // the writers retry meanwhile
  size_t storedDuringFault = 0;
  for (int64_t user : users) storedDuringFault += StoredRecord(user).has_value();
  EXPECT_EQ(storedDuringFault, 0u) << "writes got through the fault";
  EXPECT_EQ(Occurrences(PeersLog(), "item_inventory.AddItems"), 0u) << "granted before the record was stored";
  const size_t failedWrites = Occurrences(PeersLog(), "dbengine.Execute failed by fault");
  EXPECT_GE(failedWrites, kWriteUsers) << "the service did not try its writes";

  // Writes work again while the users go through stage 1 and activate stage
  // 2, racing the retries of their older states.
  ASSERT_FALSE(peers_->ClearFault("dbengine"));
  const auto cleared = std::chrono::steady_clock::now();
  for (const ServiceAnswer& a : CallAll(kActivate, users)) EXPECT_TRUE(a.ended && a.reply.Success);
  for (int64_t user : users) ASSERT_FALSE(peers_->FinishUserTasks(user));
  for (const ServiceAnswer& a : CallAll(kFinished, users)) EXPECT_TRUE(a.ended && !a.error);
  for (const ServiceAnswer& a : CallAll(kClaim, users)) EXPECT_TRUE(a.ended && a.reply.Success);
  for (const ServiceAnswer& a : CallAll(kActivate, users)) EXPECT_TRUE(a.ended && a.reply.Success);

  size_t latest = 0;
  Eventually(
      [&] {
        latest = 0;
        for (int64_t user : users) latest += StoredRecord(user) == kWrites.back();
        return latest == users.size();
      },
      30s);
  const double recoveryMs = Millis(std::chrono::steady_clock::now() - cleared);
  EXPECT_EQ(latest, users.size()) << "users whose latest state is not stored";

  // Stored in order: each user's writes follow kWrites, skipping states that a newer one replaced.
  const auto writes = storedWrites(PeersLog());
  size_t storedCount = 0;
  for (int64_t user : users) {
    auto it = writes.find(user);
    ASSERT_NE(it, writes.end()) << "no write stored for user " << user;
    storedCount += it->second.size();
    auto next = kWrites.begin();
    for (const Record& r : it->second) {
      next = std::find(next, kWrites.end(), r);
      ASSERT_NE(next, kWrites.end()) << "user " << user << ": (" << r.first << ", " << r.second
                                     << ") stored after a newer state or never written";
      ++next;
    }
  }

  Figures("failing-writes")("users", users.size())("refused_loads", refusedLoads)(
      "refused_activations", refusedActivations)("failed_writes", failedWrites)(
      "stored_writes", storedCount)("stored_during_fault", storedDuringFault)("latest_stored", latest)("recovery_ms",
                                                                                                       recoveryMs)
      .Print();
}

// A write's error reply fails that write alone: other users' reads, in flight
// on the same peer connection at that moment, are answered. Loads start 30 ms
// apart against a database that answers each call after 300 ms and fails every
// write, so each failing write meets about ten reads in flight.
TEST_F(PlatformTest, AFailedWriteFailsNoOtherUsersCallInFlight) {
  StartPlatform();
  ASSERT_FALSE(peers_->SetFault({"dbengine", "fail-writes", 300}));
  std::vector<std::future<ServiceAnswer>> loads;
  for (int64_t user = 31001; user <= 31030; ++user) {
    loads.push_back(Start(kGet, user));
    std::this_thread::sleep_for(30ms);
  }
  int loaded = 0, refused = 0;
  for (auto& load : loads) {
    ServiceAnswer a = Await(load, kCallLimit);
    loaded += Loaded(a);
    refused += Refused(a);
  }
  const std::string output = service_->Output();
  const size_t cut = Occurrences(output, "read failed: rpc: client is shut down") +
                     Occurrences(output, "read failed: connection is shut down");
  EXPECT_EQ(loaded, 30) << refused << " loads refused: their reads were cut by the failed writes of other users ("
                        << cut << " read failed lines: the pool closes the dbengine handle under them)";

  Figures("failed-write-cuts-reads")("loads", loads.size())("loaded", loaded)("refused", refused)(
      "reads_cut_by_handle_close", cut)
      .Print();
}

}  // namespace
}  // namespace hp::testing
