#pragma once
// The reply of an operation that may outlast its caller's patience. The
// operation and a timer race for the reply once: until the limit the reply
// waits for the operation's outcome; at the limit the caller is answered with
// a stand-in, and the operation runs on to its end and learns, when it asks
// Claim(), that its outcome came after the reply.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "rpc/runtime.hpp"
#include "rpc/task.hpp"

namespace hp::rpc {

class ReplySlot {
 public:
  // Any thread, once the operation's outcome is decided: true when the
  // outcome goes into the reply, false when the reply was given at the
  // limit. Later calls give the same answer.
  bool Claim() {
    int open = kOpen;
    return state_.compare_exchange_strong(open, kClaimed, std::memory_order_acq_rel) || open == kClaimed;
  }

  // True once the caller was answered at the limit.
  bool Lapsed() const { return state_.load(std::memory_order_acquire) == kLapsed; }

  // The outcome of `op` (already started), or `atLimit` once `limit` has
  // passed without one; `op` then runs on by itself. A zero limit waits for
  // `op` however long it takes.
  template <class T>
  static Task<T> Within(std::shared_ptr<ReplySlot> slot, Task<T> op, std::chrono::milliseconds limit, T atLimit) {
    if (limit.count() <= 0) {
      T outcome = co_await std::move(op);
      slot->Claim();
      co_return outcome;
    }
    auto waiting = Suspend<T>([&slot, &op, limit, &atLimit](std::function<void(T)> resume) {
      auto cancel = After(limit, [slot, resume, atLimit] {
        if (slot->lapse()) resume(atLimit);
      });
      Detach(finish(slot, std::move(op), std::move(resume), std::move(cancel)));
    });
    co_return co_await waiting;
  }

 private:
  static constexpr int kOpen = 0, kClaimed = 1, kLapsed = 2;

  bool lapse() {
    int open = kOpen;
    return state_.compare_exchange_strong(open, kLapsed, std::memory_order_acq_rel);
  }

  template <class T>
  static Task<void> finish(std::shared_ptr<ReplySlot> slot, Task<T> op, std::function<void(T)> resume,
                           std::function<void()> cancelTimer) {
    T outcome = co_await std::move(op);
    cancelTimer();
    if (slot->Claim()) resume(std::move(outcome));
  }

  std::atomic<int> state_{kOpen};
};

}  // namespace hp::rpc
