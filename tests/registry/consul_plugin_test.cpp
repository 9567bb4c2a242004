/*
 * Checks the records that ConsulRegisterPlugin keeps in Consul for a server, against a development
 * agent. Start writes the base record, Register the service and node records, Update refreshes the
 * node record with call and connection rates, and Unregister deletes it. The tests read the keys
 * back with a client of their own. They also cover an agent that loses its data or is away,
 * records that lapse with their session, an update racing with unregistration, and the lease tied
 * to the node record's session.
 */
#include "registry/consul_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/fake_clock.hpp"
#include "registry/agent_registration.hpp"
#include "registry/registry_test_util.hpp"
#include "support/dev_registry.hpp"
#include "utils/metrics.hpp"
#include "utils/prometheus_text.hpp"

namespace hp::registry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The keys have no leading slash although the plugin is given "/services" as its base path. The
// last part of the node key is the service address from pluginOptions, so the two must be changed
// together.
constexpr char kBase[] = "services";
constexpr char kService[] = "services/highly_profitable";
constexpr char kNode[] = "services/highly_profitable/tcp@127.0.0.1:6437";

// What /metrics says of the lease: "1", "0", or "<absent>".
std::string leaseHeld() {
  auto samples = testing::ParsePrometheusText(metrics::Render()).samples;
  auto held = samples.find("hp_registry_lease_held");
  return held == samples.end() ? "<absent>" : held->second;
}

ConsulPluginOptions pluginOptions(const std::string& registry) {
  ConsulPluginOptions options;
  options.ServiceAddress = "tcp@127.0.0.1:6437";
  options.ConsulServers = {registry};
  options.BasePath = "/services";
  options.UpdateInterval = std::chrono::hours(1);  // tests run updates themselves unless they say otherwise
  return options;
}

// Each test gets an agent of its own, so records do not carry over from one to the next. The
// inspector is a client separate from the plugin's and sees what other clients of the agent would
// see.
class ConsulPluginTest : public ::testing::Test {
 protected:
  // Sessions as short as 1 s, so a lapse can be watched within a test.
  testing::DevRegistry agent{{"--session-ttl-min", "1s"}};
  std::unique_ptr<ConsulClient> inspector = Inspector(agent.Address());

  std::optional<KvEntry> read(const std::string& key) { return Read(*inspector, key); }
  // Returns a marker for a missing record, so a comparison fails with a readable value and polling
  // can go on until the record appears.
  std::string nodeValue() {
    auto node = read(kNode);
    return node ? node->Value : "<absent>";
  }
};

// Follows the three records through Start, Register and Update. Base and node hang on a session
// and vanish with it, while the service record is permanent. Right after registration the node
// holds the metadata passed to Register; the rates arrive with the first update.
TEST_F(ConsulPluginTest, NodeRecordLifecycle) {
  ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
  ASSERT_FALSE(plugin.Start());
  auto base = read(kBase);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Value, "directory");
  EXPECT_EQ(base->Flags, kLockFlagValue);
  EXPECT_FALSE(base->Session.empty()) << "the base record is time-limited";

  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  auto service = read(kService);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Value, "highly_profitable");
  EXPECT_EQ(service->Flags, kLockFlagValue);
  EXPECT_TRUE(service->Session.empty()) << "the service record is not time-limited";
  auto node = read(kNode);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Value, "");
  EXPECT_EQ(node->Flags, kLockFlagValue);
  ASSERT_FALSE(node->Session.empty());

  plugin.Update();
  auto updated = read(kNode);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Value, "calls=0.00&connections=0.00");
  EXPECT_EQ(updated->Session, node->Session) << "an update renews the record's session";

  // An operator takes the server out of rotation.
  ASSERT_FALSE(inspector->Put(kNode, "state=inactive&calls=1.00", kLockFlagValue));
  plugin.Update();
  // The update merges with what it finds in the record: calls is overwritten, the operator's
  // state=inactive survives, and the fields come out sorted by name.
  EXPECT_EQ(nodeValue(), "calls=0.00&connections=0.00&state=inactive");
}

TEST_F(ConsulPluginTest, RatesCountCallsAndConnectionsPerSecond) {
  // Set before the plugin is made, so that the start of the measured period and the update use the
  // same clock and the period is exactly 2 s.
  testing::FakeClock clock(2024, 3, 1, 12, 0, 0);
  ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  for (int i = 0; i < 3; ++i) plugin.PreCall();
  plugin.HandleConnAccept();
  clock.Advance(seconds(2));
  plugin.Update();
  // 3 calls / 2 s = 1.50 and 1 connection / 2 s = 0.50, with two decimals.
  EXPECT_EQ(nodeValue(), "calls=1.50&connections=0.50");
}

TEST_F(ConsulPluginTest, UpdateTaskRunsEveryInterval) {
  auto options = pluginOptions(agent.Address());
  options.UpdateInterval = milliseconds(200);
  ConsulRegisterPlugin plugin(options);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  // Nothing here calls Update, so the rates can only come from the plugin's own task. With 200 ms
  // between runs, 3 s leaves ample room for a slow machine.
  EXPECT_TRUE(testing::Eventually([&] { return nodeValue() == "calls=0.00&connections=0.00"; }, seconds(3)));
}

TEST_F(ConsulPluginTest, RecreatesTheNodeRecordAfterTheAgentLostItsData) {
  ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  plugin.Update();
  agent.Stop();
  agent.Start();  // empty

  testing::CaptureStdout out;
  // This round finds the key missing and writes the registration metadata under a new session, as
  // the old one went with the agent's data. Rates return with the next round.
  plugin.Update();
  EXPECT_THAT(out.Text(), HasSubstr("can't get data of node: services/highly_profitable/tcp@127.0.0.1:6437, "
                                    "will re-create, because of key not found"));
  auto node = read(kNode);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Value, "") << "re-created with the registration metadata";
  EXPECT_FALSE(node->Session.empty());
  plugin.Update();
  EXPECT_EQ(nodeValue(), "calls=0.00&connections=0.00");
}

// A failed read is handled like a missing record, so one update reports twice: first the read,
// then the attempt to create the record again, which already fails at the session. Update returns
// no error, which leaves the printed text to check.
TEST_F(ConsulPluginTest, ReportsAnUnreachableAgentAtUpdate) {
  ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  agent.Stop();

  testing::CaptureStdout out;
  plugin.Update();
  const std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("can't get data of node: services/highly_profitable/tcp@127.0.0.1:6437, will re-create, "
                              "because of GET /v1/kv/services/highly_profitable/tcp@127.0.0.1:6437?consistent: "
                              "Connection refused"));
  EXPECT_THAT(text, HasSubstr("cannot re-create consul path services/highly_profitable/tcp@127.0.0.1:6437: "
                              "cannot set or renew session for ttl, unable to operate on sessions"));
}

TEST_F(ConsulPluginTest, UnregisterDeletesTheNodeRecord) {
  ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  // A second registered service keeps the plugin's memory from becoming empty after the first
  // Unregister. The repeated call below therefore still asks the agent and gets "key not found".
  ASSERT_FALSE(plugin.Register("other", ""));

  ASSERT_FALSE(plugin.Unregister("highly_profitable"));
  EXPECT_FALSE(read(kNode));
  EXPECT_TRUE(read(kService)) << "the service record stays";

  {
    testing::CaptureStdout out;
    Error again = plugin.Unregister("highly_profitable");
    EXPECT_EQ(again.message(), "cannot remove consul path services/highly_profitable/tcp@127.0.0.1:6437: key not found");
    EXPECT_THAT(out.Text(), HasSubstr(again.message()));
  }
  ASSERT_FALSE(plugin.Unregister("other"));
  // Nothing remembered: succeeds without asking the agent.
  agent.Stop();
  // With the last service gone, the call returns without a request; otherwise the stopped agent
  // would make it fail.
  EXPECT_FALSE(plugin.Unregister("other"));
}

// An update round running while the server unregisters, started at varying
// offsets: once unregistration has returned the node record is gone and no
// round writes it again, and no record is ever left without its session.
TEST_F(ConsulPluginTest, UnregistrationAndAnUpdateRoundDoNotInterleave) {
  constexpr int kRounds = 300;
  int remained = 0, withoutSession = 0;
  for (int round = 0; round < kRounds; ++round) {
    ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
    ASSERT_FALSE(plugin.Start());
    ASSERT_FALSE(plugin.Register("highly_profitable", ""));
    std::thread updater([&] { plugin.Update(); });
    // The offset runs from 0 to 1900 microseconds in steps of 100 and repeats every 20 rounds, so
    // each one is tried 15 times and unregistration meets the update at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 20 * 100));
    (void)plugin.Unregister("highly_profitable");
    // Joined before the check, so a late write by the running round would be seen; the thread also
    // refers to the plugin, which must still exist.
    updater.join();
    plugin.Update();  // a later round writes nothing either
    if (auto node = read(kNode)) {
      ++remained;
      withoutSession += node->Session.empty();
      // Removes a leftover record so that the next round does not find it and count it again.
      ASSERT_FALSE(inspector->Delete(kNode));
    }
  }
  std::cout << "[registry-figures] unregistration against an update round: " << remained << " of " << kRounds
            << " rounds left the node record, " << withoutSession << " of them without a session\n";
  // Covers the records without a session as well, since those are counted among the remaining
  // ones.
  EXPECT_EQ(remained, 0);
}

TEST_F(ConsulPluginTest, NamesMustNotBeBlank) {
  ConsulRegisterPlugin plugin(pluginOptions(agent.Address()));
  ASSERT_FALSE(plugin.Start());
  EXPECT_EQ(plugin.Register(" \t", "").message(), "Register service `name` can't be empty");
  // With a service registered, the blank name below cannot succeed just because there is nothing
  // to unregister.
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  EXPECT_EQ(plugin.Unregister("  ").message(), "Unregister service `name` can't be empty");
}

TEST_F(ConsulPluginTest, RecordsLapseWhenNobodyRenewsThem) {
  auto options = pluginOptions(agent.Address());
  options.SessionTTL = seconds(1);  // the agent invalidates within twice that
  ConsulRegisterPlugin plugin(options);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  ASSERT_TRUE(read(kNode));
  // The update interval is an hour, so nothing renews the sessions and both records go. 5 s is
  // well beyond the 2 s the agent may take. The service record has no session and stays.
  EXPECT_TRUE(testing::Eventually([&] { return !read(kNode) && !read(kBase); }, seconds(5)));
  EXPECT_TRUE(read(kService));
}

// With a lease, the node record's session is renewed every third of its TTL
// by a thread of its own, so the record outlives its TTL with no update
// round; once the agent has forgotten the session, the lease ends and the
// record is written again at once, under a new session and a new epoch.
TEST_F(ConsulPluginTest, TheLeaseFollowsTheNodeRecordsSession) {
  auto options = pluginOptions(agent.Address());
  options.SessionTTL = seconds(1);
  // 800 ms is less than the 1 s TTL but more than two renewal intervals of a third of a second
  // (about 667 ms), so one late renewal does not end the lease.
  options.lease = std::make_shared<Lease>(milliseconds(800));
  ConsulRegisterPlugin plugin(options);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Register("highly_profitable", ""));
  const Lease::State first = options.lease->Now();
  EXPECT_TRUE(first.valid);
  EXPECT_EQ(leaseHeld(), "1");
  std::this_thread::sleep_for(seconds(3));  // past twice the TTL
  EXPECT_TRUE(read(kNode)) << "renewed by the lease thread";
  EXPECT_TRUE(options.lease->Valid());
  // Renewals leave the epoch alone; it changes when the lease was lost and won again.
  EXPECT_EQ(options.lease->Now().epoch, first.epoch);

  agent.Stop();
  EXPECT_TRUE(testing::Eventually([&] { return leaseHeld() == "0"; }, seconds(5))) << "no renewal: the lease lapses";
  agent.Start();  // empty: the session is gone
  // Waits for record and lease together. The update interval is still an hour, so the record's
  // return cannot be the work of an update round.
  EXPECT_TRUE(testing::Eventually([&] { return read(kNode).has_value() && options.lease->Valid(); }, seconds(5)));
  EXPECT_GT(options.lease->Now().epoch, first.epoch) << "what was held before may have been taken over";
  EXPECT_EQ(leaseHeld(), "1");
}

// Creating the plugin succeeds even with an unusable registry; the failure comes from Start. No
// agent runs here: the first case gets as far as the session for the base record, the other two
// are refused because of their addresses.
TEST(ConsulPluginStart, Failures) {
  const struct {
    std::vector<std::string> registry;
    std::string report;
  } cases[] = {
      {{"127.0.0.1:1"}, "cannot create consul path services: cannot set or renew session for ttl, unable to operate on sessions"},
      {{"127.0.0.1:8500", "127.0.0.1:8501"}, "cannot create consul registry: consul does not support multiple endpoints"},
      {{"localhost"}, "cannot create consul registry: invalid consul address \"localhost\": want host:port"},
  };
  for (const auto& c : cases) {
    auto options = pluginOptions("");
    options.ConsulServers = c.registry;
    ConsulRegisterPlugin plugin(options);
    testing::CaptureStdout out;
    EXPECT_EQ(plugin.Start().message(), c.report);
    EXPECT_THAT(out.Text(), HasSubstr(c.report));
  }
}

}  // namespace
}  // namespace hp::registry
