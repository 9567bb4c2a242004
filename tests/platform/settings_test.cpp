#include "platform/settings.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace hp::platform {
namespace {

// What a child process sets before it exits; empty in the test process.
std::string setBeforeExit;

// Reads the settings during the exit's destruction of static objects, as
// background work the process no longer waits for may (a write retry left
// running when the drain at exit timed out). The objects of this file are
// made before those of the libraries linked after it, so this one is
// destroyed after them.
struct ReadAtExit {
  ~ReadAtExit() {
    if (!setBeforeExit.empty() && Settings().RegistryBasePath != setBeforeExit) ::_exit(3);
  }
} readAtExit;

TEST(PlatformSettings, StayReadableWhileTheProcessExits) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PlatformSettings settings;
    settings.RegistryBasePath = std::string(64, 'p');  // long enough to live on the heap
    SetPlatformSettings(settings);
    setBeforeExit = settings.RegistryBasePath;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the settings were gone before the process had ended";
}

}  // namespace
}  // namespace hp::platform
