#pragma once
// Spreading hot shared data over threads so that threads on different cores
// do not keep writing one cache line.
#include <array>
#include <mutex>

namespace hp::utils {

unsigned assignThreadOrdinal();

// A small number that stays with the calling thread; consecutive threads get
// consecutive numbers, so a few long-lived threads land on different slots.
inline unsigned ThreadOrdinal() {
  thread_local const unsigned ordinal = assignThreadOrdinal();
  return ordinal;
}

// A reader-writer lock for data read far more often than changed. A reader
// locks only its thread's slot, on a cache line of its own; a writer locks
// every slot. (The readers of a shared mutex all write its one word, which
// then moves between cores on every read.) Not recursive.
class ReadMostlyMutex {
 public:
  void lock_shared() { mine().lock(); }
  void unlock_shared() { mine().unlock(); }
  void lock() {
    for (slot& s : slots_) s.mu.lock();
  }
  void unlock() {
    for (slot& s : slots_) s.mu.unlock();
  }

 private:
  struct alignas(64) slot {
    std::mutex mu;
  };
  std::mutex& mine() { return slots_[ThreadOrdinal() % slots_.size()].mu; }
  std::array<slot, 8> slots_;
};

}  // namespace hp::utils
