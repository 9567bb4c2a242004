#pragma once
// Inside the server: the handling that the native protocol and both gateways
// share. Not for use outside src/rpc.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/buffer_pool.hpp"
#include "rpc/message.hpp"
#include "rpc/server.hpp"
#include "utils/per_thread.hpp"

namespace hp::rpc::detail {

// A response on its way back, in whichever protocol the request came.
struct Reply {
  RpcHeader header;
  std::string_view servicePath;  // stable: the registered names, or the request's before any wait
  std::string_view serviceMethod;
  Metadata metadata;
  std::string payload;
};

// The connection a request came on; it turns a Reply into its own protocol.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Respond(Reply&& reply) = 0;
  // False for the HTTP and JSON-RPC gateways.
  virtual bool Native() const { return true; }
  // A whole reply frame, already laid out (a relayed answer); native only.
  virtual void RespondFrame(PooledBuffer frame) { (void)frame; }
  // A call of this connection was handed to another instance, and (any
  // thread) its answer or refusal was given.
  virtual void RelayStarted() {}
  virtual void RelayEnded() {}
};

// Requests being dispatched, counted in a cell per thread so that the I/O
// threads do not all write one cache line. A request may finish on another
// thread than it started on, so only the sum means anything. Every access is
// sequentially consistent, as the shutdown handshake needs.
class RunningCount {
 public:
  void Add() { cell().fetch_add(1); }
  void Sub() { cell().fetch_sub(1); }
  uint64_t Sum() const {
    uint64_t sum = 0;  // wraps back to the count: a cell may be "negative"
    for (const Cell& c : cells_) sum += c.n.load();
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> n{0};
  };
  std::atomic<uint64_t>& cell() { return cells_[utils::ThreadOrdinal() % cells_.size()].n; }
  std::array<Cell, 16> cells_;
};

struct ServerState {
  std::mutex mu;
  std::vector<std::pair<std::string, Service>> services;  // guarded by mu; fixed once serving
  std::vector<std::shared_ptr<Plugin>> plugins;            // guarded by mu; fixed once serving

  // Requests being dispatched now; Shutdown waits for them. Dispatch counts
  // a request before it reads `stopping`, and Shutdown sets `stopping` before
  // it waits for this to reach 0, all sequentially consistent.
  RunningCount running;
  // Set by Shutdown: requests dispatched from then on are not started (their
  // connections close unanswered), so none acts without its reply going out.
  std::atomic<bool> stopping{false};
  std::condition_variable idle;  // with mu

  // Open connections, closed at shutdown.
  std::mutex connMu;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets;  // guarded by connMu

  // A request counted in `running` is done; once stopping, wakes Shutdown to
  // look at the count again.
  void Finished();
  const Service* FindService(std::string_view name, std::string_view* stableName) const;
  // Registers `socket` so that shutdown closes it.
  void Track(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
};

// Handles one request: a heartbeat echo, an error reply, or the operation's
// reply, handed to `to` (nothing for one-way requests). The views only have to
// stay valid until the call returns its task. `state` is the server's, kept
// alive by `to`: every connection holds its server's state (a reference,
// rather than a shared pointer copied per request that every I/O thread
// would count on one cache line). `received` is when the request was read:
// the call's latency counts from there, and a connection reads the clock once
// for a whole batch of requests rather than once per call.
Task<void> Dispatch(ServerState& state, std::shared_ptr<Responder> to, RpcHeader header,
                    std::string_view servicePath, std::string_view serviceMethod, Metadata metadata,
                    std::string_view payload, std::chrono::steady_clock::time_point received);

// Serves a connection whose first bytes (`initial`) were not a native frame:
// the JSON-RPC gateway, the HTTP gateway, or closed.
void StartGateway(std::shared_ptr<ServerState> state, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                  std::string initial);

}  // namespace hp::rpc::detail
