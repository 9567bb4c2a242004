// dev-registry as an independent Consul client expects it: python-consul
// drives its key/value, blocking, session, lock and agent endpoints.
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "support/dev_registry.hpp"

namespace hp::testing {
namespace {

TEST(DevRegistryCompat, AnswersPythonConsulAsConsulWould) {
  DevRegistry agent;
  TempDir dir;
  ChildProcess python("/usr/bin/python3",
                      {SourcePath("tests/tools/dev-registry/consul_compat.py"), "127.0.0.1", std::to_string(agent.port())},
                      {.stdout_path = dir / "out.txt"});
  EXPECT_EQ(python.Wait(std::chrono::seconds(30)), 0) << dir.Read("out.txt");
  EXPECT_EQ(dir.Read("out.txt"), "python-consul checks passed\n");
}

}  // namespace
}  // namespace hp::testing
