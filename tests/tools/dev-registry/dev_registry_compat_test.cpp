// dev-registry as independent Consul clients expect it: python-consul and the
// npm package "consul" drive its key/value, blocking, session, lock, agent,
// check, catalog, health and ACL endpoints.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "support/dev_registry.hpp"

namespace hp::testing {
namespace {

// Checks and deregistrations run on a one-second floor rather than Consul's
// minute, so the scripts see a dead instance removed quickly.
const std::vector<std::string> kFastReaping = {"--check-deregister-min", "1s"};

// The path of `program` on the PATH, or "" when it is not there.
std::string findProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(DevRegistryCompat, AnswersPythonConsulAsConsulWould) {
  DevRegistry agent(kFastReaping);
  DevRegistry guarded({"--acl-token", "s3cret"}, 8501);
  TempDir dir;
  ChildProcess python("/usr/bin/python3",
                      {SourcePath("tests/tools/dev-registry/consul_compat.py"), "127.0.0.1",
                       std::to_string(agent.port()), std::to_string(guarded.port()), "s3cret"},
                      {.stdout_path = dir / "out.txt"});
  EXPECT_EQ(python.Wait(std::chrono::seconds(60)), 0) << dir.Read("out.txt");
  EXPECT_EQ(dir.Read("out.txt"), "python-consul checks passed\n");
}

TEST(DevRegistryCompat, AnswersTheNpmConsulClientAsConsulWould) {
  const std::string node = findProgram("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: the npm client's compatibility is not tested";
  const std::string modules = BuildPath("npm-consul");
  if (!std::filesystem::exists(modules + "/node_modules/consul/package.json")) {
    GTEST_SKIP() << "the npm package consul is not installed in " << modules
                 << " (the dev_registry_npm_consul_install test installs it; see install.log there)";
  }
  DevRegistry agent(kFastReaping);
  TempDir dir;
  ChildProcess script(node,
                      {SourcePath("tests/tools/dev-registry/consul_compat.js"), modules, "127.0.0.1",
                       std::to_string(agent.port())},
                      {.stdout_path = dir / "out.txt"});
  EXPECT_EQ(script.Wait(std::chrono::seconds(45)), 0) << dir.Read("out.txt");
  EXPECT_EQ(dir.Read("out.txt"), "npm consul checks passed\n");
}

}  // namespace
}  // namespace hp::testing
