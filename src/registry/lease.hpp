#pragma once
// The instance's lease on the users it holds: valid while the session of its
// node record was renewed, counted from when that renewal was sent, less than
// `length` ago. The registry invalidates the session (and deletes the node
// record) no earlier than the session's TTL after the renewal reached it, so
// with `length` below the TTL the lease has always lapsed by the time the
// other instances see the record go.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace hp::registry {

class Lease {
 public:
  using Clock = std::chrono::steady_clock;
  struct State {
    bool valid = false;
    // Grows each time the lease is gained after it had lapsed (or was never
    // held): what was held under an earlier epoch may have been taken over.
    uint64_t epoch = 0;
  };

  explicit Lease(std::chrono::milliseconds length) : length_(length) {}

  // A renewal sent at `sentAt` succeeded: valid until sentAt + length.
  void Renewed(Clock::time_point sentAt);
  // The session is gone (the registry says so): lapsed now.
  void Lost();

  State Now() const;
  bool Valid() const { return Now().valid; }
  std::chrono::milliseconds length() const { return length_; }

 private:
  static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  const std::chrono::milliseconds length_;
  std::mutex mu_;                  // serialises renewals and losses
  std::atomic<int64_t> until_{0};  // Clock ticks
  std::atomic<uint64_t> epoch_{0};
};

}  // namespace hp::registry
