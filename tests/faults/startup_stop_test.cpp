// SIGTERM at moments spread over the service's start-up, from the first
// moment it takes the signal to after it serves: each time the process ends
// with status 0 and leaves nothing registered, neither a node record nor an
// agent registration.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "support/dev_registry.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"

namespace hp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kService[] = "highly_profitable";

// True once the process has SIGTERM blocked: its signal thread takes it from
// then on. A sanitizer's runtime blocks every signal for a moment now and
// then, before main too; only a mask that leaves SIGHUP open is the
// program's own.
bool takesSigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
    return (blocked >> (SIGTERM - 1) & 1) && !(blocked >> (SIGHUP - 1) & 1);
  }
  return false;
}

// The agent registrations of the service, as the agent lists them.
Result<size_t> agentRegistrations(const TempDir& dir, const std::string& agent) {
  ChildProcess curl("/usr/bin/curl", {"-sf", "http://" + agent + "/v1/agent/services"},
                    {.stdout_path = dir / "services.json"});
  if (curl.Wait(5s) != 0) return Error("cannot list the agent's services");
  const auto services = nlohmann::json::parse(dir.Read("services.json"), nullptr, false);
  if (!services.is_object()) return Error("unreadable agent services: " + dir.Read("services.json"));
  size_t n = 0;
  for (const auto& [id, service] : services.items()) n += service.value("Service", "") == kService;
  return n;
}

class StartupStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream sandbox(SourcePath("tools/dev-platform/sandbox/serviceconf/activity_highly_profitable.json"));
    std::stringstream activity;
    activity << sandbox.rdbuf();
    dir_.Write("run/serviceconf/activity_highly_profitable.json", activity.str());
    dir_.Write("run/serviceconf/highly_profitable.json", R"({"LogLevel":"debug","FileLevel":"release"})");
  }

  ChildProcess start() {
    return ChildProcess(BuildPath(kService), {},
                        {.working_dir = dir_ / "run", .stdout_path = dir_ / "run/service.log", .append = true});
  }

  TempDir dir_;
  DevRegistry agent_;
};

TEST_F(StartupStopTest, ASigtermAtAnyMomentOfStartUpLeavesNothingRegistered) {
  // How long a start takes until the node record is written.
  Clock::duration startup{};
  {
    ChildProcess service = start();
    ASSERT_TRUE(Eventually([&] { return takesSigterm(service.pid()); }, 10s));
    const auto from = Clock::now();
    ASSERT_TRUE(Eventually(
        [&] {
          auto servers = RegisteredServers(agent_.Address(), kService);
          return servers.ok() && !servers.value().empty();
        },
        30s))
        << dir_.Read("run/service.log");
    startup = Clock::now() - from;
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(40s), 0);
  }

  constexpr int kRounds = 16;
  int badExits = 0, nodeRecords = 0, registrations = 0;
  std::string bad;  // "round: status" of each bad exit (-1: still running)
  for (int round = 0; round < kRounds; ++round) {
    ChildProcess service = start();
    ASSERT_TRUE(Eventually([&] { return takesSigterm(service.pid()); }, 10s));
    // Spread over the start-up and a little past it.
    std::this_thread::sleep_for(startup * round / (kRounds - 2));
    service.Signal(SIGTERM);
    const std::optional<int> status = service.Wait(40s);
    if (status != 0) {
      ++badExits;
      bad += " round " + std::to_string(round) + ": " + std::to_string(status.value_or(-1));
    }
    auto servers = RegisteredServers(agent_.Address(), kService);
    ASSERT_TRUE(servers.ok()) << servers.error().message();
    nodeRecords += !servers.value().empty();
    auto agents = agentRegistrations(dir_, agent_.Address());
    ASSERT_TRUE(agents.ok()) << agents.error().message();
    registrations += agents.value() > 0;
    // What one round left must not count against the next.
    if (!servers.value().empty() || agents.value() > 0) {
      agent_.Stop();
      agent_.Start();
    }
  }
  std::cout << "[fault-figures] SIGTERM during start-up ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(startup).count() << " ms to the node record), " << kRounds << " rounds: " << badExits << " non-zero exits, " << nodeRecords
            << " left a node record, " << registrations << " left an agent registration" << std::endl;
  EXPECT_EQ(badExits, 0) << bad << "\n" << dir_.Read("run/service.log");
  EXPECT_EQ(nodeRecords, 0);
  EXPECT_EQ(registrations, 0);
}

}  // namespace
}  // namespace hp::testing
