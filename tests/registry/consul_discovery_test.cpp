/*
 * Checks how ConsulDiscovery lists the servers of a service and passes changes on to its watchers,
 * using a development agent. Tests write server records with a separate client or a real
 * ConsulRegisterPlugin, then compare GetServices or the lists popped from a watcher's queue.
 * Further cases cover an agent that goes away and returns, closing, removing one watcher, and
 * creation that fails.
 */
#include "registry/consul_discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/capture_stdout.hpp"
#include "registry/consul_plugin.hpp"
#include "registry/registry_test_util.hpp"
#include "support/dev_registry.hpp"

namespace hp::registry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Pops lists until a non-empty one arrives (the first answer of a watch may
// still be the empty list the discovery started with).
std::optional<ServerList> nextServers(ServerListQueue& queue, milliseconds timeout) {
  // A fixed deadline keeps the total wait at the timeout: each pop gets just the time that is
  // left, so a series of empty lists cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = queue.PopFor(std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (list && !list->empty()) return list;
  }
  return std::nullopt;
}

// The agent is declared before the writer because the writer needs its address; members are also
// destroyed in reverse, so the client goes first.
class ConsulDiscoveryTest : public ::testing::Test {
 protected:
  testing::DevRegistry agent;
  std::unique_ptr<ConsulClient> writer = Inspector(agent.Address());

  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // here and nullptr returned. Callers therefore check the pointer before they use it.
  std::shared_ptr<ConsulDiscovery> discover(const std::string& service, DiscoveryOptions options = {}) {
    auto discovery = ConsulDiscovery::New("/services", service, {agent.Address()}, options);
    EXPECT_TRUE(discovery.ok()) << discovery.error().message();
    return discovery.ok() ? discovery.value() : nullptr;
  }
};

// The service's own record is left out, and so is task_x, whose keys begin with the same
// characters as services/task. The result is ordered by key, 7001 before 7002, although 7002 was
// written first. A server marked inactive is still listed with its value.
TEST_F(ConsulDiscoveryTest, ListsOnlyTheServersOfTheService) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"services", "directory"},
           {"services/task", "task"},
           {"services/task/tcp@127.0.0.1:7002", ""},
           {"services/task/tcp@127.0.0.1:7001", "state=inactive"},
           {"services/task_x", "task_x"},
           {"services/task_x/tcp@127.0.0.1:7003", ""},
       }) {
    ASSERT_FALSE(writer->Put(key, value, kLockFlagValue));
  }
  auto discovery = discover("task");
  ASSERT_TRUE(discovery);
  const ServerList expected = {{"tcp@127.0.0.1:7001", "state=inactive"}, {"tcp@127.0.0.1:7002", ""}};
  EXPECT_EQ(discovery->GetServices(), expected);
}

TEST_F(ConsulDiscoveryTest, DeliversTheFirstServerOfAnEmptyRegistry) {
  auto discovery = discover("task");
  ASSERT_TRUE(discovery);
  EXPECT_TRUE(discovery->GetServices().empty());
  // The watch is taken before the server registers, so its record arrives as a change and not as
  // part of the first listing.
  auto queue = discovery->WatchService();

  ConsulPluginOptions options;
  options.ServiceAddress = "tcp@127.0.0.1:7001";
  options.ConsulServers = {agent.Address()};
  options.BasePath = "/services";
  ConsulRegisterPlugin server(options);
  ASSERT_FALSE(server.Start());
  ASSERT_FALSE(server.Register("task", ""));

  const ServerList expected = {{"tcp@127.0.0.1:7001", ""}};
  EXPECT_EQ(nextServers(*queue, seconds(5)), expected);
  // By the time a watcher has received a list, GetServices has to return the same one.
  EXPECT_EQ(discovery->GetServices(), expected);
}

TEST_F(ConsulDiscoveryTest, WatchesAgainAfterAFailedQuery) {
  // Short delays between attempts, so that several queries fail within the 300 ms the agent is
  // away.
  auto discovery = discover("task", {.RewatchDelay = milliseconds(50), .MaxRewatchDelay = milliseconds(200)});
  ASSERT_TRUE(discovery);
  auto queue = discovery->WatchService();
  testing::CaptureStdout out;
  agent.Stop();
  std::this_thread::sleep_for(milliseconds(300));  // a few failed queries while the agent is away
  agent.Start();
  ASSERT_FALSE(writer->Put("services/task/tcp@127.0.0.1:7001", "", kLockFlagValue));
  const ServerList expected = {{"tcp@127.0.0.1:7001", ""}};
  EXPECT_EQ(nextServers(*queue, seconds(5)), expected);
  EXPECT_THAT(out.Text(), HasSubstr("chan is closed and will rewatch"));
}

TEST_F(ConsulDiscoveryTest, CloseEndsABlockedWatchAtOnce) {
  auto discovery = discover("task");
  ASSERT_TRUE(discovery);
  auto queue = discovery->WatchService();
  std::this_thread::sleep_for(milliseconds(200));  // the watch now waits in a 15 s query

  testing::CaptureStdout out;
  const auto start = std::chrono::steady_clock::now();
  discovery->Close();
  // Far below the 15 s of the pending query: Close has to break it off, not wait for its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  EXPECT_THAT(out.Text(), HasSubstr("discovery has been closed"));
  EXPECT_TRUE(queue->closed());
  // The queue may still hold lists delivered before the close. They are taken out first, so that
  // the check below sees a closed and empty queue.
  while (queue->PopFor(milliseconds(0))) {
  }
  EXPECT_EQ(queue->PopFor(milliseconds(0)), std::nullopt);
}

TEST_F(ConsulDiscoveryTest, RemovedWatcherGetsNothingMore) {
  auto discovery = discover("task");
  ASSERT_TRUE(discovery);
  auto kept = discovery->WatchService();
  auto removed = discovery->WatchService();
  discovery->RemoveWatcher(removed);
  EXPECT_TRUE(removed->closed());
  ASSERT_FALSE(writer->Put("services/task/tcp@127.0.0.1:7001", "", kLockFlagValue));
  // The other watcher still gets the new server, so removing one leaves the watch itself running.
  EXPECT_TRUE(nextServers(*kept, seconds(5)));
}

// No agent runs here. The first case fails at the initial listing, with nothing listening on the
// port; the other two are turned down for their addresses. The report is both returned and
// printed.
TEST(ConsulDiscoveryCreate, Failures) {
  const struct {
    std::vector<std::string> registry;
    std::string report;
  } cases[] = {
      {{"127.0.0.1:1"}, "cannot get services of from registry: services/task, err: GET /v1/kv/services/task?recurse: Connection refused"},
      {{"127.0.0.1:8500", "127.0.0.1:8501"}, "cannot create store: consul does not support multiple endpoints"},
      {{"localhost"}, "cannot create store: invalid consul address \"localhost\": want host:port"},
  };
  for (const auto& c : cases) {
    testing::CaptureStdout out;
    auto discovery = ConsulDiscovery::New("/services", "task", c.registry);
    ASSERT_FALSE(discovery.ok());
    EXPECT_EQ(discovery.error().message(), c.report);
    EXPECT_THAT(out.Text(), HasSubstr(c.report));
  }
}

}  // namespace
}  // namespace hp::registry
