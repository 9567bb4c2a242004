// The process entry as operators see it: exit statuses of the real binary.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "fixtures/temp_dir.hpp"

namespace hp {
namespace {

// Without a registry agent the service serves nothing and ends with status 0.
TEST(Entry, WithoutARegistryItEndsWithStatusZeroWithoutServing) {
  testing::TempDir dir;
  dir.Write("serviceconf/highly_profitable.json", R"({"LogLevel":"release","FileLevel":"release"})");
  dir.Write("serviceconf/activity_highly_profitable.json", "[]");
  std::string cmd = "cd '" + dir.path().string() + "' && timeout 60 '" + std::getenv("HP_BUILD_DIR") +
                    "/highly_profitable' >stdout 2>stderr";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = dir.Read("stdout");
  EXPECT_NE(out.find("cannot create consul path services: "), std::string::npos) << out;
}

}  // namespace
}  // namespace hp
