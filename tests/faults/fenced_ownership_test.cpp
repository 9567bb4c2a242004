// Fenced ownership. An instance acts and writes for users only while it holds
// its registry lease and until its stop's limit: one cut off from the registry,
// paused, or stopping while the database fails or hangs never grants a stage
// twice, answers Success twice for one stage, shows a view going backwards or
// moves a stored record back. ReleaseUser is served only between instances.
#include <signal.h>

#include <optional>
#include <set>

#include "faults/instances_fixture.hpp"

namespace hp::testing {
namespace {

using Progress = std::pair<int64_t, int64_t>;  // (schedule, status): only ever goes forward

Progress ViewProgress(const ServiceAnswer& view) {
  const int64_t schedule = view.reply.List.Schedule;
  if (schedule > static_cast<int64_t>(kStages)) return {schedule, 0};
  return {schedule, view.reply.List.Tasks[schedule - 1]->Status};
}

// Every answer of a walk, checked as it comes against what the guarantee
// allows, and each user's spells without a good answer.
class History {
 public:
  void Record(int64_t user, size_t instance, std::string_view method, const ServiceAnswer& a) {
    const auto now = std::chrono::steady_clock::now();
    const bool look = method == kGet, changes = method == kActivate || method == kClaim;
    const bool ok = a.ended && !a.error && (look ? Loaded(a) : !changes || a.reply.Success);
    std::lock_guard lock(mu_);
    User& u = users_[user];
    u.trail += fmt::format("\n  {:.3f}s {} at {}: {}", std::chrono::duration<double>(now - start_).count(), method,
                           instance, Outcome(look, a));
    if (look && ok) {
      const Progress seen = ViewProgress(a);
      if (seen.first == u.lastView.first && u.lastView.second == proto::ClaimStatus_Complete &&
          seen.second == proto::ClaimStatus_Active) {
        // A completion shown before its record was stored, lost when the
        // user moved while the database failed: worked out again later.
        ++completionsForgotten_;
      } else if (seen < u.lastView) {
        ++viewsBack_;
        ADD_FAILURE() << "user " << user << " view went back from (" << u.lastView.first << ","
                      << u.lastView.second << ") to (" << seen.first << "," << seen.second << "):" << u.trail;
      }
      u.lastView = std::max(u.lastView, seen);
      u.lookedAt = seen.first;
    }
    if (changes && ok) {
      // The walk activates or claims the stage its last view showed. A step
      // answered without Success (no answer, a lost connection) may still
      // have happened, so only the same step of one stage answered Success
      // twice is a stage answered twice.
      if (!u.succeeded.emplace(method == kActivate ? 'A' : 'C', u.lookedAt).second) {
        ++successTwice_;
        ADD_FAILURE() << "user " << user << " answered Success twice for stage " << u.lookedAt << ": " << method
                      << u.trail;
      }
    }
    if (!ok) {
      if (!u.failingSince) u.failingSince = now;
    } else if (u.failingSince) {
      unavailable_.push_back(Millis(now - *u.failingSince));
      u.failingSince.reset();
    }
  }

  int viewsBack() const { return viewsBack_; }
  int completionsForgotten() const { return completionsForgotten_; }
  int successTwice() const { return successTwice_; }
  // Seconds a user went without a good answer, at quantile `q` of all spells.
  double UnavailableSeconds(double q) {
    std::lock_guard lock(mu_);
    return Quantile(unavailable_, q) / 1000;
  }

 private:
  // What an answer said, for the user's trail.
  static std::string Outcome(bool look, const ServiceAnswer& a) {
    if (!a.ended) return "no answer within the limit";
    if (a.error) return "error " + a.error.message();
    if (!look) return a.reply.Success ? "Success" : "declined";
    if (!Loaded(a)) return "refused";
    const Progress p = ViewProgress(a);
    return fmt::format("stage {} status {}", p.first, p.second);
  }

  struct User {
    Progress lastView{0, 0};
    int64_t lookedAt = 0;                          // the stage of the last view
    std::set<std::pair<char, int64_t>> succeeded;  // (A or C, stage) answered Success
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    std::string trail;  // every answer, for a failure's message
  };
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::map<int64_t, User> users_;
  std::vector<double> unavailable_;  // ms
  int viewsBack_ = 0, successTwice_ = 0, completionsForgotten_ = 0;
};

// Reads every stored record of a range of users twice a second and fails the
// test when one goes back.
class RecordWatch {
 public:
  RecordWatch(std::filesystem::path db, int64_t first, int count)
      : db_(std::move(db)), first_(first), last_(first + count - 1), thread_([this] { run(); }) {}
  ~RecordWatch() {
    stop_ = true;
    thread_.join();
  }
  int wentBack() const { return wentBack_; }

 private:
  void run() {
    std::map<int64_t, Progress> seen;
    while (!stop_) {
      if (auto db = database::Database::Open(db_); db.ok()) {
        auto rows = db.value()->Query(
            "SELECT UserID, Schedule, Status FROM stage_record WHERE UserID BETWEEN ?1 AND ?2", {first_, last_});
        for (const auto& row : rows.ok() ? rows.value().values : decltype(rows.value().values){}) {
          const int64_t user = std::get<int64_t>(row[0]);
          // A claim stores the next stage with status End: that stage not active yet.
          const int64_t status = std::get<int64_t>(row[2]);
          const Progress now{std::get<int64_t>(row[1]), status == proto::ClaimStatus_End ? 0 : status};
          Progress& before = seen[user];
          if (now < before) {
            ++wentBack_;
            ADD_FAILURE() << "user " << user << " stored record went back from (" << before.first << ","
                          << before.second << ") to (" << now.first << "," << now.second << ")";
          }
          before = std::max(before, now);
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  const std::filesystem::path db_;
  const int64_t first_, last_;
  std::atomic<bool> stop_{false};
  std::atomic<int> wentBack_{0};
  std::thread thread_;
};

class Fenced : public Instances {
 protected:
  // Users from `first` owned by instance `i` among the running instances.
  std::vector<int64_t> OwnedBy(size_t i, int64_t first, size_t n) {
    std::vector<std::string> members;
    for (const auto& instance : instances_) {
      if (instance->running()) members.push_back(instance->ServerKey());
    }
    std::vector<int64_t> owned;
    for (int64_t u = first; owned.size() < n; ++u) {
      if (micros_common::OwnerOf(u, members) == instances_[i]->ServerKey()) owned.push_back(u);
    }
    return owned;
  }

  // A user's grants beyond what its record entitles it to fail the test; the
  // users missing a grant are returned.
  std::vector<int64_t> CheckGrants(int64_t first, int count) { return Mismatches(first, count).missing; }

  // Missing grants are allowed only where a caller was never told Success or
  // an instance named the user at error level.
  void ExpectEveryLossExplained(const std::vector<int64_t>& missing, const Walk& walk, const std::string& logs) {
    for (int64_t user : missing) {
      const bool untold = walk.notAnswered.contains(user);
      const bool named = logs.find("userId[" + std::to_string(user) + "]") != std::string::npos;
      EXPECT_TRUE(untold || named) << "user " << user << " misses a grant answered Success, with no error line";
    }
  }

  std::string AllOutput() {
    std::string all;
    for (const auto& instance : instances_) all += instance->Output();
    return all;
  }
};

// ReleaseUser and InstanceLeft are refused through the HTTP and JSON-RPC
// gateways, and ReleaseUser to a made-up instance; the owner keeps serving
// the user, and no flood of lines follows a thousand forged asks.
TEST_F(Fenced, ReleaseUserIsServedOnlyBetweenInstances) {
  StartInstances(2);
  const int64_t user = OwnedBy(1, 84001, 1)[0];
  ASSERT_TRUE(CallAt(1, kActivate, user).reply.Success);
  const std::string forged = "{\"UserId\":" + std::to_string(user) + ",\"From\":\"" + instances_[0]->ServerKey() + "\"}";

  // Neither operation between instances is served through the gateways.
  for (const std::string method : {micros_common::kReleaseMethod, micros_common::kLeftMethod}) {
    const std::string http = Http(1, 0,
                                  "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nRpc-Service-Path: highly_profitable\r\n"
                                  "Rpc-Service-Method: " + method + "\r\nRpc-Serialize-Type: 1\r\nContent-Length: " +
                                      std::to_string(forged.size()) + "\r\n\r\n" + forged);
    EXPECT_NE(http.find("can't find method " + method), std::string::npos) << http;
    const std::string rpc = "{\"jsonrpc\":\"2.0\",\"method\":\"highly_profitable." + method + "\",\"params\":" +
                            forged + ",\"id\":1}";
    const std::string jsonRpc = Http(1, 0,
                                     "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nX-JSONRPC-2.0: true\r\nContent-Length: " +
                                         std::to_string(rpc.size()) + "\r\n\r\n" + rpc);
    EXPECT_NE(jsonRpc.find("can't find method " + method), std::string::npos) << jsonRpc;
  }

  const size_t linesBefore = Occurrences(instances_[1]->Output(), "\n");
  RpcCaller native("highly_profitable", instances_[1]->ServerKey());
  int released = 0;
  for (int i = 0; i < 1000; ++i) {
    auto answer = native.Call<micros_common::Request_ReleaseUser, micros_common::Response_ReleaseUser>(
        micros_common::kReleaseMethod, {user, "tcp@:1"}, kCallLimit);
    released += answer.ended && !answer.error && answer.reply.Released;
  }
  EXPECT_EQ(released, 0) << "released to an instance nobody lists";
  const size_t lines = Occurrences(instances_[1]->Output(), "\n") - linesBefore;
  EXPECT_LT(lines, 10u);

  // Still served by its owner, through either instance, in the state it had.
  for (size_t i = 0; i < 2; ++i) {
    ServiceAnswer view = CallAt(i, kGet, user);
    ASSERT_TRUE(Loaded(view));
    EXPECT_EQ(view.reply.List.Tasks[0]->Status, proto::ClaimStatus_Active);
  }
  EXPECT_EQ(Metric(1, "hp_ownership_handovers_total"), 0u);
  Figures("fenced-release-user")("forged_asks", 1000)("released", released)("log_lines", lines).Print();
}

// One instance stopped (SIGSTOP) for 20 s: first loads on the others, which
// ask it too, are answered within the ask limit plus a second; after it
// resumes, every user walks to the end with no grant twice.
TEST_F(Fenced, APausedInstanceDelaysFirstLoadsByTheAskLimitOnly) {
  settings_ = {{"ReleaseAskMillis", 1000}, {"InDoubtSettleSeconds", 3}};
  StartInstances(3);
  constexpr int64_t kFirst = 85001;
  constexpr int kUsers = 60;
  const std::vector<int64_t> held = OwnedBy(2, kFirst, 10);
  for (int64_t u : held) ASSERT_TRUE(CallAt(2, kActivate, u).reply.Success);

  ASSERT_EQ(::kill(instances_[2]->pid(), SIGSTOP), 0);
  const auto paused = std::chrono::steady_clock::now();
  std::vector<double> firstLoadMs;
  for (size_t i = 0; i < 2; ++i) {
    for (int64_t u : OwnedBy(i, kFirst + 1000, 5)) {
      const auto start = std::chrono::steady_clock::now();
      ServiceAnswer a = CallAt(i, kGet, u);
      firstLoadMs.push_back(Millis(std::chrono::steady_clock::now() - start));
      EXPECT_TRUE(a.ended && !a.error);
      EXPECT_LT(firstLoadMs.back(), 2000) << "first load of user " << u << " while an instance is paused";
    }
  }
  std::this_thread::sleep_for(20s - (std::chrono::steady_clock::now() - paused));
  ASSERT_EQ(::kill(instances_[2]->pid(), SIGCONT), 0);

  Walk walk;
  History history;
  walk.record = [&](int64_t user, size_t instance, std::string_view method, const ServiceAnswer& a) {
    history.Record(user, instance, method, a);
  };
  {
    RecordWatch records(dir_ / "dev-platform.sqlite", kFirst, kUsers);
    WalkUsers(kFirst, kUsers, std::chrono::steady_clock::now() + 90s, walk, 20ms);
    EXPECT_EQ(records.wentBack(), 0);
  }
  EXPECT_EQ(walk.done.load(), kUsers);
  std::this_thread::sleep_for(1s);  // the last grants land
  ExpectEveryLossExplained(CheckGrants(kFirst, kUsers), walk, AllOutput());
  Figures("fenced-paused-instance")("first_loads", firstLoadMs.size())("first_load_max_ms",
                                                                        Quantile(firstLoadMs, 1.0))(
      "calls", walk.calls.load())("refusals", walk.refusals.load())("views_back", history.viewsBack())(
      "success_twice", history.successTwice())
      .Print();
}

// An instance stopped gracefully while the database fails every write, or
// holds them: it hands over what it can, keeps what it cannot and writes
// nothing after its stop's limit; the others take its users only once nothing
// it left can still land. No record goes back, nothing is granted twice, and a
// grant lost names its user at error level.
TEST_F(Fenced, AGracefulStopDuringADatabaseFaultLeavesNothingBehind) {
  struct Case {
    const char* name;
    devplatform::Request_SetFault fault;
  };
  const Case cases[] = {
      {"writes fail", {"dbengine", "fail-writes"}},
      {"writes held", {"dbengine", "hang"}},
  };
  settings_ = {{"InDoubtSettleSeconds", 3}};
  StartInstances(2);
  int64_t first = 86001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kUsers = 40;
    const size_t leaving = instances_.size() - 1;
    // Its users, activated there and their tasks finished: the completion
    // record, the claim and its grants are still to come.
    const std::vector<int64_t> moving = OwnedBy(leaving, first, 12);
    for (int64_t u : moving) {
      ASSERT_TRUE(CallAt(leaving, kActivate, u).reply.Success);
      ASSERT_FALSE(peers_->FinishUserTasks(u));
    }
    RecordWatch records(dir_ / "dev-platform.sqlite", first, kUsers);
    ASSERT_FALSE(peers_->SetFault(c.fault));
    // Completions and claims meet the fault on the instance about to stop.
    std::vector<std::thread> meeting;
    for (int64_t u : moving) {
      meeting.emplace_back([&, u] {
        CallAt(leaving, kFinished, u);
        CallAt(leaving, kClaim, u);
      });
    }
    std::this_thread::sleep_for(500ms);
    MarkGone(leaving);
    const auto stopping = std::chrono::steady_clock::now();
    std::thread stop([&] { EXPECT_EQ(instances_[leaving]->Stop(60s), 0); });
    // Its users are asked for through the others meanwhile, then the fault ends.
    Walk walk;
    History history;
    walk.record = [&](int64_t user, size_t instance, std::string_view method, const ServiceAnswer& a) {
      history.Record(user, instance, method, a);
    };
    std::thread faultEnds([&] {
      std::this_thread::sleep_for(12s);
      peers_->SetFault({"dbengine", "none"});
    });
    WalkUsers(first, kUsers, stopping + 120s, walk, 50ms);
    faultEnds.join();
    stop.join();
    for (auto& t : meeting) t.join();
    EXPECT_EQ(walk.done.load(), kUsers);
    std::this_thread::sleep_for(1s);
    ExpectEveryLossExplained(CheckGrants(first, kUsers), walk, instances_[leaving]->Output());
    EXPECT_EQ(records.wentBack(), 0);
    Figures("fenced-stop-during-fault")("case", c.name)("users_moved", moving.size())(
        "took_s", Millis(std::chrono::steady_clock::now() - stopping) / 1000)("calls", walk.calls.load())(
        "refusals", walk.refusals.load())("completions_forgotten", history.completionsForgotten())(
        "unavailable_max_s", history.UnavailableSeconds(1.0))
        .Print();
    StartInstance();  // two again for the next case
    std::this_thread::sleep_for(1s);
    first += 1000;
  }
}

// An instance stopped while a user's write is held by the database, and
// killed once its stop's limit has passed: the others were told it still
// held the user, so they do not take it, though nobody asked for it during
// the stop, until that write can have landed; then they load what it wrote.
TEST_F(Fenced, AUserAStopLeftHeldWaitsForItsWriteThoughNobodyAskedForIt) {
  settings_ = {{"InDoubtSettleSeconds", 3}};  // held for a lease (8 s) and 3 s more
  StartInstances(2);
  const int64_t user = OwnedBy(1, 88001, 1)[0];
  ASSERT_TRUE(CallAt(1, kActivate, user).reply.Success);
  ASSERT_FALSE(peers_->FinishUserTasks(user));
  ASSERT_FALSE(peers_->SetFault({"dbengine", "hang"}));
  std::jthread completing([&] { CallAt(1, kFinished, user); });  // its completion record is held
  std::this_thread::sleep_for(500ms);
  MarkGone(1);
  ASSERT_EQ(::kill(instances_[1]->pid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually(
      [&] { return instances_[1]->Output().find("ownership: users still held") != std::string::npos; },
      micros_common::kLeaveLimit + 10s))
      << "the stop did not reach its limit";
  instances_[1]->Kill();  // exits with the write unresolved
  const uint64_t refusedBefore = Metric(0, "hp_ownership_refused_acquisitions_total");
  EXPECT_TRUE(Refused(CallAt(0, kGet, user)));
  EXPECT_EQ(Metric(0, "hp_ownership_refused_acquisitions_total"), refusedBefore + 1);
  ASSERT_FALSE(peers_->ClearFault("dbengine"));  // the held write lands
  completing.join();
  ServiceAnswer view;
  EXPECT_TRUE(Eventually([&] { return Loaded(view = CallAt(0, kGet, user)); }, 20s));
  ASSERT_TRUE(Loaded(view));
  EXPECT_EQ(view.reply.List.Tasks[0]->Status, proto::ClaimStatus_Complete);
  EXPECT_EQ(StoredRecord(user), (std::pair<int64_t, int64_t>{1, proto::ClaimStatus_Complete}));
}

// Three instances; one is cut off from the registry (its traffic to the
// agent swallowed) for each of the spells while callers reach every instance,
// then killed. A history checker reads every answer and every stored record.
// HP_PARTITION_FULL=1 runs the longer spells the README's figures name.
class Partitions : public Fenced {
 protected:
  static bool Full() { return std::getenv("HP_PARTITION_FULL") != nullptr; }

  void CutOffThenKill(const std::vector<std::chrono::seconds>& spells, int64_t first) {
    const auto afterHeal = Full() ? 20s : 10s;
    settings_ = {{"InDoubtSettleSeconds", 3}};
    StartInstances(3, /*cut=*/true);
    constexpr int kBatch = 100;  // users whose walk starts with each spell, so that every spell meets fresh ones
    const int users = kBatch * static_cast<int>(spells.size());
    const size_t victim = 0;

    Walk walk;
    History history;
    walk.record = [&](int64_t user, size_t instance, std::string_view method, const ServiceAnswer& a) {
      history.Record(user, instance, method, a);
    };
    size_t lapses = 0;
    {
      RecordWatch records(dir_ / "dev-platform.sqlite", first, users);
      std::vector<std::thread> walkers;
      for (size_t k = 0; k < spells.size(); ++k) {
        walkers.emplace_back([&, k] {
          WalkUsers(first + static_cast<int64_t>(k) * kBatch, kBatch, std::chrono::steady_clock::now() + 10min,
                    walk, 500ms);
        });
        std::this_thread::sleep_for(3s);
        cut_->Cut(instances_[victim]->pid(), RegistryCut::Mode::Swallow);
        std::this_thread::sleep_for(spells[k]);
        cut_->Heal(instances_[victim]->pid());
        std::this_thread::sleep_for(afterHeal);
      }
      lapses = Occurrences(instances_[victim]->Output(), "ownership: no lease");
      MarkGone(victim);
      instances_[victim]->Kill();
      for (auto& w : walkers) w.join();  // every user walks to the end on the two left
      EXPECT_EQ(records.wentBack(), 0);
    }
    EXPECT_EQ(walk.done.load(), users);
    EXPECT_GE(lapses, spells.size()) << "the cut-off instance noticed each spell";
    std::this_thread::sleep_for(1s);
    ExpectEveryLossExplained(CheckGrants(first, users), walk, AllOutput());
    std::string spellsText;
    for (auto spell : spells) spellsText += (spellsText.empty() ? "" : ",") + std::to_string(spell.count());
    Figures("fenced-partitions")("users", users)("spells_s", spellsText)("calls", walk.calls.load())(
        "refusals", walk.refusals.load())("unreachable", walk.unreachable.load())("views_back", history.viewsBack())(
        "completions_forgotten", history.completionsForgotten())("success_twice", history.successTwice())(
        "lease_lapses", lapses)("unavailable_p50_s", history.UnavailableSeconds(0.5))(
        "unavailable_p99_s", history.UnavailableSeconds(0.99))("unavailable_max_s", history.UnavailableSeconds(1.0))
        .Print();
  }
};

// Spells within the lease's lapse and the record's, twice: the second meets
// an instance that came back under a new session.
TEST_F(Partitions, ShortRegistryPartitionsNeverGrantTwiceOrGoBack) {
  CutOffThenKill(Full() ? std::vector{30s} : std::vector{12s, 12s}, 87001);
}

// A spell past the record's lapse and the memory of departed members. Apart
// from the short ones, so that the two run side by side.
TEST_F(Partitions, LongRegistryPartitionsNeverGrantTwiceOrGoBack) {
  CutOffThenKill(Full() ? std::vector{90s, 150s} : std::vector{90s}, 88001);
}

}  // namespace
}  // namespace hp::testing
