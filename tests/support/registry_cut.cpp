#include "support/registry_cut.hpp"

#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/proc_sockets.hpp"

namespace hp::testing {

// The relay's own types, in a namespace with a name: RegistryCut::State,
// which holds them, has external linkage.
namespace registry_cut {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Both ends of a TCP connection as seen by its client.
using Ends = SocketEnds;

enum class Phase {
  Connecting,  // accepted for relaying, the agent not reached yet
  Relaying,
  Swallowing,
  Closed,
};

struct Connection {
  explicit Connection(tcp::socket accepted) : client(std::move(accepted)), agent(client.get_executor()) {}

  tcp::socket client;
  tcp::socket agent;
  Ends ends;  // as the client sees them
  Phase phase = Phase::Connecting;
  pid_t cutFor = 0;  // the process it is swallowed for
  int endedWays = 0;  // directions whose sender has finished (FIN), while relaying
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace registry_cut

namespace {

using namespace registry_cut;

// An IPv4 address as the kernel prints it in /proc/net/tcp: the 32 bits of
// the address in network byte order, read as a number of this host.
uint32_t rawAddress(const asio::ip::address_v4& address) {
  in_addr raw{};
  const auto bytes = address.to_bytes();
  static_assert(sizeof raw.s_addr == bytes.size());
  std::memcpy(&raw.s_addr, bytes.data(), bytes.size());
  return raw.s_addr;
}

}  // namespace

struct RegistryCut::State {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  tcp::endpoint agent;
  uint16_t listenPort = 0;
  // Guarded by running on the thread.
  std::map<pid_t, Mode> cuts;
  std::set<ConnectionPtr> open;
  // Read from any thread.
  std::atomic<uint64_t> relayed{0};
  std::atomic<uint64_t> swallowed{0};
  std::atomic<uint64_t> reset{0};
  std::atomic<uint64_t> openCount{0};
  std::thread thread;

  // Runs `f` on the thread and waits for it.
  template <class F>
  void runThere(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void forget(const ConnectionPtr& c) {
    open.erase(c);
    openCount = open.size();
  }

  // An ordinary close of both sides (FIN). What the client sent and was not
  // read yet is read first, as closing over unread data would reset.
  void close(const ConnectionPtr& c) {
    c->phase = Phase::Closed;
    error_code ignored;
    std::array<char, 4096> discarded;
    c->client.non_blocking(true, ignored);
    while (!ignored && c->client.read_some(asio::buffer(discarded), ignored) > 0) {
    }
    c->client.close(ignored);
    c->agent.close(ignored);
    forget(c);
  }

  // The client's side closed with a reset, the agent's side as usual.
  void resetClient(const ConnectionPtr& c) {
    c->phase = Phase::Closed;
    error_code ignored;
    c->client.set_option(asio::socket_base::linger(true, 0), ignored);
    c->client.close(ignored);
    c->agent.close(ignored);
    forget(c);
  }

  void swallow(const ConnectionPtr& c, pid_t pid) {
    const bool wasRelaying = c->phase == Phase::Connecting || c->phase == Phase::Relaying;
    c->phase = Phase::Swallowing;
    c->cutFor = pid;
    ++swallowed;
    error_code ignored;
    c->agent.close(ignored);
    // Whatever is on its way to the client stops; the read from it resumes
    // as a discarding one (see pump).
    if (wasRelaying) c->client.cancel(ignored);
  }

  void apply(const ConnectionPtr& c, pid_t pid, Mode mode) {
    if (mode == Mode::Reset) {
      ++reset;
      resetClient(c);
    } else if (c->phase != Phase::Swallowing) {
      swallow(c, pid);
    }
  }

  // Which of `pids` holds the client socket of each of `connections`.
  static std::map<ConnectionPtr, pid_t> owners(const std::vector<ConnectionPtr>& connections,
                                               const std::vector<pid_t>& pids) {
    std::map<ConnectionPtr, pid_t> found;
    if (connections.empty() || pids.empty()) return found;
    const std::map<Ends, ino_t> inodes = SocketInodes();
    std::map<ino_t, ConnectionPtr> byInode;
    for (const ConnectionPtr& c : connections) {
      if (auto it = inodes.find(c->ends); it != inodes.end()) byInode.emplace(it->second, c);
    }
    if (byInode.empty()) return found;
    for (pid_t pid : pids) {
      for (ino_t inode : SocketsOf(pid)) {
        if (auto it = byInode.find(inode); it != byInode.end()) found.emplace(it->second, pid);
      }
    }
    return found;
  }

  void cut(pid_t pid, Mode mode) {
    cuts[pid] = mode;
    std::vector<ConnectionPtr> unknown;
    std::vector<ConnectionPtr> known;
    for (const ConnectionPtr& c : open) {
      if (c->phase == Phase::Swallowing && c->cutFor == pid) {
        known.push_back(c);
      } else if (c->phase == Phase::Connecting || c->phase == Phase::Relaying) {
        unknown.push_back(c);
      }
    }
    for (const auto& [c, owner] : owners(unknown, {pid})) known.push_back(c);
    for (const ConnectionPtr& c : known) apply(c, pid, mode);
  }

  void heal(pid_t pid) {
    cuts.erase(pid);
    std::vector<ConnectionPtr> swallowedFor;
    for (const ConnectionPtr& c : open) {
      if (c->phase == Phase::Swallowing && c->cutFor == pid) swallowedFor.push_back(c);
    }
    for (const ConnectionPtr& c : swallowedFor) close(c);
  }

  void stop() {
    error_code ignored;
    acceptor.close(ignored);
    for (const ConnectionPtr& c : std::vector<ConnectionPtr>(open.begin(), open.end())) close(c);
    work.reset();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open()) co_return;
      if (ec) continue;
      auto c = std::make_shared<Connection>(std::move(socket));
      const tcp::endpoint peer = c->client.remote_endpoint(ec);
      if (ec) continue;  // already gone
      const tcp::endpoint self = c->client.local_endpoint(ec);
      if (ec) continue;
      c->ends = Ends{rawAddress(peer.address().to_v4()), peer.port(), rawAddress(self.address().to_v4()), self.port()};
      open.insert(c);
      openCount = open.size();

      std::vector<pid_t> pids;
      for (const auto& [pid, mode] : cuts) pids.push_back(pid);
      const auto owner = owners({c}, pids);
      if (auto it = owner.find(c); it != owner.end()) {
        apply(c, it->second, cuts.at(it->second));
        if (c->phase == Phase::Swallowing) asio::co_spawn(io, pump(c, true), asio::detached);
        continue;
      }
      ++relayed;
      asio::co_spawn(io, relay(c), asio::detached);
    }
  }

  asio::awaitable<void> relay(ConnectionPtr c) {
    error_code ec;
    co_await c->agent.async_connect(agent, asio::redirect_error(asio::use_awaitable, ec));
    if (c->phase != Phase::Connecting) co_return;  // cut or closed meanwhile
    if (ec) {
      // The agent is not there: the client sees what it would see without
      // the relay, a connection refused at once.
      resetClient(c);
      co_return;
    }
    c->phase = Phase::Relaying;
    asio::co_spawn(io, pump(c, true), asio::detached);
    asio::co_spawn(io, pump(c, false), asio::detached);
  }

  // Copies one direction of `c` while it is relayed. From the client, it
  // also reads and discards while the connection is swallowed, until the
  // client closes it.
  asio::awaitable<void> pump(ConnectionPtr c, bool fromClient) {
    tcp::socket& from = fromClient ? c->client : c->agent;
    tcp::socket& to = fromClient ? c->agent : c->client;
    std::array<char, 16384> buffer;
    for (;;) {
      error_code ec;
      const size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (c->phase == Phase::Closed) co_return;
      if (c->phase == Phase::Swallowing) {
        if (!fromClient) co_return;  // the agent's side is closed
        if (ec == asio::error::operation_aborted) continue;  // cancelled when the cut began
        if (ec) {
          close(c);
          co_return;
        }
        continue;  // discarded
      }
      if (ec == asio::error::eof) {
        // The sender is done; the other side learns it, and the connection
        // ends once both have finished.
        to.shutdown(tcp::socket::shutdown_send, ec);
        if (++c->endedWays == 2) close(c);
        co_return;
      }
      if (ec) {
        close(c);
        co_return;
      }
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (c->phase == Phase::Closed) co_return;
      if (c->phase == Phase::Swallowing) {
        if (!fromClient) co_return;
        continue;
      }
      if (ec) {
        close(c);
        co_return;
      }
    }
  }
};

RegistryCut::RegistryCut(uint16_t backendPort, uint16_t listenPort) : state_(std::make_shared<State>()) {
  State& s = *state_;
  const auto loopback = asio::ip::address_v4::loopback();
  s.agent = tcp::endpoint(loopback, backendPort);
  s.listenPort = listenPort;
  error_code ec;
  const tcp::endpoint listen(loopback, listenPort);
  s.acceptor.open(listen.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(listen, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("registry cut cannot listen on " + Address() + ": " + ec.message());
  asio::co_spawn(s.io, s.accept(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

RegistryCut::~RegistryCut() {
  State& s = *state_;
  s.runThere([&s] { s.stop(); });
  s.thread.join();
}

void RegistryCut::Cut(pid_t pid, Mode mode) {
  state_->runThere([this, pid, mode] { state_->cut(pid, mode); });
}

void RegistryCut::Heal(pid_t pid) {
  state_->runThere([this, pid] { state_->heal(pid); });
}

std::string RegistryCut::Address() const { return "127.0.0.1:" + std::to_string(state_->listenPort); }

uint64_t RegistryCut::RelayedCount() const { return state_->relayed; }
uint64_t RegistryCut::SwallowedCount() const { return state_->swallowed; }
uint64_t RegistryCut::ResetCount() const { return state_->reset; }
uint64_t RegistryCut::OpenCount() const { return state_->openCount; }

}  // namespace hp::testing
