#pragma once
// The fixture of the exactly-once tests: the local platform, what the
// simulated inventory granted a user, and what its stored record entitles it
// to.
#include <utility>

#include "faults/entitlement.hpp"
#include "faults/platform_fixture.hpp"

namespace hp::testing {

using Request_SetFault = devplatform::Request_SetFault;
using Record = std::pair<int64_t, int64_t>;  // (Schedule, Status)

inline bool Succeeded(const ServiceAnswer& a) { return a.ended && !a.error && a.reply.Success; }
inline bool Declined(const ServiceAnswer& a) { return a.ended && !a.error && !a.reply.Success; }

class ExactlyOnce : public PlatformTest {
 protected:
  std::string Db() const { return dir_ / "dev-platform.sqlite"; }
  GrantedItems Granted(int64_t user) const { return Entitlement::Granted(Db(), user); }
  // The service's own grants (the task service grants the task rewards it claims).
  GrantedItems ActivityGrants(int64_t user) const {
    GrantedItems own = Granted(user);
    std::erase_if(own, [](const GrantedItem& g) { return g.LogType != 100; });
    return own;
  }

  int64_t TasksOf(int64_t user) {
    auto db = database::Database::Open(Db());
    if (!db.ok()) return -1;
    auto rows = db.value()->Query("SELECT COUNT(*) FROM user_task WHERE UserId = ?1", {user});
    return rows.ok() ? std::get<int64_t>(rows.value().values[0][0]) : -1;
  }

  // The status the service shows for the user's first stage.
  int64_t FirstStageStatus(int64_t user) {
    ServiceAnswer view = Call(kGet, user);
    return Loaded(view) ? view.reply.List.Tasks[0]->Status : -1;
  }

  // Activates stage 1 of a loaded user and, with `complete`, finishes its tasks.
  void Activate(int64_t user, bool complete) {
    ASSERT_TRUE(Succeeded(Call(kActivate, user))) << "user " << user;
    if (!complete) return;
    ASSERT_FALSE(peers_->FinishUserTasks(user));
    Call(kFinished, user);
    ASSERT_EQ(FirstStageStatus(user), proto::ClaimStatus_Complete) << "user " << user;
  }

  // Every item the user's stored record stands for was granted, and nothing
  // else; grants go out in the background, so this waits a little for them.
  void ExpectGrantedExactlyOnce(int64_t user) {
    GrantedItems expected;
    GrantedItems granted;
    Eventually(
        [&] {
          auto stored = StoredRecord(user);
          expected = stored ? entitled_.For(stored->first, stored->second) : GrantedItems{};
          granted = Granted(user);
          return granted == expected;
        },
        5s);
    EXPECT_EQ(Missing(granted, expected), GrantedItems{}) << "user " << user << ": granted more than entitled";
    EXPECT_EQ(Missing(expected, granted), GrantedItems{}) << "user " << user << ": entitled items not granted";
  }

  const Entitlement entitled_;
};

}  // namespace hp::testing
