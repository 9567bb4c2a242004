/*
 * Passes server lists from a producer that must not block to a consumer that may. Offer fills
 * ready_ and, once that is full, waiting_; Offer, DropExpired and take all run refill, which moves
 * lists on in order or drops them. Drops are counted under the lock and reported after it is
 * released, so slow output holds up neither side.
 */
#include "registry/server_list_queue.hpp"

#include "registry/report.hpp"
#include "utils/clock.hpp"

namespace hp::registry {
namespace {

void reportDropped(size_t count) {
  for (size_t i = 0; i < count; ++i) Report("chan is full and new change has been dropped");
}

}  // namespace

size_t ServerListQueue::refill(std::chrono::system_clock::time_point now) {
  size_t dropped = 0;
  // A list offered to a full queue at 12:00:00 expires at 12:01:00, and from then on is dropped
  // even if there is room.
  while (!waiting_.empty() && (ready_.size() < kCapacity || waiting_.front().deadline <= now)) {
    if (waiting_.front().deadline <= now) {
      ++dropped;  // no room opened before its time was up
    } else {
      ready_.push_back(std::move(waiting_.front().list));
    }
    waiting_.pop_front();
  }
  return dropped;
}

void ServerListQueue::Offer(ServerList list) {
  const auto now = utils::GetClock().Now();
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    dropped = refill(now);
    // After refill there is room only if nothing is waiting, so the new list cannot overtake an
    // older one.
    if (ready_.size() < kCapacity) {
      ready_.push_back(std::move(list));
    } else {
      waiting_.push_back({std::move(list), now + kRoomWait});
    }
  }
  ready_cv_.notify_one();
  reportDropped(dropped);
}

void ServerListQueue::DropExpired() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = refill(utils::GetClock().Now());
  }
  reportDropped(dropped);
}

std::optional<ServerList> ServerListQueue::take(std::unique_lock<std::mutex>& lock) {
  // Empty here means closed or timed out; lists already in ready_ are still handed out after
  // Close.
  if (ready_.empty()) return std::nullopt;
  ServerList list = std::move(ready_.front());
  ready_.pop_front();
  const size_t dropped = refill(utils::GetClock().Now());
  lock.unlock();
  reportDropped(dropped);
  return list;
}

std::optional<ServerList> ServerListQueue::Pop() {
  std::unique_lock lock(mu_);
  ready_cv_.wait(lock, [this] { return !ready_.empty() || closed_; });
  return take(lock);
}

std::optional<ServerList> ServerListQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ready_cv_.wait_for(lock, timeout, [this] { return !ready_.empty() || closed_; });
  return take(lock);
}

void ServerListQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting_.clear();
  }
  ready_cv_.notify_all();
}

bool ServerListQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace hp::registry
