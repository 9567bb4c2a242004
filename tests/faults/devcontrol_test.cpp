// dev-platform's fault switches: which requests "devcontrol" takes, and what
// each answers as the fault it replaced.
#include "faults.hpp"

#include <gtest/gtest.h>

namespace hp::devplatform {
namespace {

TEST(Faults, SetRefusesWhatItCannotInject) {
  // Each reason is matched as a substring of the error message. The peer is checked even when the
  // fault is "none", and a negative Millis is refused for "fail-writes" as well as "delay"; a
  // delay that leaves Millis out gets its own reason.
  const std::pair<Request_SetFault, const char*> cases[] = {
      {{"nosuchpeer", "hang"}, "unknown peer"},
      {{"", "none"}, "unknown peer"},
      {{"task", "fail-writes"}, "dbengine only"},
      {{"task", "delay"}, "Millis above 0"},
      {{"task", "delay", -5}, "Millis below 0"},
      {{"dbengine", "fail-writes", -1}, "Millis below 0"},
      {{"task", "explode"}, "unknown fault"},
      {{"task", ""}, "unknown fault"},
  };
  auto faults = std::make_shared<Faults>();
  for (const auto& [request, reason] : cases) {
    Result<std::string> set = faults->Set(request);
    // Stops the test here, because the next line reads error(), which a successful result would
    // not have.
    ASSERT_FALSE(set.ok()) << request.Peer << " " << request.Fault;
    EXPECT_NE(set.error().message().find(reason), std::string::npos) << set.error().message();
  }
}

TEST(Faults, EachPeerHasOneFaultThatANewOneReplaces) {
  // The second value is the fault Set reports as replaced, kept per peer: "hang" on dbengine
  // returns "fail-writes" although task was set in between. Row order matters, since all rows run
  // against one Faults object.
  const std::pair<Request_SetFault, const char*> steps[] = {
      {{"dbengine", "fail-writes"}, "none"},
      {{"task", "delay", 100, 7}, "none"},
      {{"dbengine", "hang"}, "fail-writes"},
      {{"task", "hang"}, "delay"},
      {{"task", "fail", 0, 0, "ClaimTaskRewards"}, "hang"},
      {{"task", "none"}, "fail"},
      {{"dbengine", "none"}, "hang"},
      {{"dbengine", "none"}, "none"},
  };
  auto faults = std::make_shared<Faults>();
  for (const auto& [request, previous] : steps) {
    Result<std::string> set = faults->Set(request);
    ASSERT_TRUE(set.ok()) << set.error().message();
    EXPECT_EQ(set.value(), previous) << request.Peer << " " << request.Fault;
  }
  faults->Clear();
  EXPECT_EQ(faults->Set({"task", "none"}).value(), "none") << "Clear ends every fault";
}

}  // namespace
}  // namespace hp::devplatform
