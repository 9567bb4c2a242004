// A peer that takes calls and never answers, with the service's peer-call
// time limit (PeerCallTimeout, seconds) set to 1: a user whose load needs that
// peer is answered, refused, within a few seconds; the user loads once the
// peer answers again, and users already cached are served throughout.
#include "faults/platform_fixture.hpp"

namespace hp::testing {
namespace {

constexpr int64_t kCachedUser = 50001;
constexpr int64_t kUser = 50002;

TEST_F(PlatformTest, ACallToASilentPeerEndsAtThePeerCallTimeLimit) {
  StartPlatform({{"PeerCallTimeout", 1}});
  ASSERT_TRUE(Loaded(Call(kGet, kCachedUser)));
  ASSERT_FALSE(peers_->SetFault({"dbengine", "hang"}));

  // The stored progress cannot be read: the load fails and the user is refused.
  ServiceAnswer silent = Call(kGet, kUser);
  EXPECT_TRUE(silent.ended) << "no answer within " << Millis(kCallLimit) << " ms: the peer call has no time limit";
  EXPECT_TRUE(Refused(silent)) << silent.error.message();
  EXPECT_LT(Millis(silent.took), 5000) << "a 1-second peer call limit";
  EXPECT_NE(service_->Output().find("timed out"), std::string::npos) << "the peer call's error names the time limit";

  ServiceAnswer cached = Call(kGet, kCachedUser);
  EXPECT_TRUE(Loaded(cached)) << "a cached user needs no peer";

  ASSERT_FALSE(peers_->ClearFault("dbengine"));
  ServiceAnswer next = Call(kGet, kUser);
  EXPECT_TRUE(Loaded(next)) << "the user's next operation, with the peer answering again";
  EXPECT_EQ(next.reply.List.Schedule, 1);

  Figures("silent-peer")("peer_call_timeout_s", 1)("silent_call_ended", silent.ended)(
      "silent_call_ms", Millis(silent.took))("cached_call_ms", Millis(cached.took))("next_call_ok", Loaded(next))(
      "next_call_ms", Millis(next.took))
      .Print();
}

}  // namespace
}  // namespace hp::testing
