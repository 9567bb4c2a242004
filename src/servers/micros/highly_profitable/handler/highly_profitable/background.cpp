#include "servers/micros/highly_profitable/handler/highly_profitable/background.hpp"

#include <utility>  // before Asio: its coroutine support needs it with Boost 1.74

#include "rpc/runtime.hpp"

namespace hp::highly_profitable {

backgroundWork::backgroundWork(SleepFn sleep, std::chrono::milliseconds settle)
    : sleep_(sleep ? std::move(sleep) : [](std::chrono::milliseconds d) { return rpc::Sleep(d); }), settle_(settle) {}

void backgroundWork::finished() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taking the lock orders this wake-up after a drainer's last check.
  std::lock_guard lock(mu_);
  idle_.notify_all();
}

bool backgroundWork::Drain(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return pending() == 0; });
}

}  // namespace hp::highly_profitable
