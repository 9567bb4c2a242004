#pragma once
// The lock that serialises one user's operations. Every cached user has one,
// so it is kept small: waiters queue through nodes that live in their own
// coroutine frames, and an idle lock owns no memory besides itself
// (rpc::AsyncMutex's queue allocates several hundred bytes per lock).
#include <coroutine>
#include <mutex>
#include <optional>
#include <utility>

#include "rpc/runtime.hpp"

namespace hp::highly_profitable {

class userMutex {
 public:
  class Guard {
   public:
    explicit Guard(userMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    userMutex* m_;
  };

  // co_await Lock() gives a Guard; waiters get the lock in arrival order.
  // Uncontended, the lock is taken inline without suspending.
  auto Lock() {
    struct Awaiter {
      userMutex* m;
      Waiter node;
      bool await_ready() { return m->tryAcquire(); }
      bool await_suspend(std::coroutine_handle<> h) {
        node.handle = h;
        return m->enqueue(&node);
      }
      Guard await_resume() { return Guard(m); }
    };
    return Awaiter{this, {}};
  }

  // The lock when it is free at once.
  std::optional<Guard> TryLock() {
    if (!tryAcquire()) return std::nullopt;
    return Guard(this);
  }

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    Waiter* next = nullptr;
  };

  bool tryAcquire() {
    std::lock_guard lock(mu_);
    return !std::exchange(locked_, true);
  }
  // False when the lock was free and is now taken instead.
  bool enqueue(Waiter* w) {
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      return false;
    }
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
    return true;
  }
  void unlock() {
    Waiter* next;
    {
      std::lock_guard lock(mu_);
      next = head_;
      if (!next) {
        locked_ = false;
        return;
      }
      head_ = next->next;
      if (!head_) tail_ = nullptr;
    }
    // The lock passes straight to the next waiter, resumed from the I/O queue
    // so that a long line of waiters never deepens this thread's stack.
    rpc::IoPool::Instance().Post([h = next->handle] { h.resume(); });
  }

  std::mutex mu_;
  bool locked_ = false;     // guarded by mu_
  Waiter* head_ = nullptr;  // guarded by mu_
  Waiter* tail_ = nullptr;  // guarded by mu_
};

}  // namespace hp::highly_profitable
