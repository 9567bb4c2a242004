// The registry agent stopped and started again, empty, while the service
// runs: serving goes on over open connections and new ones, and the
// service's node record comes back with the registry plugin's next update.
#include <algorithm>
#include <thread>

#include "faults/platform_fixture.hpp"

namespace hp::testing {
namespace {

TEST_F(PlatformTest, ServingGoesOnWhileTheRegistryAgentRestarts) {
  StartPlatform();
  const int64_t cached = 10001;
  ASSERT_TRUE(Loaded(Call(kGet, cached))) << "loaded before the registry goes";
  auto listed = RegisteredServers(registry_->Address(), "highly_profitable");
  ASSERT_TRUE(listed.ok() && listed.value() == std::vector<std::string>{service_->ServerKey()});

  registry_->Stop();
  // While it is away: the open connection, new connections by address, cached
  // and new users (their peers' handles keep the servers they were given).
  int calls = 0, failed = 0, newConnections = 0;
  int64_t newUser = 10100;
  std::vector<double> ms;
  auto count = [&](const ServiceAnswer& a, bool ok) {
    ++calls;
    if (!ok) ++failed;
    if (a.ended) ms.push_back(Millis(a.took));
  };
  const auto outageEnd = std::chrono::steady_clock::now() + 3s;
  for (int round = 0; round < 100 && std::chrono::steady_clock::now() < outageEnd; ++round) {
    ServiceAnswer hello = caller_->Call<proto::Request, proto::Response>("SayHello", {"outage", 0}, kCallLimit);
    count(hello, hello.ended && !hello.error && hello.reply.Data == "Hello from highly_profitable:outage");
    ServiceAnswer known = Call(kGet, cached);
    count(known, Loaded(known));
    ServiceAnswer fresh = Call(kGet, ++newUser);
    count(fresh, Loaded(fresh));

    RpcCaller other("highly_profitable", service_->ServerKey());
    ++newConnections;
    ServiceAnswer again = other.Call<proto::Request, proto::Response>(kGet, proto::Request{"", cached}, kCallLimit);
    count(again, Loaded(again));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(failed, 0) << "calls failed while the registry was away";

  registry_->Start();
  const auto restarted = std::chrono::steady_clock::now();
  // The plugin renews its records every 10 seconds and re-creates the lapsed ones.
  const bool recordBack = Eventually(
      [&] {
        auto servers = RegisteredServers(registry_->Address(), "highly_profitable");
        return servers.ok() && servers.value() == std::vector<std::string>{service_->ServerKey()};
      },
      25s);
  const double recordBackMs = Millis(std::chrono::steady_clock::now() - restarted);
  EXPECT_TRUE(recordBack) << "the node record did not come back";

  // The peers register again too; users that need them load again.
  int refusedAfter = 0;
  const bool newUsersLoad = Eventually(
      [&] {
        const bool loaded = Loaded(Call(kGet, ++newUser));
        refusedAfter += !loaded;
        return loaded;
      },
      25s);
  EXPECT_TRUE(newUsersLoad) << "new users do not load after the registry came back";
  EXPECT_TRUE(Loaded(Call(kGet, cached)));
  EXPECT_TRUE(service_->running());

  Figures("registry-restart")("outage_calls", calls)("outage_failed", failed)("outage_new_connections", newConnections)(
      "outage_p50_ms", Quantile(ms, 0.5))("outage_max_ms", Quantile(ms, 1))("record_back_ms", recordBackMs)(
      "new_users_refused_after_restart", refusedAfter)
      .Print();
}

}  // namespace
}  // namespace hp::testing
