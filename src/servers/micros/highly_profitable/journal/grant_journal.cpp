/*
 * Turns queued journal changes into batched commits on one worker thread. commit(), post() and
 * commitNow() differ only in the callback they queue with a step. run() takes the whole queue,
 * runs each step in its own savepoint inside one transaction, then hands each callback its result.
 * Callers and worker share the queue and stop flag under mu_; the disk work happens outside that
 * lock.
 */
#include "servers/micros/highly_profitable/journal/grant_journal.hpp"

#include <utility>  // before Asio: its coroutine support needs it with Boost 1.74

#include <chrono>
#include <future>
#include <vector>

#include "log/logger.hpp"
#include "rpc/runtime.hpp"
#include "utils/clock.hpp"
#include "utils/metrics.hpp"

namespace hp::highly_profitable::journal {
namespace {

metrics::CounterMetric& writeErrors() {
  static auto& counter =
      metrics::Counter("hp_grant_journal_write_errors_total", "Changes the grant journal could not write to its file.");
  return counter;
}

}  // namespace

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(utils::GetClock().Now().time_since_epoch()).count();
}

Result<std::unique_ptr<grantJournal>> grantJournal::Open(const std::string& path) {
  auto file = journalFile::Open(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<grantJournal>(new grantJournal(std::move(file.value())));
}

grantJournal::grantJournal(std::unique_ptr<journalFile> file) : file_(std::move(file)) {
  writeErrors();  // shown from the start, at 0
  thread_ = std::thread([this] { run(); });
}

grantJournal::~grantJournal() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void grantJournal::enqueue(queued item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
}

rpc::Task<Error> grantJournal::commit(Step step) {
  auto waiting = rpc::Suspend<Error>([this, &step](std::function<void(Error)> done) {
    enqueue({std::move(step), [done = std::move(done)](Error err) {
               // The callback runs on the journal's thread, so the waiter is resumed through the
               // pool; resumed here, it would hold up the next batch.
               rpc::IoPool::Instance().Post([done, err = std::move(err)] { done(err); });
             }});
  });
  co_return co_await waiting;
}

void grantJournal::post(Step step, std::string what) {
  enqueue({std::move(step), [what = std::move(what)](const Error& err) {
             if (err) log::Error("highly_profitable.grantJournal %s not written: %v", what, err);
           }});
}

Error grantJournal::commitNow(Step step) {
  std::promise<Error> result;
  // Capturing result by reference holds because get() below blocks until the callback has run. A
  // step must not call this itself: it would wait for its own thread.
  enqueue({std::move(step), [&result](Error err) { result.set_value(std::move(err)); }});
  return result.get_future().get();
}

void grantJournal::run() {
  for (;;) {
    std::deque<queued> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with everything committed
      batch.swap(queue_);
    }
    std::vector<Error> errors(batch.size());
    const Error committed = file_->transaction([&]() -> Error {
      for (size_t i = 0; i < batch.size(); ++i) {
        journalFile& file = *file_;
        // A step that throws fails alone; the thread goes on committing.
        errors[i] = file.savepoint([&]() -> Error {
          try {
            return batch[i].step(file);
          } catch (const std::exception& e) {
            return Error(e.what());
          }
        });
      }
      // Step errors stay in errors and do not end the transaction: if the second of three steps
      // fails, the first and third still commit. If the commit itself fails, all three get its
      // error and the counter rises by 3.
      return Error();
    });
    for (size_t i = 0; i < batch.size(); ++i) {
      Error err = committed ? committed : std::move(errors[i]);
      if (err) writeErrors().Inc();
      batch[i].done(std::move(err));
    }
  }
}

}  // namespace hp::highly_profitable::journal
