#pragma once
// The execution model shared by the server, the client and the operations:
// a few I/O threads (one per core) run every socket and every task; blocking
// work goes to a worker pool that grows on demand and reuses idle threads.
#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>

#include "rpc/task.hpp"

namespace boost::asio {
class io_context;
}

namespace hp::rpc {

// The process-wide I/O threads, started on first use.
class IoPool {
 public:
  static IoPool& Instance();
  // The next I/O context in turn, for spreading connections and timers.
  boost::asio::io_context& Next();
  // The I/O context `i` (below size()).
  boost::asio::io_context& At(size_t i);
  // Runs `fn` on an I/O thread.
  void Post(std::function<void()> fn);
  size_t size() const;
  // True on one of the I/O threads.
  static bool OnIoThread();

 private:
  IoPool();
  struct Impl;
  Impl* impl_;  // lives for the process: I/O threads run until exit
};

// Runs `fn` on the worker pool.
void RunOnWorker(std::function<void()> fn);

namespace detail {
// Awaiter for work completed by a callback, possibly on another thread and
// possibly before the awaiting task has suspended.
template <class T>
class CallbackAwaiter {
 public:
  using Resume = std::function<void(T)>;
  explicit CallbackAwaiter(std::function<void(Resume)> start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    start_([this, h](T value) {
      result_.emplace(std::move(value));
      if (fired_.exchange(true, std::memory_order_acq_rel)) h.resume();
    });
    // The callback may already have run: then go on without suspending.
    return !fired_.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return std::move(*result_); }

 private:
  std::function<void(Resume)> start_;
  std::optional<T> result_;
  std::atomic<bool> fired_{false};
};
}  // namespace detail

// Suspends the task until `start`'s callback is called with the result.
//
// g++ 12 destroys some temporaries twice when they stand inside a co_await
// expression: a lambda that captures by value, and a braced aggregate passed
// by value (`co_await f(Rec{...})`). So never write
// `co_await Suspend<T>([x] {...})` or `co_await f(Rec{x})`; build the
// awaiter or task first, then await it:
//   auto waiting = Suspend<T>([x](auto done) {...});
//   T value = co_await waiting;
template <class T>
detail::CallbackAwaiter<T> Suspend(std::function<void(std::function<void(T)>)> start) {
  return detail::CallbackAwaiter<T>(std::move(start));
}

// Runs blocking `fn` on the worker pool; the task resumes on an I/O thread
// (or goes straight on, on its own thread, when `fn` finished first).
template <class F, class R = std::invoke_result_t<F>>
Task<R> RunBlocking(F fn) {
  if constexpr (std::is_void_v<R>) {
    auto waiting = Suspend<bool>([&fn](std::function<void(bool)> done) {
      RunOnWorker([&fn, done] {
        fn();
        IoPool::Instance().Post([done] { done(true); });
      });
    });
    co_await waiting;
  } else {
    auto waiting = Suspend<R>([&fn](std::function<void(R)> done) {
      RunOnWorker([&fn, done] {
        R r = fn();
        IoPool::Instance().Post([done, r = std::move(r)]() mutable { done(std::move(r)); });
      });
    });
    co_return co_await waiting;
  }
}

// Resumes the task on an I/O thread after `d`.
Task<void> Sleep(std::chrono::steady_clock::duration d);

// Runs `fn` on an I/O thread after `d`, unless the returned canceller is
// called first.
std::function<void()> After(std::chrono::steady_clock::duration d, std::function<void()> fn);

// A lock for tasks: waiting for it suspends the task instead of blocking a
// thread. Waiters get the lock in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

  auto Lock() {
    struct Awaiter {
      AsyncMutex* m;
      bool await_ready() { return m->TryLock(); }
      bool await_suspend(std::coroutine_handle<> h) { return m->Enqueue(h); }
      Guard await_resume() { return Guard(m); }
    };
    return Awaiter{this};
  }
  // True while held or awaited.
  bool busy();

 private:
  bool TryLock();
  bool Enqueue(std::coroutine_handle<> h);  // false when the lock was taken instead
  void Unlock();

  std::mutex mu_;
  bool locked_ = false;                         // guarded by mu_
  std::deque<std::coroutine_handle<>> waiters_;  // guarded by mu_
};

// Blocks a thread that is not an I/O thread until `task` finishes.
template <class T>
T SyncWait(Task<T> task) {
  std::promise<T> p;
  std::future<T> f = p.get_future();
  Detach([](Task<T> t, std::promise<T> p) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(task), std::move(p)));
  return f.get();
}

}  // namespace hp::rpc
