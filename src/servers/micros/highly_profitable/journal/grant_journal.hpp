#pragma once
// The grant journal as the service uses it: one thread owns the file and
// commits the changes queued since its last commit together, so that many
// operations share one flush to disk.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/journal/journal_file.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable::journal {

// The wall clock in milliseconds since the epoch (utils::GetClock()).
int64_t nowMs();

class grantJournal {
 public:
  // One change of the file, run inside the journal's transaction; a step that
  // fails leaves nothing of itself.
  using Step = std::function<Error(journalFile&)>;

  static Result<std::unique_ptr<grantJournal>> Open(const std::string& path);
  // Commits what is queued, then stops the thread.
  ~grantJournal();
  grantJournal(const grantJournal&) = delete;
  grantJournal& operator=(const grantJournal&) = delete;

  // Queues `step`; the task resumes on an I/O thread once the commit holding
  // it is on disk, with the step's error or the commit's.
  rpc::Task<Error> commit(Step step);
  // Queues `step` and does not wait; a failure is logged as `what` and counted.
  void post(Step step, std::string what);
  // Runs `step` on the journal's thread and blocks until it is committed; for
  // threads that are not I/O threads (the start).
  Error commitNow(Step step);

 private:
  struct queued {
    Step step;
    std::function<void(Error)> done;
  };
  explicit grantJournal(std::unique_ptr<journalFile> file);
  void enqueue(queued item);
  void run();

  std::unique_ptr<journalFile> file_;  // used by the thread only
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<queued> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread thread_;
};

}  // namespace hp::highly_profitable::journal
