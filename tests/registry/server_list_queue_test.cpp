/*
 * Tests a queue of server lists that has ten places and lets further lists wait up to a minute for
 * room. Lists leave in the order offered, and an overdue one is dropped with a printed line when
 * Pop or DropExpired runs. The fixture moves a fake clock instead of sleeping. Closing ends the
 * consumer with nullopt once the queued lists are gone.
 */
#include "registry/server_list_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/fake_clock.hpp"

namespace hp::registry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr char kDropped[] = "chan is full and new change has been dropped";

ServerList list(int n) { return {{"tcp@127.0.0.1:" + std::to_string(7000 + n), ""}}; }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServerListQueueTest : public ::testing::Test {
 protected:
  // Declared before the queue, so the fake time is in place when the queue is built.
  testing::FakeClock clock{2024, 3, 1, 12, 0, 0};
  ServerListQueue queue;

  // Fills the 10 places with lists 0..9.
  void fill() {
    for (int i = 0; i < 10; ++i) queue.Offer(list(i));
  }
};

TEST_F(ServerListQueueTest, AListFindingTheQueueFullWaitsForRoomInOrder) {
  fill();
  queue.Offer(list(10));
  queue.Offer(list(11));
  clock.Advance(seconds(59));
  for (int i = 0; i <= 11; ++i) EXPECT_EQ(queue.Pop(), list(i));
  EXPECT_EQ(queue.PopFor(milliseconds(1)), std::nullopt);
}

TEST_F(ServerListQueueTest, AListWaitingLongerThanAMinuteIsDropped) {
  fill();
  queue.Offer(list(10));
  clock.Advance(seconds(30));
  queue.Offer(list(11));
  clock.Advance(seconds(31));  // list 10 waited 61 s, list 11 only 31 s

  testing::CaptureStdout out;
  // Taking list 0 frees a place, and the same call drops list 10 (61 s, over the limit) and lets
  // list 11 (31 s) in.
  EXPECT_EQ(queue.Pop(), list(0));
  const std::string text = out.Text();
  EXPECT_EQ(count(text, kDropped), 1u) << text;
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(queue.Pop(), list(i));
  EXPECT_EQ(queue.Pop(), list(11));
}

TEST_F(ServerListQueueTest, DroppingNeedsNoConsumer) {
  fill();
  queue.Offer(list(10));
  clock.Advance(seconds(61));
  testing::CaptureStdout out;
  queue.DropExpired();
  EXPECT_THAT(out.Text(), HasSubstr(kDropped));
}

TEST_F(ServerListQueueTest, CloseEndsTheConsumerAfterQueuedLists) {
  queue.Offer(list(0));
  queue.Close();
  queue.Offer(list(1));  // ignored
  EXPECT_EQ(queue.Pop(), list(0));
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST_F(ServerListQueueTest, CloseWakesABlockedConsumer) {
  std::thread closer([this] {
    // Gives the main thread time to block in Pop; should Close come first, the result is the same.
    std::this_thread::sleep_for(milliseconds(50));
    queue.Close();
  });
  EXPECT_EQ(queue.Pop(), std::nullopt);
  closer.join();
}

}  // namespace
}  // namespace hp::registry
