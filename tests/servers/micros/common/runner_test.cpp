#include "servers/micros/common/runner.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixtures/capture_stdout.hpp"
#include "utils/net.hpp"

namespace hp::micros_common {
namespace {

TEST(Runner, RandomPortsStayInTheirRange) {
  for (int i = 0; i < 200; ++i) {
    const int port = getRandomPort();
    EXPECT_GE(port, 6000);
    EXPECT_LE(port, 6999);
  }
}

// Inside the test's namespace there is only loopback: no IPv4 address to
// name, so the address part stays empty.
TEST(Runner, AddressesWithoutAnIpv4InterfaceHaveAnEmptyHost) {
  ASSERT_EQ(utils::getLocalIp(), "");
  EXPECT_EQ(getServiceAddress(6437), "tcp@:6437");
}

TEST(Runner, WithoutARegistryNothingIsServed) {
  testing::CaptureStdout out;
  auto started = std::chrono::steady_clock::now();
  RunService("highly_profitable", rpc::Service{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const std::string text = out.Text();
  EXPECT_NE(text.find("cannot create consul path services: "), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(ServiceId(), std::regex(R"(^highly_profitable__6\d\d\d$)"))) << ServiceId();
  // Nothing listens on the chosen port.
  const int port = std::stoi(ServiceId().substr(ServiceId().rfind('_') + 1));
  EXPECT_FALSE(utils::CheckPortInUse(port));
  EXPECT_FALSE(utils::CheckPortInUse(port + port_monitor_delta));
}

}  // namespace
}  // namespace hp::micros_common
