#include "rpc/runtime.hpp"

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "log/logger.hpp"

namespace hp::rpc {
namespace asio = boost::asio;

namespace {
thread_local bool onIoThread = false;
}

struct IoPool::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<size_t> next{0};
};

IoPool::IoPool() : impl_(new Impl) {
  const size_t n = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  for (auto& ctx : impl_->contexts) {
    std::thread([c = ctx.get()] {
      onIoThread = true;
      c->run();
    }).detach();
  }
}

IoPool& IoPool::Instance() {
  static IoPool* pool = new IoPool;  // never destroyed: its threads run until exit
  return *pool;
}

asio::io_context& IoPool::Next() {
  return *impl_->contexts[impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size()];
}

asio::io_context& IoPool::At(size_t i) { return *impl_->contexts[i]; }

void IoPool::Post(std::function<void()> fn) { asio::post(Next(), std::move(fn)); }

size_t IoPool::size() const { return impl_->contexts.size(); }

bool IoPool::OnIoThread() { return onIoThread; }

// Worker pool: a thread is started only when no idle one is waiting, and an
// idle thread ends after a minute without work.
namespace {
class WorkerPool {
 public:
  void Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    ++idle_;  // the new thread counts as idle until it takes the job
    lock.unlock();
    std::thread([this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty() && !cv_.wait_for(lock, std::chrono::minutes(1), [this] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  int idle_ = 0;                            // guarded by mu_
};
}  // namespace

void RunOnWorker(std::function<void()> fn) {
  static WorkerPool* pool = new WorkerPool;  // never destroyed: workers may outlive main
  pool->Run(std::move(fn));
}

Task<void> Sleep(std::chrono::steady_clock::duration d) {
  auto timer = std::make_shared<asio::steady_timer>(IoPool::Instance().Next(), d);
  auto awaiter = Suspend<bool>([timer](std::function<void(bool)> done) {
    timer->async_wait([done](const boost::system::error_code&) { done(true); });
  });
  co_await awaiter;
}

std::function<void()> After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(IoPool::Instance().Next(), d);
  timer->async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
  return [timer] { timer->cancel(); };
}

bool AsyncMutex::busy() {
  std::lock_guard lock(mu_);
  return locked_;
}

bool AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutex::Enqueue(std::coroutine_handle<> h) {
  std::lock_guard lock(mu_);
  if (!locked_) {
    locked_ = true;
    return false;
  }
  waiters_.push_back(h);
  return true;
}

void AsyncMutex::Unlock() {
  std::coroutine_handle<> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();  // the lock passes straight to the next waiter
    waiters_.pop_front();
  }
  // Resumed from the I/O queue rather than inline, so a long line of waiters
  // never deepens this thread's stack.
  IoPool::Instance().Post([next] { next.resume(); });
}

namespace detail {

namespace {
// Free lists per 64-byte size class up to 2 KiB, a few hundred frames each.
constexpr std::size_t kClassBytes = 64, kClasses = 32, kKeepPerClass = 256;
[[maybe_unused]] std::size_t classOf(std::size_t size) { return (size + kClassBytes - 1) / kClassBytes; }
struct FreeLists {
  std::vector<void*> lists[kClasses];
  ~FreeLists() {
    for (auto& l : lists)
      for (void* p : l) ::operator delete(p);
  }
};
thread_local FreeLists freeLists;
}  // namespace

// Under AddressSanitizer and ThreadSanitizer frames come straight from the
// allocator, so a frame used after its task ended is reported instead of
// hidden by the free lists.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void* allocateFrame(std::size_t size) { return ::operator new(size); }
void freeFrame(void* p, std::size_t) noexcept { ::operator delete(p); }
#else
void* allocateFrame(std::size_t size) {
  const std::size_t c = classOf(size);
  if (c < kClasses && !freeLists.lists[c].empty()) {
    void* p = freeLists.lists[c].back();
    freeLists.lists[c].pop_back();
    return p;
  }
  return ::operator new(c < kClasses ? c * kClassBytes : size);
}

void freeFrame(void* p, std::size_t size) noexcept {
  const std::size_t c = classOf(size);
  if (c < kClasses && freeLists.lists[c].size() < kKeepPerClass) {
    try {
      freeLists.lists[c].push_back(p);
      return;
    } catch (...) {
    }
  }
  ::operator delete(p);
}
#endif

void reportDetachedFailure(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("background task failed: %s", ex.what());
  } catch (...) {
    log::Error("background task failed with an unknown exception");
  }
}

}  // namespace detail
}  // namespace hp::rpc
