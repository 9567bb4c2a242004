// A task service that is slow for one user: that user's activation waits for
// it, and other users' operations, which share the same peer connection, go
// on without waiting behind it.
#include <thread>

#include "faults/platform_fixture.hpp"

namespace hp::testing {
namespace {

constexpr int64_t kSlowUser = 40001;
constexpr int64_t kFirstOther = 40101;
constexpr size_t kOthers = 60;
constexpr size_t kInFlight = 20;
constexpr int64_t kDelayMs = 6000;

TEST_F(PlatformTest, OneUsersSlowTaskCallHoldsUpNoOtherUser) {
  StartPlatform();
  ASSERT_TRUE(Loaded(Call(kGet, kSlowUser)));
  ASSERT_TRUE(Loaded(Call(kGet, kFirstOther))) << "the task handle is open before the slow call";
  ASSERT_FALSE(peers_->SetFault({"task", "delay", kDelayMs, kSlowUser}));

  // The slow user's activation creates its tasks through the slowed peer.
  auto slow = Start(kActivate, kSlowUser);
  std::this_thread::sleep_for(100ms);  // on its way to the peer

  std::vector<int64_t> others;
  for (size_t i = 0; i < kOthers; ++i) others.push_back(kFirstOther + static_cast<int64_t>(i));
  std::vector<double> ms;
  int ok = 0;
  for (size_t from = 0; from < others.size(); from += kInFlight) {
    const std::vector<int64_t> batch(others.begin() + from, others.begin() + std::min(from + kInFlight, others.size()));
    for (const ServiceAnswer& a : CallAll(kGet, batch)) {
      ok += Loaded(a);
      if (a.ended) ms.push_back(Millis(a.took));
    }
    for (const ServiceAnswer& a : CallAll(kActivate, batch)) {
      ok += a.ended && a.reply.Success;
      if (a.ended) ms.push_back(Millis(a.took));
    }
  }
  const bool slowStillPending = slow.wait_for(0s) != std::future_status::ready;
  EXPECT_EQ(ok, static_cast<int>(2 * kOthers)) << "other users' loads and activations";
  EXPECT_TRUE(slowStillPending) << "the other users were done only after the slow call";

  ServiceAnswer slowAnswer = Await(slow, kCallLimit + std::chrono::milliseconds(kDelayMs));
  EXPECT_TRUE(slowAnswer.ended && slowAnswer.reply.Success) << "the slow activation";
  EXPECT_GE(Millis(slowAnswer.took), kDelayMs - 200) << "the delay did not apply";

  Figures("slow-peer")("delay_ms", kDelayMs)("other_calls", ms.size())("other_ok", ok)(
      "other_p50_ms", Quantile(ms, 0.5))("other_p99_ms", Quantile(ms, 0.99))("other_max_ms", Quantile(ms, 1))(
      "others_done_while_slow_pending", slowStillPending)("slow_call_ms", Millis(slowAnswer.took))
      .Print();
}

}  // namespace
}  // namespace hp::testing
