#include "utils/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace hp::utils {
namespace {

// The signal goes to the whole process: with the default action left in
// place it would end this test program instead of reaching the stop thread.
class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, ReachesTheStopThreadInsteadOfEndingTheProcess) {
  BlockStopSignals();
  auto taken = std::make_shared<std::promise<int>>();
  std::future<int> signal = taken->get_future();
  OnStopSignal([taken](int number) { taken->set_value(number); });
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_EQ(signal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(signal.get(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace hp::utils
