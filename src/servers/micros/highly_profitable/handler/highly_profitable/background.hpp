#pragma once
// Work that operations start and do not wait for (record writes,
// notifications to journal, operations answered before they ended), counted
// so that a stopping process can let it finish and the metrics can show it;
// how that work waits (between retries, and for a write in doubt to settle);
// and where grants and notifications go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rpc/task.hpp"

namespace hp::highly_profitable {

class grantDelivery;

class backgroundWork : public std::enable_shared_from_this<backgroundWork> {
 public:
  // Waits between attempts of a failed write; rpc::Sleep in service, tests
  // put their own in to run retries without waiting.
  using SleepFn = std::function<rpc::Task<void>(std::chrono::milliseconds)>;

  // The wait before the first retry of failed work, and the wait after
  // `previous`: doubled, up to 30 s.
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static std::chrono::milliseconds nextRetry(std::chrono::milliseconds previous) {
    return std::min(previous * 2, std::chrono::milliseconds(30000));
  }

  // `settle`: how long a write whose connection ended unanswered may still be
  // carried out by the database gateway; the stored record is read back only
  // after it. An empty `sleep` is rpc::Sleep.
  backgroundWork(SleepFn sleep, std::chrono::milliseconds settle);

  // Lets `work`, already started, run on by itself, counted until it ends.
  template <class T>
  void spawn(rpc::Task<T> work) {
    started();
    rpc::Detach(finishAfter(shared_from_this(), std::move(work)));
  }

  // For work that counts itself: one finished() for each started().
  void started() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void finished();

  int64_t pending() const { return pending_.load(std::memory_order_relaxed); }
  // Blocks a thread that is not an I/O thread until nothing is pending or
  // `timeout` has passed; true when nothing is pending.
  bool Drain(std::chrono::steady_clock::duration timeout);

  // Whether record writes may go out: false once this instance no longer
  // holds its users (its lease lapsed, or it is past its stop). Set before
  // serving; by default always.
  void setServing(std::function<bool()> serving) { serving_ = std::move(serving); }
  bool serving() const { return !serving_ || serving_(); }

  // Where grants and notifications go; set before serving.
  void setDeliveries(std::shared_ptr<grantDelivery> deliveries) { deliveries_ = std::move(deliveries); }
  grantDelivery& deliveries() const { return *deliveries_; }
  const std::shared_ptr<grantDelivery>& deliveriesShared() const { return deliveries_; }

  rpc::Task<void> sleep(std::chrono::milliseconds d) const { return sleep_(d); }
  std::chrono::milliseconds settle() const { return settle_; }

 private:
  template <class T>
  static rpc::Task<void> finishAfter(std::shared_ptr<backgroundWork> self, rpc::Task<T> work) {
    struct Finish {
      backgroundWork* bg;
      ~Finish() { bg->finished(); }
    } finish{self.get()};
    co_await std::move(work);
  }

  const SleepFn sleep_;
  const std::chrono::milliseconds settle_;
  std::function<bool()> serving_;
  std::shared_ptr<grantDelivery> deliveries_;
  std::atomic<int64_t> pending_{0};
  std::mutex mu_;                // with idle_, for Drain
  std::condition_variable idle_;  // notified when pending_ drops to 0
};

}  // namespace hp::highly_profitable
