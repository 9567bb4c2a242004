#pragma once
// The queue through which a discovery hands each new server list to one
// watching handle. It holds 10 lists; a list that finds it full waits for room
// up to a time limit and is then dropped with a report. Waiting lists keep
// their order, so a handle never sees an older list after a newer one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hp::registry {

// One server: its key ("tcp@10.1.2.3:6437") and its metadata text.
struct KVPair {
  std::string Key;
  std::string Value;
  bool operator==(const KVPair&) const = default;
};

using ServerList = std::vector<KVPair>;

class ServerListQueue {
 public:
  static constexpr size_t kCapacity = 10;
  static constexpr std::chrono::seconds kRoomWait{60};

  // Producer side, never blocks: queues `list`, or keeps it waiting for room
  // until the room wait has passed on the process clock.
  void Offer(ServerList list);
  // Drops, with the report, waiting lists whose room wait has passed.
  void DropExpired();

  // Consumer side: the next list; nothing once the queue is closed and empty.
  std::optional<ServerList> Pop();
  // As Pop, giving up after `timeout` of real time.
  std::optional<ServerList> PopFor(std::chrono::milliseconds timeout);

  // Wakes the consumer; lists still waiting for room are dropped, later
  // offers ignored.
  void Close();
  bool closed() const;

 private:
  struct Waiting {
    ServerList list;
    std::chrono::system_clock::time_point deadline;
  };
  // Moves waiting lists into the room that has opened; returns how many
  // lists were dropped. Requires mu_.
  size_t refill(std::chrono::system_clock::time_point now);
  std::optional<ServerList> take(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<ServerList> ready_;    // guarded by mu_: at most kCapacity lists
  std::deque<Waiting> waiting_;     // guarded by mu_: non-empty only while ready_ is full
  bool closed_ = false;             // guarded by mu_
};

}  // namespace hp::registry
