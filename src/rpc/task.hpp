#pragma once
// Task<T>: the coroutine type of operations, peer calls and background work.
//
// A task starts running as soon as it is called (eagerly), on the caller's
// thread, and runs until it finishes or waits on something (a peer's reply, a
// lock, a timer). An operation that never waits therefore completes inline,
// with no hand-off to another thread. A waiting task holds no thread: it is
// resumed by whoever completes what it waits for.
//
// A task is either awaited (`co_await task`) or dropped, in which case it
// runs on to completion by itself ("background tasks nobody waits for").
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace hp::rpc {

namespace detail {

// Coroutine frames come from small per-thread free lists, so spawning a task
// per request does not go to the general-purpose allocator each time.
void* allocateFrame(std::size_t size);
void freeFrame(void* p, std::size_t size) noexcept;

// Called with a task's uncaught exception when nobody awaits the task.
void reportDetachedFailure(std::exception_ptr e) noexcept;

enum class TaskState : int { running, awaited, detached, done };

struct PromiseBase {
  std::atomic<TaskState> state{TaskState::running};
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  bool observed = false;  // the result was taken by an awaiter or owner

  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* p, std::size_t size) noexcept { freeFrame(p, size); }

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      PromiseBase& p = h.promise();
      switch (p.state.exchange(TaskState::done, std::memory_order_acq_rel)) {
        case TaskState::awaited:
          return p.continuation;
        case TaskState::detached:
          if (p.exception) reportDetachedFailure(p.exception);
          h.destroy();
          return std::noop_coroutine();
        default:  // still owned by its Task, which reads the result later
          return std::noop_coroutine();
      }
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    observed = true;
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {
    observed = true;
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() { release(); }

  bool done() const { return h_ && h_.promise().state.load(std::memory_order_acquire) == detail::TaskState::done; }

  // The result of a finished task (rethrows its exception).
  T result() { return h_.promise().take(); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() noexcept { return h.promise().state.load(std::memory_order_acquire) == detail::TaskState::done; }
      bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        auto expected = detail::TaskState::running;
        // Fails only when the task finished meanwhile: then go on at once.
        return h.promise().state.compare_exchange_strong(expected, detail::TaskState::awaited,
                                                          std::memory_order_acq_rel);
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  explicit Task(Handle h) : h_(h) {}

  // A finished task is destroyed; a running one is left to finish by itself.
  void release() noexcept {
    if (!h_) return;
    auto expected = detail::TaskState::running;
    if (!h_.promise().state.compare_exchange_strong(expected, detail::TaskState::detached, std::memory_order_acq_rel)) {
      if (expected == detail::TaskState::done) {
        if (h_.promise().exception && !h_.promise().observed) detail::reportDetachedFailure(h_.promise().exception);
        h_.destroy();
      }
    }
    h_ = {};
  }
  Handle h_;
};

// Runs `task` to completion in the background (it already started).
template <class T>
void Detach(Task<T>&& task) {
  Task<T> dropped = std::move(task);
}

}  // namespace hp::rpc
