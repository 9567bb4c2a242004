#include "rpc/server.hpp"

#include <utility>

#include <netinet/in.h>
#include <execinfo.h>
#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <charconv>
#include <future>
#include <span>
#include <thread>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "rpc/compress.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/frame.hpp"
#include "rpc/recycled.hpp"
#include "rpc/relay.hpp"
#include "rpc/runtime.hpp"
#include "rpc/write_queue.hpp"
#include "utils/call_trace.hpp"

namespace hp::rpc {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {
namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{15};
// Replies a client has not read yet; past this the connection stops reading
// requests until the client catches up, so a client that never reads cannot
// make the server buffer without bound.
constexpr size_t kMaxUnsentBytes = 4 << 20;

// Replies queued on every native connection of the process and not yet
// written. Past the reply budget, connections with replies of their own
// waiting stop reading requests, so many clients that never read cannot add
// up to more than the budget either.
std::atomic<uint64_t> unsentTotal{0};

// How long at most a connection holds its replies back for the answers of
// its calls out at other instances, so that they share a write. Such an
// answer usually comes within a round trip; one that waits on the owner's
// database, say, must not hold the others up for longer than this.
constexpr std::chrono::microseconds kHoldLimit{2000};

void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = static_cast<int>(period.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// "__ServerTimeout": the caller's remaining milliseconds from when the request
// was read; anything but a decimal integer is ignored.
std::optional<std::chrono::steady_clock::time_point> deadlineOf(const Metadata& metadata,
                                                                std::chrono::steady_clock::time_point received) {
  if (metadata.empty()) return std::nullopt;  // the usual case, without hashing the key
  auto it = metadata.find("__ServerTimeout");
  if (it == metadata.end()) return std::nullopt;
  int64_t ms = 0;
  const char* end = it->second.data() + it->second.size();
  auto [p, ec] = std::from_chars(it->second.data(), end, ms);
  if (ec != std::errc() || p != end) return std::nullopt;
  return received + std::chrono::milliseconds(ms);
}

class NativeConn;
// The connection whose batch of requests this thread is dispatching: replies
// made during it are gathered without the lock and queued at its end.
thread_local const NativeConn* dispatchingBatchOf = nullptr;

// The connections of one I/O thread that hold replies back. A tick every
// half kHoldLimit, running only while one is listed, writes what those
// listed before the last tick hold. Lives as long as its thread (the I/O
// threads run until exit), and is used only there.
class HeldReplies {
 public:
  static HeldReplies& Mine(const asio::io_context::executor_type& io) {
    thread_local HeldReplies held(io);
    return held;
  }
  void Add(std::shared_ptr<NativeConn> conn);

 private:
  explicit HeldReplies(const asio::io_context::executor_type& io) : tick_(io) {}
  void arm();
  void onTick();

  asio::steady_timer tick_;  // waits while either list holds a connection
  std::vector<std::shared_ptr<NativeConn>> listed_;  // since the last tick
  std::vector<std::shared_ptr<NativeConn>> waited_;  // before it
};

metrics::GaugeMetric& openConnections() {
  static metrics::GaugeMetric& gauge = metrics::Gauge("hp_rpc_open_connections", "Open native RPC connections.");
  return gauge;
}

// A native connection: one reader decoding frames back to back, requests run
// as tasks of their own, replies written whole and gathered.
class NativeConn final : public Responder, public std::enable_shared_from_this<NativeConn> {
 public:
  NativeConn(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::socket> socket, std::string_view initial)
      : state_(std::move(state)),
        socket_(std::move(socket)),
        io_(*socket_->get_executor().target<asio::io_context::executor_type>()),
        replyBudget_(platform::Settings().ReplyBudgetBytes),
        decoder_(kServerReadSize) {
    decoder_.Append(initial);
    openConnections().Inc();
  }
  ~NativeConn() override {
    unsentTotal -= unsentBytes_;  // replies dropped by a close
    openConnections().Dec();
  }

  // Runs on the connection's I/O thread.
  void Start() {
    // Writes are tried at once and finished asynchronously only when the
    // socket cannot take them whole.
    boost::system::error_code ec;
    socket_->non_blocking(true, ec);
    if (ec) {
      log::Debug("rpc: closing connection: %s", ec.message());
      close();
      return;
    }
    onRead({}, 0);
  }

  void Respond(Reply&& reply) override {
    Result<PooledBuffer> frame = EncodeFrame(
        FrameView{reply.header, reply.servicePath, reply.serviceMethod, &reply.metadata, reply.payload});
    RecyclePayloadString(std::move(reply.payload));  // copied into the frame
    if (!frame.ok()) {
      log::Debug("rpc: cannot encode reply seq %d: %v", reply.header.Seq(), frame.error());
      return;
    }
    if (dispatchingBatchOf == this) {  // answered within the batch, on the reader's thread
      batch_.push_back(std::move(frame.value()));
      return;
    }
    Send(std::move(frame.value()));
  }

  // A relayed answer waits for the connection's other calls out at other
  // instances, as its other replies do (see hold); the last one's end
  // writes them all.
  void RespondFrame(PooledBuffer frame) override {
    std::lock_guard lock(mu_);
    if (push(std::move(frame))) hold();
  }
  void RelayStarted() override { relaying_.fetch_add(1, std::memory_order_relaxed); }
  void RelayEnded() override {
    if (relaying_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    std::lock_guard lock(mu_);
    if (io_.running_in_this_thread()) return writeNow();
    flushLater();
  }

  // On the I/O thread: the hold has lasted its limit.
  void EndHold() {
    std::lock_guard lock(mu_);
    heldListed_ = false;
    writeNow();
  }

 private:
  void read() {
    std::span<uint8_t> room = decoder_.Prepare();
    socket_->async_read_some(asio::buffer(room.data(), room.size()),
                             recycled([self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                               self->onRead(ec, n);
                             }));
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) log::Debug("rpc: connection closed: %s", ec.message());
      close();
      return;
    }
    decoder_.Commit(n);
    if (state_->stopping.load(std::memory_order_acquire)) return;  // no new work; shutdown closes the connection
    dispatchingBatchOf = this;
    const auto received = std::chrono::steady_clock::now();
    while (decoder_.Next(msg_) == DecodeStatus::Frame) {
      if (msg_.header.Kind() != MessageKind::Request) continue;
      Detach(Dispatch(*state_, shared_from_this(), msg_.header, msg_.servicePath, msg_.serviceMethod,
                      std::move(msg_.metadata), msg_.payload, received));
    }
    dispatchingBatchOf = nullptr;
    std::unique_lock lock(mu_);
    queueBatch();  // replies to the frames before a bad one still go out
    if (decoder_.error()) {
      lock.unlock();
      log::Debug("rpc: closing connection: %v", decoder_.error());
      close();
      return;
    }
    if (mustWait()) {
      readPaused_ = true;  // resumed once the replies drain
      return;
    }
    read();
  }

  // With mu_ held: whether reading waits for replies to drain.
  bool mustWait() const {
    if (unsentBytes_ > kMaxUnsentBytes) return true;
    return unsentBytes_ > 0 && replyBudget_ > 0 && unsentTotal.load(std::memory_order_relaxed) > replyBudget_;
  }

  // Any thread.
  void Send(PooledBuffer frame) {
    std::lock_guard lock(mu_);
    if (push(std::move(frame))) flushLater();
  }

  // With mu_ held: queues `frame` unless the connection is closed.
  bool push(PooledBuffer frame) {
    if (closed_) return false;
    unsentBytes_ += frame.size();
    unsentTotal += frame.size();
    writes_.Push(std::move(frame));
    return true;
  }

  // With mu_ held, on the I/O thread: queues the replies of the batch just
  // dispatched.
  void queueBatch() {
    if (closed_ || batch_.empty()) {
      batch_.clear();
      return;
    }
    size_t bytes = 0;
    for (PooledBuffer& frame : batch_) {
      bytes += frame.size();
      writes_.Push(std::move(frame));
    }
    batch_.clear();
    unsentBytes_ += bytes;
    unsentTotal += bytes;
    // With calls of this connection relayed to other instances, the replies
    // wait for their answers (a round trip, usually), to share their write.
    // Otherwise they go now.
    if (relaying_.load(std::memory_order_relaxed) > 0) return hold();
    writeNow();
  }

  // With mu_ held: what is queued waits until the connection's calls out at
  // other instances are answered, or at most about kHoldLimit.
  void hold() {
    if (heldListed_) return;
    if (!io_.running_in_this_thread()) return flushLater();
    heldListed_ = true;
    HeldReplies::Mine(io_).Add(shared_from_this());
  }

  // With mu_ held: what is queued is written by a flush posted to the
  // connection's thread (unless one is posted, or a write runs: its end
  // writes what waits). The flush runs once the thread has handled the rest
  // of what became ready with it, so the replies made meanwhile go out in
  // one write.
  void flushLater() {
    if (writing_ || flushQueued_) return;
    flushQueued_ = true;
    asio::post(io_, recycled([self = shared_from_this()](const boost::system::error_code&, size_t) { self->flush(); }));
  }

  void flush() {
    std::lock_guard lock(mu_);
    flushQueued_ = false;
    writeNow();
  }

  // With mu_ held, on the I/O thread: writes what is queued unless a write
  // runs (its end writes it).
  void writeNow() {
    if (writing_) return;
    writing_ = true;
    startWrite();
  }

  // With mu_ held, writing_ set, on the I/O thread: everything queued, in
  // one gathered write. What the socket takes at once (the usual case) is
  // done without a completion to wait for; the rest, or the error, takes the
  // asynchronous write.
  void startWrite() {
    if (closed_ || writes_.Empty()) {
      writing_ = false;
      return;
    }
    size_t n = 0;
    if (writes_.WriteAtOnce(*socket_, n)) return wrote({}, n);
    asio::async_write(*socket_, writes_.Rest(n),
                      recycled([self = shared_from_this(), n](const boost::system::error_code& ec, size_t rest) {
                        std::lock_guard lock(self->mu_);
                        self->wrote(ec, n + rest);
                      }));
  }

  // With mu_ held, on the I/O thread: the write of what Take() gave ended,
  // `n` bytes of it written.
  void wrote(const boost::system::error_code& ec, size_t n) {
    writes_.Written();
    // A failed write is dropped, and what waited behind it; only the reader
    // ends the connection.
    const size_t done = ec ? unsentBytes_ : std::min(unsentBytes_, n);
    unsentBytes_ -= done;
    unsentTotal -= done;
    if (ec) {
      writes_.Clear();
      writing_ = false;
      return;
    }
    startWrite();
    if (readPaused_ && unsentBytes_ <= kMaxUnsentBytes / 2 && !mustWait()) {
      readPaused_ = false;
      read();
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    writes_.Clear();
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

  const std::shared_ptr<ServerState> state_;
  const std::shared_ptr<tcp::socket> socket_;
  // Its I/O thread's (it was accepted on one of the pool's contexts): work
  // posted there takes its memory from the handler, where the socket's
  // type-erased executor would take it from the heap.
  const asio::io_context::executor_type io_;
  const uint64_t replyBudget_;  // bytes; 0: no process-wide budget
  FrameDecoder decoder_;  // reader only
  RpcMessage msg_;        // reader only; reused frame after frame
  std::vector<PooledBuffer> batch_;  // reader only: replies made within the batch

  std::mutex mu_;
  WriteQueue writes_;       // guarded by mu_
  size_t unsentBytes_ = 0;  // guarded by mu_
  bool writing_ = false;    // guarded by mu_
  bool readPaused_ = false;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  bool flushQueued_ = false;  // guarded by mu_: a flush is posted
  bool heldListed_ = false;   // guarded by mu_: listed in its thread's HeldReplies
  std::atomic<int> relaying_{0};  // calls handed to other instances, not answered yet
};

void HeldReplies::Add(std::shared_ptr<NativeConn> conn) {
  const bool idle = listed_.empty() && waited_.empty();
  listed_.push_back(std::move(conn));
  if (idle) arm();
}

void HeldReplies::arm() {
  tick_.expires_after(kHoldLimit / 2);
  tick_.async_wait(recycled([this](const boost::system::error_code&, size_t) { onTick(); }));
}

// Each tick ends the holds listed before the last one, so that none lasts
// longer than the limit.
void HeldReplies::onTick() {
  for (const std::shared_ptr<NativeConn>& conn : waited_) conn->EndHold();
  waited_.clear();
  waited_.swap(listed_);
  if (!waited_.empty()) arm();
}

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

const Service* ServerState::FindService(std::string_view name, std::string_view* stableName) const {
  for (const auto& [n, s] : services) {
    if (n == name) {
      *stableName = n;
      return &s;
    }
  }
  return nullptr;
}

void ServerState::Finished() {
  running.Sub();
  // Either Shutdown's count, made after its store, sees this request gone,
  // or this load sees the store and wakes it to count again.
  if (stopping.load()) {
    std::lock_guard lock(mu);
    idle.notify_all();
  }
}

void ServerState::Track(const std::shared_ptr<tcp::socket>& socket) {
  std::lock_guard lock(connMu);
  std::erase_if(sockets, [](const auto& w) { return w.expired(); });
  sockets.push_back(socket);
}

Task<void> Dispatch(ServerState& state, std::shared_ptr<Responder> to, RpcHeader header,
                    std::string_view servicePath, std::string_view serviceMethod, Metadata metadata,
                    std::string_view payload, std::chrono::steady_clock::time_point received) {
  // Counted before the stop flag is read, and both sequentially consistent
  // with Shutdown's store and idle check: either Shutdown waits for this
  // request, or this request sees the flag and is never started.
  state.running.Add();
  const struct Counted {
    ServerState& owner;
    ~Counted() { owner.Finished(); }  // after the reply is handed over
  } counted{state};
  if (state.stopping.load()) co_return;  // its connection closes unanswered

  const bool oneway = header.IsOneway();
  if (header.IsHeartbeat()) {  // echoed whole, one-way or not
    header.SetKind(MessageKind::Response);
    to->Respond(Reply{header, servicePath, serviceMethod, std::move(metadata), std::string(payload)});
    co_return;
  }
  const platform::PlatformSettings& settings = platform::Settings();
  Reply reply{header.ResponseHeader(), servicePath, serviceMethod, {}, {}};
  // Names from the reply, never the parameters: after a wait those views may
  // point at the connection's next request.
  auto fail = [&](std::string text) {
    log::Debug("rpc: %s.%s failed: %s", reply.servicePath, reply.serviceMethod, text);
    if (oneway) return;
    reply.header.SetStatus(MessageStatus::Error);
    reply.metadata[settings.RpcErrorKey] = std::move(text);
    to->Respond(std::move(reply));
  };

  const Service* service = state.FindService(servicePath, &reply.servicePath);
  if (!service) co_return fail(settings.RpcErrorPrefix + "can't find service " + std::string(servicePath));
  const Service::Operation* method = service->Find(serviceMethod);
  if (!method || (method->nativeOnly && !to->Native())) {
    co_return fail(settings.RpcErrorPrefix + "can't find method " + std::string(serviceMethod));
  }
  reply.serviceMethod = method->name;
  if (!HasCodec(header.Encoding())) co_return fail(utils::Sprintf("can not find codec for %d", header.Encoding()));

  for (const auto& plugin : state.plugins) plugin->PreCall(reply.servicePath, reply.serviceMethod);
  // A call another instance serves: its frame goes on, unread beyond routing.
  // One-way and compressed requests are not relayed (nobody awaits the
  // former; the latter's payload is held unpacked here).
  if (method->route && !oneway && header.Compression() == CompressKind::None) {
    if (std::shared_ptr<RelayHop> hop = method->route(metadata, header.Encoding(), payload)) {
      if (hop->Relay(RelayCall{to, &state, method, header, reply.servicePath, reply.serviceMethod, &metadata, payload,
                               received})) {
        method->calls->Inc();
        if (metadata.bucket_count() > 1) RecycleMetadata(std::move(metadata));
        co_return;
      }
    }
  }
  const auto deadline = deadlineOf(metadata, received);
  Context ctx(std::move(metadata), deadline);
  method->calls->Inc();
  Outcome out = co_await method->invoke(ctx, header.Encoding(), payload);
  const auto took = std::chrono::steady_clock::now() - received;
  method->latency->Observe(took);
  if (out.error) method->errors->Inc();
  if (calltrace::Tracing()) calltrace::Record(reply.servicePath, method->name, out.userId, took, out.error);

  if (out.error) {
    reply.payload = std::move(out.payload);
    reply.metadata = std::move(ctx.ResponseMetadata());
    co_return fail(out.error.message());
  }
  if (oneway) co_return;
  // Most replies carry none, and moving even an empty table wipes its buckets.
  if (!ctx.ResponseMetadata().empty()) reply.metadata = std::move(ctx.ResponseMetadata());
  reply.payload = std::move(out.payload);
  reply.header.SetCompression(ResponseCompression(reply.payload.size(), header));
  to->Respond(std::move(reply));
}

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<detail::ServerState> state = std::make_shared<detail::ServerState>();
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  // Set once, under mu, by listen; the acceptor is used on its own context.
  asio::io_context* acceptContext = nullptr;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<uint16_t> port{0};

  // With mu held: listens on `endpoint` and starts accepting.
  Error listen(std::string_view address, const tcp::endpoint& endpoint) {
    acceptContext = &IoPool::Instance().Next();
    acceptor = std::make_unique<tcp::acceptor>(*acceptContext);
    auto bindTo = [&](tcp::endpoint ep) -> boost::system::error_code {
      boost::system::error_code ec;
      tcp::acceptor& a = *acceptor;
      if (a.is_open()) a.close(ec);
      if (a.open(ep.protocol(), ec)) return ec;
      if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
      a.set_option(asio::socket_base::reuse_address(true), ec);
      if (a.bind(ep, ec)) return ec;
      a.listen(asio::socket_base::max_listen_connections, ec);
      return ec;
    };
    boost::system::error_code ec = bindTo(endpoint);
    if (ec && endpoint.address() == asio::ip::address_v6::any()) {  // no IPv6 here: all IPv4 addresses
      ec = bindTo(tcp::endpoint(tcp::v4(), endpoint.port()));
    }
    if (ec) return Error(fmt::format("listen tcp {}: {}", address, ec.message()));
    port = acceptor->local_endpoint().port();
    asio::post(*acceptContext, [self = shared_from_this()] { self->accept(); });
    return {};
  }

  void accept() {
    acceptor->async_accept(IoPool::Instance().Next(), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    });
  }

  void onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
      // Closed by Shutdown, which ends Serve itself once the connections are
      // closed: returning earlier would let the owner destroy the server
      // under a Shutdown still running on another thread.
      if (!acceptor->is_open()) return;
      if (!detail::isTemporary(ec)) {
        log::Release("rpc: accept failed, server closed: %s", ec.message());
        return stop();
      }
      // Out of descriptors and the like: go on after a short pause instead
      // of spinning on the same failure.
      auto timer = std::make_shared<asio::steady_timer>(*acceptContext, std::chrono::milliseconds(10));
      timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->accept(); });
      return;
    }
    bool admitted = true;
    for (const auto& plugin : state->plugins) admitted = plugin->HandleConnAccept() && admitted;
    if (admitted) classify(std::make_shared<tcp::socket>(std::move(socket)));
    accept();
  }

  // Tells the connection's protocol from its first bytes, on its own I/O thread.
  void classify(std::shared_ptr<tcp::socket> socket) {
    detail::setKeepAlive(*socket, detail::kKeepAlivePeriod);
    state->Track(socket);
    auto first = std::make_shared<std::array<char, 1024>>();
    socket->async_read_some(asio::buffer(*first), [state = state, socket, first](const boost::system::error_code& ec,
                                                                                  size_t n) {
      if (ec) return;
      std::string_view initial(first->data(), n);
      if (static_cast<uint8_t>(initial[0]) == kMagicNumber) {
        std::make_shared<detail::NativeConn>(state, socket, initial)->Start();
      } else {
        detail::StartGateway(state, socket, std::string(initial));
      }
    });
  }

  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() { Shutdown(); }

void Server::AddPlugin(std::shared_ptr<Plugin> plugin) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->plugins.push_back(std::move(plugin));
}

Error Server::Register(const std::string& name, Service service, const std::string& metadata) {
  for (Service::Operation& op : service.Operations()) {
    const metrics::Labels labels{{"service", name}, {"method", op.name}};
    op.calls = &metrics::Counter("hp_rpc_calls_total", "Calls dispatched to an operation.", labels);
    op.errors = &metrics::Counter("hp_rpc_errors_total", "Calls answered with an error.", labels);
    op.latency = &metrics::Histogram("hp_rpc_latency_seconds", "Time from reading the request to its reply.", labels);
  }
  std::vector<std::shared_ptr<Plugin>> plugins;
  {
    std::lock_guard lock(impl_->state->mu);
    impl_->state->services.emplace_back(name, std::move(service));
    plugins = impl_->state->plugins;
  }
  for (const auto& plugin : plugins) {
    if (Error err = plugin->Register(name, metadata)) return err;
  }
  return {};
}

namespace {
// ":port" or "host:port"; an empty host means every local address.
Result<tcp::endpoint> parseAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address " + std::string(address));
  uint16_t port = 0;
  std::string_view portText = address.substr(colon + 1);
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size()) return Error("bad port in address " + std::string(address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v6(), port);
  boost::system::error_code bad;
  auto ip = asio::ip::make_address(host, bad);
  if (bad) return Error("bad host in address " + std::string(address));
  return tcp::endpoint(ip, port);
}
}  // namespace

Error Server::Serve(std::string_view network, std::string_view address) {
  if (network != "tcp") return Error("unsupported network " + std::string(network));
  Result<tcp::endpoint> endpoint = parseAddress(address);
  if (!endpoint.ok()) return endpoint.error();

  {
    // Shutdown looks at the acceptor under the same lock: it either finds
    // none and marks the server stopped, so nothing is listened on, or finds
    // it listening.
    std::unique_lock lock(impl_->mu);
    if (!impl_->stopped) {
      if (Error err = impl_->listen(address, endpoint.value())) return err;
    }
    impl_->cv.wait(lock, [&] { return impl_->stopped; });
  }
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Plugin>> plugins;
  {
    std::lock_guard lock(impl_->state->mu);
    for (const auto& [name, service] : impl_->state->services) names.push_back(name);
    plugins = impl_->state->plugins;
  }
  for (const auto& plugin : plugins)
    for (const auto& name : names) plugin->Unregister(name);
  return Error("server closed");
}

void Server::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || !impl_->acceptor) {
      impl_->stopped = true;
      impl_->cv.notify_all();
      return;
    }
  }
  // Stop accepting, on the acceptor's own thread.
  std::promise<void> closed;
  asio::post(*impl_->acceptContext, [impl = impl_, &closed] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->state->stopping.store(true);  // sequentially consistent with Dispatch, as is the idle check below

  // Let running operations finish, within bounds.
  {
    std::unique_lock lock(impl_->state->mu);
    impl_->state->idle.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->state->running.Sum() == 0; });
  }
  // A short grace period so the last replies reach the wire.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  {
    std::lock_guard lock(impl_->state->connMu);
    for (const auto& w : impl_->state->sockets)
      if (auto s = w.lock()) sockets.push_back(s);
  }
  for (const auto& s : sockets) {
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    });
  }
  impl_->stop();
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace hp::rpc

namespace hp::rpc::detail {

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols && i < n && out.size() < 4096; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

}  // namespace hp::rpc::detail
