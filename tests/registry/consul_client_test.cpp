/*
 * Runs the Consul client and the agent registration against a development agent started for the
 * test. Clients come from Inspector, and a returned Error is true when the call failed, hence the
 * ASSERT_FALSE around successful writes. The cases cover the access token, a restart of the agent,
 * an unknown session and what the agent lists after a registration.
 */
#include "registry/consul_client.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/temp_dir.hpp"
#include "registry/agent_registration.hpp"
#include "registry/registry_test_util.hpp"
#include "support/dev_registry.hpp"

namespace hp::registry {
namespace {

using ::testing::HasSubstr;

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // Keeps the pointer to the name, so the name must outlive the object. The destructor removes the
  // variable and does not bring back an earlier value.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Both clients are created and used within one statement, the first while the variable is set and
// the second after it is gone, so the refusal can only come from the missing token.
TEST(ConsulClient, SendsTheTokenFromTheEnvironment) {
  testing::DevRegistry agent({"--acl-token", "s3cret"});
  {
    ScopedEnv token("CONSUL_HTTP_TOKEN", "s3cret");
    EXPECT_FALSE(Inspector(agent.Address())->Put("k", "v", 0));
  }
  Error refused = Inspector(agent.Address())->Put("k", "v", 0);
  EXPECT_EQ(refused.message(), "Unexpected response code: 403 (ACL not found)");
}

TEST(ConsulClient, KeepsWorkingAcrossAnAgentRestart) {
  testing::DevRegistry agent;
  auto client = Inspector(agent.Address());
  ASSERT_FALSE(client->Put("k", "v", 7));
  agent.Stop();
  agent.Start();
  ASSERT_FALSE(client->Put("k", "w", 7)) << "the idle connection to the old agent is replaced";
  auto entry = Read(*client, "k");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Value, "w");
  EXPECT_EQ(entry->Flags, 7u);
}

// A session the agent does not know is an answer, not an error: the call succeeds with false,
// which callers can tell apart from an agent that could not be reached.
TEST(ConsulClient, RenewingAMissingSessionAnswersFalse) {
  testing::DevRegistry agent;
  auto renewed = Inspector(agent.Address())->Renew("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_FALSE(renewed.value());
}

TEST(AgentRegistration, RegistersTheServiceWithTheAgent) {
  testing::DevRegistry agent;
  ASSERT_FALSE(RegisterConsulAgent(agent.Address(), "highly_profitable_127.0.0.1_6437", "highly_profitable", "127.0.0.1", 6437));

  // What Consul's agent lists for the registration.
  testing::TempDir dir;
  // With -f curl exits with a failure status on an HTTP error, so status 0 means the file holds a
  // real answer.
  testing::ChildProcess curl("/usr/bin/curl", {"-sf", "http://" + agent.Address() + "/v1/agent/services"},
                             {.stdout_path = dir / "services.json"});
  ASSERT_EQ(curl.Wait(std::chrono::seconds(5)), 0);
  const auto services = nlohmann::json::parse(dir.Read("services.json"), nullptr, false);
  // Must stop the test on failure: the lookup below is on a const object and needs the key to
  // exist. Text that did not parse also ends here, as parsing is told not to throw.
  ASSERT_TRUE(services.contains("highly_profitable_127.0.0.1_6437")) << services.dump();
  const auto& service = services["highly_profitable_127.0.0.1_6437"];
  EXPECT_EQ(service["Service"], "highly_profitable");
  EXPECT_EQ(service["Address"], "127.0.0.1");
  EXPECT_EQ(service["Port"], 6437);
}

TEST(AgentRegistration, ReportsAnAddressWithoutClient) {
  testing::CaptureStdout out;
  EXPECT_TRUE(RegisterConsulAgent("localhost", "id", "name", "127.0.0.1", 6437));
  EXPECT_THAT(out.Text(), HasSubstr("consul client error :  invalid consul address \"localhost\": want host:port\n"));
}

}  // namespace
}  // namespace hp::registry
