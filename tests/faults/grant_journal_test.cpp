// The grant journal against real processes: every grant the stored progress
// promises is delivered exactly once, or listed in doubt for an operator;
// none is lost without a trace and none is sent twice. Inventory outages,
// SIGKILLs during slow record writes, a restart during an outage, a late
// success, and an operator settling what is in doubt.
//   HP_OUTAGE_SECONDS  how long the inventory is down (default 30: half failing, half hanging)
//   HP_JOURNAL_KILLS   SIGKILLs of the kill soak (default 8)
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>


#include "faults/exactly_once_fixture.hpp"
#include "support/http_get.hpp"

namespace hp::testing {
namespace {

int journalEnvOr(const char* name, int fallback) {
  const char* set = std::getenv(name);
  return set ? std::atoi(set) : fallback;
}

// What the check of many users found, in items.
struct GrantTally {
  size_t delivered = 0;  // entitled and granted
  size_t inDoubt = 0;    // entitled, not granted, listed in doubt
  size_t missing = 0;    // entitled, not granted, not listed
  size_t extra = 0;      // granted beyond the entitlement
};

class GrantJournal : public ExactlyOnce {
 protected:
  std::string JournalPath() const { return dir_ / "run/data/grant_journal.sqlite"; }
  JournalReading Journal() const { return JournalReading::Read(JournalPath()); }

  // Until the service has nothing left to send.
  void WaitForDeliveries(std::chrono::seconds timeout) {
    ASSERT_TRUE(Eventually([&] { return Journal().waiting() == 0; }, timeout))
        << "entries still waiting for delivery: " << Journal().waiting();
  }

  // Each user's grants against its stored record and the entries in doubt.
  GrantTally Check(const std::vector<int64_t>& users) {
    const JournalReading journal = Journal();
    GrantTally t;
    for (int64_t user : users) {
      auto stored = StoredRecord(user);
      const GrantedItems expected = stored ? entitled_.For(stored->first, stored->second) : GrantedItems{};
      const GrantedItems granted = Granted(user);
      const GrantedItems extra = Missing(granted, expected);
      const GrantedItems absent = Missing(expected, granted);
      auto doubtful = journal.doubtfulGrants.find(user);
      const GrantedItems unlisted =
          Missing(absent, doubtful == journal.doubtfulGrants.end() ? GrantedItems{} : doubtful->second);
      t.delivered += expected.size() - absent.size();
      t.inDoubt += absent.size() - unlisted.size();
      t.missing += unlisted.size();
      t.extra += extra.size();
      EXPECT_EQ(extra, GrantedItems{}) << "user " << user << ": granted beyond its stored record";
      EXPECT_EQ(unlisted, GrantedItems{}) << "user " << user << ": entitled, not granted and not listed in doubt";
    }
    return t;
  }

  static std::vector<int64_t> Users(int64_t first, int n) {
    std::vector<int64_t> users;
    for (int64_t u = first; u < first + n; ++u) users.push_back(u);
    return users;
  }

  // GET `path` on the service's monitor port (its RPC port + 1000).
  HttpGetAnswer MonitorPage(const std::string& path) {
    const std::string& key = service_->ServerKey();
    return HttpGet("127.0.0.1", static_cast<uint16_t>(std::stoi(key.substr(key.rfind(':') + 1)) + 1000), path);
  }

  // hpctl run in the service's directory; its output and exit status.
  std::pair<std::string, int> Hpctl(const std::vector<std::string>& args) {
    const std::string out = dir_ / "hpctl.out";
    ChildProcess hpctl(BuildPath("hpctl"), args, ProcessOptions{.working_dir = dir_ / "run", .stdout_path = out});
    const std::optional<int> status = hpctl.Wait(10s);
    return {dir_.Read("hpctl.out"), status.value_or(-1)};
  }
};

// The inventory fails, then holds every call, while 200 users activate and
// claim; once it is back every grant lands exactly once and none is in doubt.
TEST_F(GrantJournal, AnInventoryOutageDeliversEveryGrantOnceWhenItEnds) {
  StartPlatform({{"GrantRetryLimitSeconds", 2}, {"PeerCallTimeout", 2}});
  const std::vector<int64_t> claimers = Users(110001, 100);
  const std::vector<int64_t> activators = Users(110101, 100);
  for (int64_t user : claimers) Activate(user, true);
  for (int64_t user : activators) ASSERT_TRUE(Loaded(Call(kGet, user)));

  const auto half = std::chrono::milliseconds(journalEnvOr("HP_OUTAGE_SECONDS", 30) * 1000 / 2);
  int refused = 0;
  // Half of each group in each phase, spread over it.
  const auto phase = [&](const char* fault, size_t from) {
    ASSERT_FALSE(peers_->SetFault({"item_inventory", fault}));
    const auto end = std::chrono::steady_clock::now() + half;
    for (size_t i = from; i < from + 50; ++i) {
      if (!Succeeded(Call(kClaim, claimers[i]))) ++refused;
      if (!Succeeded(Call(kActivate, activators[i]))) ++refused;
      std::this_thread::sleep_for(half / 60);
    }
    std::this_thread::sleep_until(end);
  };
  phase("fail", 0);
  phase("hang", 50);
  const JournalReading during = Journal();
  const auto cleared = std::chrono::steady_clock::now();
  ASSERT_FALSE(peers_->ClearFault("item_inventory"));
  WaitForDeliveries(60s);
  const double drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cleared).count();

  EXPECT_EQ(refused, 0) << "activations and claims do not wait for their grants";
  std::vector<int64_t> all = claimers;
  all.insert(all.end(), activators.begin(), activators.end());
  const GrantTally t = Check(all);
  const JournalReading after = Journal();
  EXPECT_EQ(after.count("in_doubt"), 0);
  EXPECT_EQ(t.inDoubt, 0u);
  EXPECT_GT(during.waiting(), 0) << "the outage held nothing back";
  Figures("grant-journal-outage")("outage_seconds", 2 * half.count() / 1000.0)("users", all.size())(
      "waiting_at_end_of_outage", during.waiting())("delivered_items", t.delivered)("missing", t.missing)(
      "extra", t.extra)("drained_seconds_after_outage", drainSeconds)(
      "retries_logged", Occurrences(service_->Output(), "failed, will retry"))
      .Print();
}

// SIGKILLs while users walk through their stages against a database that
// answers every call 300 ms late: every grant the stored records promise is
// delivered or listed in doubt, none is missing and none doubled.
TEST_F(GrantJournal, KillsDuringSlowWritesLoseNoGrantSilently) {
  StartPlatform({{"GrantRetryLimitSeconds", 2}, {"PeerCallTimeout", 5}, {"InDoubtSettleSeconds", 2}});
  const std::vector<int64_t> users = Users(120001, 120);
  const int64_t stages = static_cast<int64_t>(entitled_.stages());
  const int kills = journalEnvOr("HP_JOURNAL_KILLS", 8);
  std::mt19937 random(20261217);
  std::atomic<int> calls{0}, refusals{0};

  // Walkers, each with its own connection, until `stop`.
  const auto walk = [&](std::atomic<bool>& stop) {
    std::vector<std::thread> walkers;
    for (int w = 0; w < 12; ++w) {
      walkers.emplace_back([&, w] {
        RpcCaller caller("highly_profitable", service_->ServerKey());
        for (size_t i = w; !stop && i < users.size(); i = (i + 12) % users.size()) {
          const int64_t user = users[i];
          const auto step = [&](const char* method) {
            ++calls;
            auto answer = caller.Start<proto::Request, proto::Response>(method, proto::Request{"", user});
            return answer.wait_for(kCallLimit) == std::future_status::ready ? answer.get() : ServiceAnswer{};
          };
          WalkStep(*peers_, user, stages, step, refusals);
        }
      });
    }
    return walkers;
  };

  ASSERT_FALSE(peers_->SetFault({"dbengine", "delay", 300}));
  for (int k = 0; k < kills; ++k) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers = walk(stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 2500));
    service_->Kill();
    stop = true;
    for (auto& w : walkers) w.join();
    RestartService();
  }
  ASSERT_FALSE(peers_->ClearFault("dbengine"));
  // Every user to the end, then nothing left to send.
  for (int64_t user : users) {
    const auto step = [&](const char* method) { return Call(method, user); };
    for (int i = 0; i < 40 && !WalkStep(*peers_, user, stages, step, refusals); ++i) {
    }
  }
  WaitForDeliveries(60s);
  const GrantTally t = Check(users);
  EXPECT_EQ(t.missing, 0u);
  EXPECT_EQ(t.extra, 0u);
  Figures("grant-journal-kills")("kills", kills)("users", users.size())("calls", calls.load())(
      "delivered_items", t.delivered)("in_doubt_items", t.inDoubt)("missing", t.missing)("extra", t.extra)(
      "in_doubt_entries", Journal().count("in_doubt"))
      .Print();
}

// A graceful stop while the inventory fails leaves the grants retrying in the
// journal; the next start sends them, and they land once it is back.
TEST_F(GrantJournal, ARestartDuringAnOutageDeliversAfterIt) {
  StartPlatform({{"GrantRetryLimitSeconds", 1}});
  const std::vector<int64_t> users = Users(130001, 20);
  for (int64_t user : users) ASSERT_TRUE(Loaded(Call(kGet, user)));
  ASSERT_FALSE(peers_->SetFault({"item_inventory", "fail"}));
  for (int64_t user : users) ASSERT_TRUE(Succeeded(Call(kActivate, user)));
  ASSERT_TRUE(Eventually([&] { return Journal().count("retrying") == 20; }, 10s)) << Journal().count("retrying");
  RestartServiceGracefully();
  std::this_thread::sleep_for(2s);  // the new process retries against the failing inventory
  const JournalReading restarted = Journal();
  EXPECT_EQ(restarted.count("retrying") + restarted.count("sent"), 20);  // an attempt may be out
  EXPECT_EQ(restarted.count("delivered"), 20) << "only the notifications";
  ASSERT_FALSE(peers_->ClearFault("item_inventory"));
  WaitForDeliveries(20s);
  const GrantTally t = Check(users);
  EXPECT_EQ(t.delivered, 20 * entitled_.For(1, 1).size());
  EXPECT_EQ(Journal().count("in_doubt"), 0);
  EXPECT_EQ(Occurrences(service_->Output(), "in doubt"), 0u) << service_->Output();
}

// A grant answered after the call limit is delivered: no error line, no
// second grant.
TEST_F(GrantJournal, AGrantAnsweredPastTheCallLimitIsDeliveredWithoutAnErrorLine) {
  StartPlatform({{"PeerCallTimeout", 1}});
  const int64_t user = 140001;
  ASSERT_TRUE(Loaded(Call(kGet, user)));
  ASSERT_FALSE(peers_->SetFault({"item_inventory", "delay", 2500}));
  ASSERT_TRUE(Succeeded(Call(kActivate, user)));
  WaitForDeliveries(10s);
  ASSERT_FALSE(peers_->ClearFault("item_inventory"));
  EXPECT_EQ(Granted(user), entitled_.For(1, 1));
  EXPECT_EQ(Journal().count("delivered"), 2);  // the grant and the notification
  EXPECT_EQ(Occurrences(service_->Output(), "[E]"), 0u) << service_->Output();
}

// Two grants in doubt: one carried out by an inventory that died before
// answering, one held by an inventory killed before it ran. Both are listed
// on /debug/grants and by hpctl, never sent again by themselves, and settled
// by an operator: the first as delivered, the second resent. (The crash also
// leaves the first user's notification in doubt.)
TEST_F(GrantJournal, GrantsInDoubtAreListedAndSettledByAnOperator) {
  StartPlatform({{"GrantRetryLimitSeconds", 1}});
  const int64_t landed = 150001, lost = 150002;
  for (int64_t user : {landed, lost}) ASSERT_TRUE(Loaded(Call(kGet, user)));
  const auto grantsInDoubt = [&] { return Journal().doubtfulGrants.size(); };

  ASSERT_FALSE(peers_->SetFault({"item_inventory", "crash", 0, landed, "AddItems"}));
  ASSERT_TRUE(Succeeded(Call(kActivate, landed)));
  ASSERT_TRUE(Eventually([&] { return grantsInDoubt() == 1; }, 10s));
  peers_->Start();
  ASSERT_FALSE(peers_->SetFault({"item_inventory", "hang", 0, lost, "AddItems"}));
  ASSERT_TRUE(Succeeded(Call(kActivate, lost)));
  ASSERT_TRUE(Eventually([&] { return Journal().count("sent") == 1; }, 10s));
  std::this_thread::sleep_for(300ms);  // the held request has reached the inventory
  peers_->Kill();
  peers_->Start();
  ASSERT_TRUE(Eventually([&] { return grantsInDoubt() == 2; }, 10s));
  WaitForDeliveries(20s);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Granted(landed), entitled_.For(1, 1)) << "carried out before the inventory died";
  EXPECT_EQ(Granted(lost), GrantedItems{}) << "an entry in doubt is never sent again by itself";

  const HttpGetAnswer page = MonitorPage("/debug/grants");
  ASSERT_EQ(page.status, 200) << page.body;
  const nlohmann::json listed = nlohmann::json::parse(page.body);
  std::map<int64_t, int64_t> grantOf;     // user -> entry id
  std::vector<int64_t> notifications;     // entry ids
  for (const auto& e : listed["entries"]) {
    EXPECT_EQ(e["state"], "in_doubt") << e;
    EXPECT_GE(e["history"].size(), 2u) << e;
    if (e["kind"] == "grant") {
      EXPECT_EQ(e["items"][0]["ItemId"], entitled_.For(1, 1)[0].ItemId) << e;
      grantOf[e["userId"]] = e["id"];
    } else {
      EXPECT_EQ(e["userId"], landed) << e;
      notifications.push_back(e["id"]);
    }
  }
  ASSERT_EQ(grantOf.size(), 2u) << page.body;
  EXPECT_EQ(listed["counts"]["in_doubt"], 2 + notifications.size());
  auto [text, status] = Hpctl({"grants"});
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["entries"], listed["entries"]);

  const auto settle = [&](int64_t id, const char* how) {
    auto [out, code] = Hpctl({"grants", "resolve", std::to_string(id), how});
    EXPECT_EQ(code, 0) << out;
  };
  settle(grantOf[landed], "delivered");
  settle(grantOf[lost], "resend");
  for (int64_t id : notifications) settle(id, "delivered");
  WaitForDeliveries(10s);
  EXPECT_EQ(Granted(lost), entitled_.For(1, 1));
  EXPECT_EQ(Granted(landed), entitled_.For(1, 1));
  EXPECT_EQ(Journal().count("in_doubt"), 0);
  std::tie(text, status) = Hpctl({"grants", "resolve", std::to_string(grantOf[lost]), "resend"});
  EXPECT_EQ(status, 1) << "only entries in doubt are settled";
}

}  // namespace
}  // namespace hp::testing
