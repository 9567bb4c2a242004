// The activity's configuration as an operator meets it: a text is used only
// once it decodes and checks; junk, an empty list, an invalid stage or a
// store that cannot be read leave the configuration in use (or, at start,
// the file's), and the store's contents are never replaced by the file after
// a failed read. A store back after failing at start is read within the
// start-up retry, and a stage whose tasks change keeps the tasks its players
// are in, across a restart.
#include <fstream>

#include "faults/platform_fixture.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"

namespace hp::testing {
namespace {

constexpr char kName[] = "activity_highly_profitable";

class Configuration : public PlatformTest {
 protected:
  static std::string FileText() {
    std::ifstream in(SourcePath("tools/dev-platform/sandbox/serviceconf/activity_highly_profitable.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The operator's configuration: the file's, with stage 1 paying 150 instead of 100.
  static std::string OperatorText() {
    std::string text = FileText();
    text.replace(text.find("\"Count\": 100}"), 13, "\"Count\": 150}");
    return text;
  }

  void SetStore(const std::string& text) {
    RpcCaller store("platformconfig", peers_->Address());
    auto set = store.Call<platformconfig::proto::Request, platformconfig::proto::Response>(
        "SetConfig", platformconfig::proto::Request{kName, text}, kCallLimit);
    ASSERT_TRUE(set.ended && !set.error) << set.error.message();
  }
  std::string Stored() {
    auto db = database::Database::Open(dir_ / "dev-platform.sqlite");
    if (!db.ok()) return "?";
    auto rows = db.value()->Query("SELECT Value FROM platform_config WHERE Name = ?1", {std::string(kName)});
    return rows.ok() && !rows.value().values.empty() ? std::get<std::string>(rows.value().values[0][0]) : "none";
  }

  // What a user loaded now is paid for stage 1 (-1: refused), and how many
  // stages it sees.
  std::pair<int64_t, size_t> FreshUser() {
    ServiceAnswer view = Call(kGet, ++user_);
    if (!view.ended || view.error || view.reply.List.Tasks.empty()) return {-1, 0};
    return {view.reply.List.Tasks[0]->PaidRewards[0].Count, view.reply.List.Tasks.size()};
  }

  // The service's log since `from`.
  std::string LogSince(size_t from) {
    const std::string log = dir_.Read("run/highly_profitable.log");
    return from < log.size() ? log.substr(from) : std::string();
  }

  int64_t user_ = 90000;
};

TEST_F(Configuration, OnlyACheckedTextIsEverUsed) {
  enum class Then { nothing, storeText, storeFails, storeRecovers };
  struct Case {
    const char* name;
    std::optional<std::string> storeAtStart;  // none: the store fails at start
    Then then;
    std::string thenText;   // for storeText
    int64_t paidAtStart;    // stage 1's paid count right after the start
    int64_t paidAfter;      // once the change had its refresh
    const char* line;       // the error line it gives
    std::string storedAtEnd;
    int refreshSeconds = 1;
  };
  const std::string operators = OperatorText(), file = FileText();
  const std::string invalidStage = R"([{"ProductId":"hp_stage_1"}])";
  const Case cases[] = {
      {"junk at start: the file stands in", "garbage{", Then::nothing, "", 100, 100,
       "readConf the configuration store refused: not a list of stages", "garbage{"},
      {"junk at a refresh", operators, Then::storeText, "garbage{", 150, 150,
       "readConf the configuration store refused: not a list of stages", "garbage{"},
      {"[] at a refresh", operators, Then::storeText, "[]", 150, 150, "refused: no stages", "[]"},
      {"an invalid stage at a refresh", operators, Then::storeText, invalidStage, 150, 150,
       "refused: stage 1 (hp_stage_1): grants nothing", invalidStage},
      {"a store outage at a refresh", operators, Then::storeFails, "", 150, 150,
       "configuration store unreadable, the configuration in use stays", operators},
      {"a store back after failing at start", std::nullopt, Then::storeRecovers, "", 100, 150,
       "configuration store unreadable, using serviceconf/activity_highly_profitable.json", operators, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    const size_t logFrom = dir_.Read("run/highly_profitable.log").size();
    StartPlatform({{"ActivityRefreshSeconds", c.refreshSeconds}}, [&] {
      ASSERT_FALSE(peers_->ClearFault("platformconfig"));
      SetStore(c.storeAtStart.value_or(operators));
      if (!c.storeAtStart) {
        ASSERT_FALSE(peers_->SetFault({"platformconfig", "fail"}));
      }
    });
    EXPECT_EQ(FreshUser(), (std::pair<int64_t, size_t>{c.paidAtStart, 3}));
    switch (c.then) {
      case Then::nothing:
        break;
      case Then::storeText:
        SetStore(c.thenText);
        break;
      case Then::storeFails:
        ASSERT_FALSE(peers_->SetFault({"platformconfig", "fail"}));
        break;
      case Then::storeRecovers:
        ASSERT_FALSE(peers_->ClearFault("platformconfig"));
        break;
    }
    // The next refresh (1 s), or the start-up retry (30 s) for a store that
    // failed at start.
    const auto wait = c.then == Then::storeRecovers ? 40s : 3s;
    EXPECT_TRUE(Eventually([&] { return FreshUser().first == c.paidAfter; }, wait));
    std::this_thread::sleep_for(c.then == Then::storeRecovers ? 0s : 1500ms);  // more refreshes meet the same text
    EXPECT_EQ(FreshUser(), (std::pair<int64_t, size_t>{c.paidAfter, 3}));
    ASSERT_FALSE(peers_->ClearFault("platformconfig"));
    EXPECT_EQ(Stored(), c.storedAtEnd) << "the store's contents";
    const std::string log = LogSince(logFrom);
    EXPECT_GE(Occurrences(log, "[E]"), 1u);
    EXPECT_GE(Occurrences(log, c.line), 1u) << log.substr(0, 4000);
  }
}

// A stage's tasks changed in the store while a player is in it, then the
// service restarted: the stage keeps the tasks created for the player (an
// error line says so), who finishes them, claims, and is granted each
// reward once.
TEST_F(Configuration, AStageWhoseTasksChangeKeepsThemForItsPlayers) {
  StartPlatform();
  const int64_t user = 91001;
  ASSERT_TRUE(Call(kActivate, user).reply.Success);
  std::string changed = FileText();
  changed.replace(changed.find("[101, 102]"), 10, "[101, 109]");
  SetStore(changed);
  RestartServiceGracefully();

  ServiceAnswer view = Call(kGet, user);
  ASSERT_TRUE(Loaded(view));
  EXPECT_EQ(view.reply.List.Tasks[0]->Tasks, (List<int64_t>{101, 102}));
  EXPECT_GE(Occurrences(service_->Output(), "stage hp_stage_1 keeps its tasks [101 102], not [101 109]"), 1u)
      << service_->Output();
  ASSERT_FALSE(peers_->FinishUserTasks(user));
  Call(kFinished, user);
  ServiceAnswer claimed = Call(kClaim, user);
  EXPECT_TRUE(claimed.ended && !claimed.error && claimed.reply.Success);
  EXPECT_FALSE(Call(kClaim, user).reply.Success) << "claimed once";
  const std::string successReward = "item_inventory.AddItems userId[91001] items[{2001 5 0}]";
  EXPECT_TRUE(Eventually([&] { return Occurrences(PeersLog(), successReward) >= 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Occurrences(PeersLog(), successReward), 1u) << PeersLog();
  EXPECT_EQ(Occurrences(PeersLog(), "item_inventory.AddItems userId[91001] items[{1001 100 0}]"), 1u);
}

}  // namespace
}  // namespace hp::testing
