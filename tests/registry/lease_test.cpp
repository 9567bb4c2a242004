#include "registry/lease.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace hp::registry {
namespace {

using namespace std::chrono_literals;
using Clock = Lease::Clock;

TEST(Lease, IsHeldForItsLengthFromWhenTheRenewalWasSent) {
  Lease lease(8s);
  EXPECT_FALSE(lease.Valid()) << "never renewed";
  lease.Renewed(Clock::now());
  const Lease::State held = lease.Now();
  EXPECT_TRUE(held.valid);

  // A renewal sent long ago counts from its sending, not its answer.
  Lease late(8s);
  late.Renewed(Clock::now() - 9s);
  EXPECT_FALSE(late.Valid());
  // An older renewal answered after a newer one shortens nothing.
  lease.Renewed(Clock::now() - 7s);
  EXPECT_TRUE(lease.Valid());
  EXPECT_EQ(lease.Now().epoch, held.epoch);
  // Renewed in time: the same epoch.
  lease.Renewed(Clock::now());
  EXPECT_EQ(lease.Now().epoch, held.epoch);
}

TEST(Lease, GainedAgainAfterALapseStartsANewEpoch) {
  Lease lease(8s);
  lease.Renewed(Clock::now());
  const uint64_t first = lease.Now().epoch;

  lease.Lost();
  EXPECT_FALSE(lease.Valid());
  EXPECT_EQ(lease.Now().epoch, first) << "a lapse alone moves nothing";
  lease.Renewed(Clock::now());
  EXPECT_TRUE(lease.Valid());
  EXPECT_EQ(lease.Now().epoch, first + 1) << "what was held before the lapse may have been taken over";

  // Lapsed by time alone, the same.
  Lease shortLease(20ms);
  shortLease.Renewed(Clock::now());
  const uint64_t before = shortLease.Now().epoch;
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(shortLease.Valid());
  shortLease.Renewed(Clock::now());
  EXPECT_EQ(shortLease.Now().epoch, before + 1);
}

}  // namespace
}  // namespace hp::registry
