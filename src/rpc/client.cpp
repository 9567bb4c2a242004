#include "rpc/client.hpp"

#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "rpc/frame.hpp"
#include "rpc/runtime.hpp"
#include "utils/url_query.hpp"

namespace hp::rpc {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A call waiting for its reply; lives in the calling task's frame.
struct PendingCall {
  RawReply reply;
  std::coroutine_handle<> waiter;
  std::atomic<bool> fired{false};
  std::shared_ptr<asio::steady_timer> deadline;  // armed when the call has a time limit

  // Called once, from whichever thread completes the call.
  void Complete() {
    if (fired.exchange(true, std::memory_order_acq_rel)) waiter.resume();
  }
};

class FixedDiscovery final : public Discovery {
 public:
  FixedDiscovery(std::string key, std::string metadata) : entry_{std::move(key), std::move(metadata)} {}
  std::vector<ServerEntry> GetServices() override { return {entry_}; }
  std::shared_ptr<void> Subscribe(std::function<void(std::vector<ServerEntry>)>) override { return nullptr; }
  void Close() override {}

 private:
  const ServerEntry entry_;
};

bool inactive(const std::string& metadata) {
  auto values = utils::ParseQuery(metadata);
  auto it = values.find("state");
  return it != values.end() && !it->second.empty() && it->second.front() == "inactive";
}

std::vector<ServerEntry> usable(std::vector<ServerEntry> servers) {
  std::erase_if(servers, [](const ServerEntry& s) { return inactive(s.metadata); });
  std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return servers;
}

RawReply failed(Error error) {
  RawReply reply;
  reply.error = std::move(error);
  return reply;
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::shared_ptr<Discovery> NewFixedDiscovery(std::string serverKey, std::string metadata) {
  return std::make_shared<FixedDiscovery>(std::move(serverKey), std::move(metadata));
}

// One TCP connection to one server: calls filed by sequence number, replies
// matched by it, frames written whole and gathered.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  using CloseHook = std::function<void(ClientConnection&)>;

  ClientConnection(tcp::socket socket, CloseHook onClose)
      : socket_(std::move(socket)), decoder_(kClientReadSize), onClose_(std::move(onClose)) {}

  void Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Files `call` (unless one-way) and queues its frame; a call still waiting
  // after `limit` (unless zero) fails with a timeout. Returns false when the
  // connection is already closed; `call` is then not completed.
  bool Send(RpcMessage& request, PendingCall* call, bool oneway, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    request.header.SetSeq(nextSeq_++);
    Result<PooledBuffer> frame = EncodeFrame(request);
    if (!frame.ok()) {
      call->reply.error = frame.error();
      call->Complete();
      return true;
    }
    if (oneway) {
      writeDone_.push_back(call);
    } else {
      pending_.emplace(request.header.Seq(), call);
      writeDone_.push_back(nullptr);
      if (limit.count() > 0) armDeadline(request.header.Seq(), call, limit);
    }
    queue_.push_back(std::move(frame.value()));
    if (!writing_) {
      writing_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->mu_);
        self->startWrite();
      });
    }
    return true;
  }

  // Closes from this side: waiting calls fail with "connection is shut down".
  void Close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(Error("connection is shut down")); });
  }

 private:
  void read() {
    std::span<uint8_t> room = decoder_.Prepare();
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    if (ec) {
      if (ec == asio::error::eof) return end(Error("unexpected EOF"));
      if (ec == asio::error::operation_aborted) return end(Error("connection is shut down"));
      return end(Error(ec.message()));
    }
    decoder_.Commit(n);
    RpcMessage msg;
    while (decoder_.Next(msg) == DecodeStatus::Frame) {
      if (msg.header.Kind() != MessageKind::Response) continue;  // pushed by the server: no consumer here
      PendingCall* call = nullptr;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(msg.header.Seq());
        if (it == pending_.end()) continue;  // not ours (any more)
        call = it->second;
        pending_.erase(it);
      }
      const Metadata& md = msg.metadata;
      if (msg.header.Status() == MessageStatus::Error && !md.empty()) {
        auto it = md.find(platform::Settings().RpcErrorKey);
        call->reply.error = Error(it == md.end() ? std::string() : it->second);
        call->reply.serviceError = true;
      }
      call->reply.message = std::move(msg);
      msg = RpcMessage{};
      call->Complete();
    }
    if (decoder_.error()) return end(decoder_.error());
    read();
  }

  // With mu_ held. The timer only looks the call up by its sequence number,
  // so a call answered (and gone) before it fires is never touched.
  void armDeadline(uint64_t seq, PendingCall* call, std::chrono::milliseconds limit) {
    call->deadline = std::make_shared<asio::steady_timer>(socket_.get_executor(), limit);
    call->deadline->async_wait([self = shared_from_this(), seq, limit](const boost::system::error_code& ec) {
      if (!ec) self->expire(seq, limit);
    });
  }

  void expire(uint64_t seq, std::chrono::milliseconds limit) {
    PendingCall* call = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(seq);
      if (it == pending_.end()) return;
      call = it->second;
      pending_.erase(it);  // a late reply is dropped as "not ours"
    }
    call->reply.error = Error(fmt::format("call timed out after {} ms", limit.count()));
    call->reply.timedOut = true;
    call->Complete();
  }

  // With mu_ held, on the I/O thread.
  void startWrite() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    // A one-way frame written after the peer closed is lost without a word:
    // the kernel takes it and the peer answers with a reset. When the close
    // has already arrived (a pooled connection whose peer went away, its
    // end-of-file not yet read) the connection ends instead, before writing,
    // and the call goes out on a new one. Writing stays blocked until then.
    if (std::any_of(writeDone_.begin(), writeDone_.end(), [](PendingCall* c) { return c != nullptr; }) &&
        peerClosed()) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(Error("connection closed by the peer")); });
      return;
    }
    inflight_.swap(queue_);
    inflightDone_.swap(writeDone_);
    buffers_.clear();
    for (const PooledBuffer& b : inflight_) buffers_.emplace_back(b.data(), b.size());
    asio::async_write(socket_, buffers_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->onWritten(ec);
    });
  }

  // Whether the peer has shut its side (its FIN or a reset has arrived),
  // whatever data is still unread.
  bool peerClosed() {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void onWritten(const boost::system::error_code& ec) {
    std::vector<PendingCall*> done;
    {
      std::lock_guard lock(mu_);
      inflight_.clear();
      done.swap(inflightDone_);
      if (!ec) startWrite();
    }
    for (PendingCall* call : done) {  // one-way calls are complete once written
      if (!call) continue;
      if (ec) call->reply.error = Error(ec.message());
      call->Complete();
    }
    if (ec) end(Error(ec.message()));
  }

  // Ends the connection once: the hook first, then the socket, then every
  // waiting call with `why`.
  void end(Error why) {
    std::unordered_map<uint64_t, PendingCall*> pending;
    std::vector<PendingCall*> unwritten;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (onClose_) onClose_(*this);
      boost::system::error_code ignored;
      socket_.close(ignored);
      pending.swap(pending_);
      for (auto* list : {&writeDone_, &inflightDone_})
        for (PendingCall* c : *list)
          if (c) unwritten.push_back(c);
      writeDone_.clear();
      inflightDone_.clear();
      queue_.clear();
    }
    for (auto& [seq, call] : pending) {
      call->reply.error = why;
      call->Complete();
    }
    for (PendingCall* call : unwritten) {
      call->reply.error = why;
      call->Complete();
    }
  }

  tcp::socket socket_;
  FrameDecoder decoder_;  // reader only
  const CloseHook onClose_;

  std::mutex mu_;  // the connection's lock; the close hook runs under it
  bool closed_ = false;                                 // guarded by mu_
  uint64_t nextSeq_ = 0;                                // guarded by mu_
  std::unordered_map<uint64_t, PendingCall*> pending_;  // guarded by mu_
  std::vector<PooledBuffer> queue_, inflight_;          // guarded by mu_
  std::vector<PendingCall*> writeDone_, inflightDone_;  // guarded by mu_: one-way calls per frame, else nullptr
  std::vector<asio::const_buffer> buffers_;
  bool writing_ = false;  // guarded by mu_
};

// A connection being made: concurrent first uses of a server wait on one attempt.
struct ConnectAttempt {
  std::mutex mu;
  bool done = false;                                                 // guarded by mu
  Result<std::shared_ptr<ClientConnection>> result{Error("pending")};  // guarded by mu
  std::vector<std::function<void()>> waiters;                        // guarded by mu

  void Finish(Result<std::shared_ptr<ClientConnection>> r) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
      wake.swap(waiters);
    }
    for (auto& w : wake) w();
  }

  Task<Result<std::shared_ptr<ClientConnection>>> Wait() {
    auto waiting = Suspend<bool>([this](std::function<void(bool)> resume) {
      std::unique_lock lock(mu);
      if (done) {
        lock.unlock();
        resume(true);
        return;
      }
      waiters.push_back([resume] { resume(true); });
    });
    co_await waiting;
    std::lock_guard lock(mu);
    co_return result;
  }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::string servicePath;
  std::shared_ptr<Discovery> discovery;
  ClientOptions options;

  mutable std::mutex mu;
  bool closed = false;                                                       // guarded by mu
  std::vector<ServerEntry> servers;                                          // guarded by mu
  bool listDelivered = false;  // guarded by mu: the subscription has set `servers`
  std::map<std::string, std::shared_ptr<ClientConnection>> connections;      // guarded by mu
  std::map<std::string, std::shared_ptr<ConnectAttempt>> connecting;         // guarded by mu
  std::vector<std::shared_ptr<ClientPlugin>> plugins;                         // guarded by mu
  std::shared_ptr<void> subscription;                                        // guarded by mu
  uint64_t callsInFlight = 0;                                                // guarded by mu
  bool closeWhenIdle = false;                                                // guarded by mu
  std::atomic<uint64_t> opened{0};

  void Close() {
    std::map<std::string, std::shared_ptr<ClientConnection>> conns;
    std::shared_ptr<void> subscriptionEnded;
    {
      std::lock_guard lock(mu);
      closed = true;
      conns.swap(connections);
      subscriptionEnded = std::move(subscription);
    }
    for (auto& [key, conn] : conns) conn->Close();
  }

  void CallEnded() {
    bool closeNow;
    {
      std::lock_guard lock(mu);
      closeNow = --callsInFlight == 0 && closeWhenIdle && !closed;
    }
    if (closeNow) Close();
  }

  // `delivered`: a list from the subscription, rather than the one read at
  // creation, which it supersedes.
  void SetServers(std::vector<ServerEntry> list, bool delivered) {
    list = usable(std::move(list));
    std::lock_guard lock(mu);
    if (!delivered && listDelivered) return;
    listDelivered = listDelivered || delivered;
    servers = std::move(list);
  }

  // The connection-close hook: the plugins at this moment, on this thread.
  void ConnectionClosed(ClientConnection& conn) {
    std::vector<std::shared_ptr<ClientPlugin>> snapshot;
    {
      std::lock_guard lock(mu);
      snapshot = plugins;
    }
    for (const auto& p : snapshot) p->ClientConnectionClose(conn);
  }

  void Forget(const std::string& key, const std::shared_ptr<ClientConnection>& conn) {
    {
      std::lock_guard lock(mu);
      auto it = connections.find(key);
      if (it != connections.end() && it->second == conn) connections.erase(it);
    }
    conn->Close();
  }

  Task<Result<std::shared_ptr<ClientConnection>>> GetConnection(std::string key) {
    std::shared_ptr<ClientConnection> cached;
    {
      std::lock_guard lock(mu);
      if (closed) co_return Error(std::string(kErrClientClosed));
      if (auto it = connections.find(key); it != connections.end()) cached = it->second;
    }
    // Checked outside mu: the connection's lock is never taken under it.
    if (cached && !cached->Closed()) co_return cached;
    std::shared_ptr<ConnectAttempt> attempt;
    bool mine = false;
    {
      std::lock_guard lock(mu);
      if (closed) co_return Error(std::string(kErrClientClosed));
      if (auto it = connections.find(key); it != connections.end()) {
        if (it->second != cached) co_return it->second;  // replaced meanwhile
        connections.erase(it);  // found closing: replaced on this use
      }
      auto& slot = connecting[key];
      if (!slot) {
        slot = std::make_shared<ConnectAttempt>();
        mine = true;
      }
      attempt = slot;
    }
    if (mine) Connect(key, attempt);
    co_return co_await attempt->Wait();
  }

  void Connect(const std::string& key, std::shared_ptr<ConnectAttempt> attempt) {
    auto finish = [self = shared_from_this(), key, attempt](Result<std::shared_ptr<ClientConnection>> r) {
      {
        std::lock_guard lock(self->mu);
        self->connecting.erase(key);
        if (r.ok()) {
          if (self->closed) {
            r.value()->Close();
            r = Error(std::string(kErrClientClosed));
          } else {
            self->connections[key] = r.value();
          }
        }
      }
      attempt->Finish(std::move(r));
    };

    std::string address = key;
    if (auto at = key.find('@'); at != std::string::npos) {
      if (key.substr(0, at) != "tcp") return finish(Error("unsupported network " + key.substr(0, at)));
      address = key.substr(at + 1);
    }
    const size_t colon = address.rfind(':');
    // An empty host (":6437", what a host without an IPv4 address registers)
    // means this host, as it does for a dial.
    const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
    boost::system::error_code bad;
    auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::loopback()) : asio::ip::make_address(host, bad);
    int port = colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
    if (colon == std::string::npos || bad || port <= 0 || port > 65535) {
      return finish(Error("dial tcp " + address + ": invalid address"));
    }
    asio::io_context& io = IoPool::Instance().Next();
    auto socket = std::make_shared<tcp::socket>(io);
    auto timer = std::make_shared<asio::steady_timer>(io, options.ConnectTimeout);
    auto settled = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([socket, settled](const boost::system::error_code& ec) {
      if (!ec && !settled->exchange(true)) {
        boost::system::error_code ignored;
        socket->close(ignored);  // the connect completes with operation_aborted
      }
    });
    const auto keepAlive = options.TCPKeepAlivePeriod;
    socket->async_connect(
        tcp::endpoint(ip, static_cast<uint16_t>(port)),
        [self = shared_from_this(), socket, timer, settled, finish, address, keepAlive](const boost::system::error_code& ec) {
          const bool timedOut = settled->exchange(true);
          timer->cancel();
          if (ec || timedOut) {
            finish(Error("dial tcp " + address + ": " + (timedOut ? std::string("i/o timeout") : ec.message())));
            return;
          }
          boost::system::error_code ignored;
          socket->set_option(tcp::no_delay(true), ignored);
          socket->set_option(asio::socket_base::keep_alive(true), ignored);
          const int secs = static_cast<int>(keepAlive.count());
          ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
          ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
          std::weak_ptr<Impl> owner = self;
          auto conn = std::make_shared<ClientConnection>(std::move(*socket), [owner](ClientConnection& c) {
            if (auto impl = owner.lock()) impl->ConnectionClosed(c);
          });
          self->opened.fetch_add(1, std::memory_order_relaxed);
          conn->Start();
          finish(conn);
        });
  }

  // Sends one call on `conn` and waits for its outcome.
  Task<RawReply> SendOn(std::shared_ptr<ClientConnection> conn, RpcMessage& request, bool oneway,
                        std::chrono::milliseconds limit, bool* sent) {
    PendingCall call;
    struct Awaiter {
      PendingCall& call;
      ClientConnection& conn;
      RpcMessage& request;
      bool oneway;
      std::chrono::milliseconds limit;
      bool* sent;
      bool await_ready() { return false; }
      bool await_suspend(std::coroutine_handle<> h) {
        call.waiter = h;
        *sent = conn.Send(request, &call, oneway, limit);
        if (!*sent) return false;
        return !call.fired.exchange(true, std::memory_order_acq_rel);
      }
      void await_resume() {}
    };
    co_await Awaiter{call, *conn, request, oneway, limit, sent};
    if (call.deadline) call.deadline->cancel();
    if (!*sent) call.reply.error = Error("connection is shut down");
    co_return std::move(call.reply);
  }
};

std::shared_ptr<Client> Client::New(std::string servicePath, FailMode, SelectMode, std::shared_ptr<Discovery> discovery,
                                    ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->servicePath = std::move(servicePath);
  impl->discovery = discovery;
  impl->options = options;
  // Subscribed before the list is read, so a change that comes in between is
  // delivered; the list read is then kept only if no delivery, which is newer,
  // has arrived meanwhile.
  std::weak_ptr<Impl> weak = impl;
  auto subscription = discovery->Subscribe([weak](std::vector<ServerEntry> list) {
    if (auto i = weak.lock()) i->SetServers(std::move(list), true);
  });
  impl->SetServers(discovery->GetServices(), false);
  {
    std::lock_guard lock(impl->mu);
    impl->subscription = std::move(subscription);
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

void Client::AddPlugin(std::shared_ptr<ClientPlugin> plugin) {
  std::lock_guard lock(impl_->mu);
  impl_->plugins.push_back(std::move(plugin));
}

void Client::RemovePlugin(const std::shared_ptr<ClientPlugin>& plugin) {
  std::lock_guard lock(impl_->mu);
  std::erase(impl_->plugins, plugin);
}

void Client::Close() { impl_->Close(); }

void Client::CloseWhenIdle() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->callsInFlight > 0) {
      impl_->closeWhenIdle = true;
      return;
    }
  }
  impl_->Close();
}

std::vector<ServerEntry> Client::Servers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->servers;
}

uint64_t Client::ConnectionsOpened() const { return impl_->opened.load(); }

Task<RawReply> Client::Invoke(std::string method, std::string payload, InvokeOptions options) {
  const bool oneway = options.oneway;
  const bool untilAnswered = options.untilAnswered;
  std::shared_ptr<Impl> impl = impl_;
  std::string key;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) co_return failed(Error(std::string(kErrClientClosed)));
    if (impl->servers.empty()) co_return failed(Error("can not found any server"));
    key = impl->servers[std::uniform_int_distribution<size_t>(0, impl->servers.size() - 1)(rng())].key;
    ++impl->callsInFlight;
  }
  struct InFlight {
    Impl& impl;
    ~InFlight() { impl.CallEnded(); }
  } const inFlight{*impl};

  RpcMessage request;
  request.header.SetEncoding(options.encoding.value_or(impl->options.SerializeType));
  request.header.SetOneway(oneway);
  request.servicePath = impl->servicePath;
  request.serviceMethod = std::move(method);
  request.metadata = std::move(options.metadata);
  request.payload = std::move(payload);

  // Every attempt goes to the server chosen above.
  Result<std::shared_ptr<ClientConnection>> conn = co_await impl->GetConnection(key);
  const Error chooseError = conn.ok() ? Error() : conn.error();
  const std::chrono::milliseconds limit = untilAnswered ? std::chrono::milliseconds(0) : impl->options.CallTimeout;
  std::optional<RawReply> lastSent;
  for (int retries = impl->options.Retries; retries >= 0; --retries) {
    if (conn.ok()) {
      bool sent = false;
      RawReply reply = co_await impl->SendOn(conn.value(), request, oneway, limit, &sent);
      if (!reply.error || reply.serviceError || reply.timedOut) co_return reply;
      impl->Forget(key, conn.value());
      if (sent && untilAnswered) {
        reply.inDoubt = true;  // handed to a connection that then ended: the peer may have it
        co_return reply;
      }
      if (sent) lastSent = std::move(reply);
    }
    conn = co_await impl->GetConnection(key);
  }
  if (lastSent) co_return std::move(*lastSent);
  RawReply never = failed(chooseError ? chooseError : conn.error());
  never.unsent = true;
  never.refused = never.error.message().ends_with(": " + asio::error::make_error_code(asio::error::connection_refused).message());
  co_return never;
}

}  // namespace hp::rpc
