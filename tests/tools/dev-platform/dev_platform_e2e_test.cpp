// The local platform as ./run.sh starts it (scripts/dev-platform-up: the
// registry agent, dev-platform and the service in a run directory), driven
// with hpctl the way the README walks one user through the three stages.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "database/sqlite.hpp"
#include "support/process.hpp"

namespace hp::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using database::Database;
using database::SqlValue;

struct HpctlResult {
  int status = -1;
  std::string out;
  json answer;  // the printed JSON, when it is JSON
};

// Item id -> count.
using Counts = std::map<int64_t, int64_t>;

Counts counts(const json& items) {
  Counts c;
  if (!items.is_array()) return c;
  for (const json& item : items) c[item.value("ItemId", int64_t{0})] += item.value("Count", int64_t{0});
  return c;
}

class DevPlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (up_ && up_->running()) Stop();
  }

  std::filesystem::path run() const { return dir_ / "run"; }

  std::string logs() const {
    std::string text = "--- dev-platform-up:\n" + dir_.Read("up.log");
    for (const char* name : {"highly_profitable.log", "dev-platform.log"}) {
      text += std::string("--- ") + name + ":\n" + dir_.Read(std::string("run/") + name);
    }
    return text;
  }

  // scripts/dev-platform-up with `options`; true once it says it is ready.
  bool Start(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--build", BuildPath("")});
    options.push_back(run());
    up_ = std::make_unique<ChildProcess>(SourcePath("scripts/dev-platform-up"), options,
                                         ProcessOptions{.stdout_path = dir_ / "up.log"});
    const bool ready = Eventually([&] { return std::filesystem::exists(run() / "ready") || !up_->running(); }, 120s);
    return ready && std::filesystem::exists(run() / "ready");
  }

  // SIGTERM, as run.sh passes on Ctrl-C; the exit status.
  std::optional<int> Stop() {
    up_->Signal(SIGTERM);
    return up_->Wait(60s);
  }

  HpctlResult hpctl(const std::vector<std::string>& args) {
    HpctlResult r;
    ChildProcess p(BuildPath("hpctl"), args, {.stdout_path = dir_ / "hpctl.out"});
    r.status = p.Wait(30s).value_or(-1);
    r.out = dir_.Read("hpctl.out");
    r.answer = json::parse(r.out, nullptr, false);
    return r;
  }

  // Polls `hpctl args` until `check` holds for its answer (for what the
  // service does in the background).
  template <class Check>
  bool EventuallyAnswers(const std::vector<std::string>& args, Check check) {
    return Eventually([&] { return check(hpctl(args).answer); }, 10s);
  }

  std::vector<std::vector<SqlValue>> Query(const std::string& sql) {
    auto db = Database::Open(run() / "dev-platform.sqlite");
    if (!db.ok()) return {};
    auto rows = db.value()->Query(sql);
    return rows.ok() ? rows.value().values : std::vector<std::vector<SqlValue>>{};
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> up_;
};

TEST_F(DevPlatformTest, PeersAloneAnswerHpctl) {
  ASSERT_TRUE(Start({"--peers-only"})) << logs();

  HpctlResult inventory = hpctl({"inventory", "1001"});
  EXPECT_EQ(inventory.status, 0) << inventory.out;
  EXPECT_EQ(inventory.answer, json::parse(R"({"UserId":1001,"Grants":[],"Totals":[]})")) << inventory.out;

  // Without the service, finish still finishes the tasks, then fails clearly.
  HpctlResult finish = hpctl({"finish", "1001"});
  EXPECT_EQ(finish.status, 1);
  EXPECT_EQ(finish.out, "") << "nothing on standard output when the service is missing";

  HpctlResult get = hpctl({"get", "1001"});
  EXPECT_EQ(get.status, 1) << "the service is not registered";
  HpctlResult usage = hpctl({"claim", "not-a-user"});
  EXPECT_EQ(usage.status, 2);

  EXPECT_EQ(Stop(), 0) << logs();
  EXPECT_FALSE(std::filesystem::exists(run() / "ready"));
}

// One stage of the walk: its task ids and what the claim returns.
struct Stage {
  std::vector<int64_t> tasks;
  Counts claimed;
};

TEST_F(DevPlatformTest, OneUserWalksThroughTheThreeStages) {
  ASSERT_TRUE(Start()) << logs();
  const std::string user = "1001";

  HpctlResult hello = hpctl({"hello", "world"});
  EXPECT_EQ(hello.answer, json::parse(R"({"Data":"Hello from highly_profitable:world"})")) << hello.out;

  HpctlResult view = hpctl({"get", user});
  ASSERT_EQ(view.status, 0) << view.out << logs();
  EXPECT_EQ(view.answer["Schedule"], 1) << view.out;
  ASSERT_EQ(view.answer["Tasks"].size(), 3u) << view.out;
  const double prices[] = {0.99, 4.99, 9.99};  // from the shop, not the configuration
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(view.answer["Tasks"][k]["Price"], prices[k]) << view.out;

  const Stage stages[] = {
      {{101, 102}, {{1001, 50}, {2001, 6}}},
      {{201}, {{1001, 200}, {2001, 20}}},
      {{301, 302, 303}, {{1001, 300}, {2001, 52}, {3001, 1}, {4001, 1}}},
  };
  for (size_t k = 0; k < std::size(stages); ++k) {
    SCOPED_TRACE("stage " + std::to_string(k + 1));
    EXPECT_EQ(hpctl({"claim", user}).answer["Success"], false) << "not complete yet";
    EXPECT_EQ(hpctl({"activate", user}).answer["Success"], true);
    EXPECT_EQ(hpctl({"activate", user}).answer["Success"], false) << "already active";
    EXPECT_EQ(hpctl({"get", user}).answer["Tasks"][k]["Status"], 1);

    HpctlResult finish = hpctl({"finish", user});
    EXPECT_EQ(finish.status, 0) << finish.out;
    EXPECT_EQ(finish.answer["FinishedTasks"], json(stages[k].tasks)) << finish.out;
    EXPECT_EQ(hpctl({"get", user}).answer["Tasks"][k]["Status"], 2);

    HpctlResult claim = hpctl({"claim", user});
    EXPECT_EQ(claim.answer["Success"], true) << claim.out;
    EXPECT_EQ(counts(claim.answer["Items"]), stages[k].claimed) << claim.out;
    view = hpctl({"get", user});
    EXPECT_EQ(view.answer["Schedule"], k + 2) << view.out;
    EXPECT_EQ(view.answer["Tasks"][k]["Status"], 3) << view.out;
  }
  EXPECT_EQ(hpctl({"activate", user}).answer["Success"], false) << "no stage left";

  // Paid, task and success rewards of all three stages; grants are sent in the background.
  const Counts total{{1001, 2150}, {2001, 78}, {3001, 2}, {4001, 1}};
  EXPECT_TRUE(EventuallyAnswers({"inventory", user}, [&](const json& a) { return counts(a["Totals"]) == total; }))
      << hpctl({"inventory", user}).out;
  EXPECT_EQ(hpctl({"inventory", "1002"}).answer["Grants"], json::array());

  // Stored records: the last write is the claim of stage 3; two notifications per stage.
  const std::vector<SqlValue> finalRecord{int64_t{4}, int64_t{3}};
  EXPECT_TRUE(Eventually([&] { return Query("SELECT Schedule, Status FROM stage_record WHERE UserID = 1001") ==
                                      std::vector<std::vector<SqlValue>>{finalRecord}; },
                         10s));
  EXPECT_TRUE(Eventually(
      [&] {
        auto rows = Query("SELECT COUNT(*) FROM notification WHERE UserId = 1001 AND NotificationId = 46");
        return rows.size() == 1 && rows[0][0] == SqlValue(int64_t{6});
      },
      10s));
  auto awards = Query("SELECT COUNT(*) FROM item_grant WHERE UserId = 1001 AND LogType = 100 "
                      "AND Description = 'highly profitable award'");
  ASSERT_EQ(awards.size(), 1u);
  EXPECT_EQ(awards[0][0], SqlValue(int64_t{8})) << "paid and success rewards, one grant per configured item";

  // Ctrl-C: the service drains and exits 0, then the rest stops.
  ASSERT_EQ(Stop(), 0) << logs();

  // Started again on the same run directory, the user's progress is read back.
  ASSERT_TRUE(Start()) << logs();
  view = hpctl({"get", user});
  EXPECT_EQ(view.answer["Schedule"], 4) << view.out;
  EXPECT_EQ(Stop(), 0) << logs();
}

}  // namespace
}  // namespace hp::testing
