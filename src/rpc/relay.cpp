#include "rpc/relay.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "log/logger.hpp"
#include "rpc/codec.hpp"
#include "rpc/compress.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/frame.hpp"
#include "rpc/recycled.hpp"
#include "rpc/runtime.hpp"
#include "rpc/service.hpp"
#include "rpc/write_queue.hpp"

namespace hp::rpc {
namespace asio = boost::asio;
using asio::ip::tcp;
using detail::recycled;

namespace {

// The one field routing reads of a MessagePack body; its reader steps over
// the other fields without decoding them.
struct RoutedUser {
  int64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{Field("UserId", &RoutedUser::UserId)}; }
};

// Reads the "UserId" of a JSON object without building it. It accepts only
// what the JSON reader surely accepts, and gives up (nothing) on anything it
// cannot judge as cheaply: escapes other than the simple ones, bytes outside
// ASCII, exponents, deep nesting, or a key that matches "UserId" only in
// another letter case.
class JsonUserPeek {
 public:
  explicit JsonUserPeek(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<int64_t> UserId() {
    space();
    if (!take('{')) return std::nullopt;
    std::optional<int64_t> found;
    space();
    if (!take('}')) {
      for (;;) {
        space();
        std::string_view key;
        if (!string(false, &key)) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        if (foldEquals(key, "userid")) {
          if (key != "UserId" || found) return std::nullopt;
          int64_t v = 0;
          if (!integer(v)) return std::nullopt;
          found = v;
        } else if (!value(1)) {
          return std::nullopt;
        }
        space();
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    space();
    if (p_ != end_) return std::nullopt;
    return found;
  }

 private:
  static constexpr int kMaxDepth = 64;

  static bool foldEquals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  bool string(bool escapes, std::string_view* out) {
    if (!take('"')) return false;
    const char* start = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        if (!escapes || end_ - p_ < 2 || !std::strchr("\"\\/bfnrt", p_[1]) || p_[1] == '\0') return false;
        ++p_;
      }
      ++p_;
    }
    if (out) *out = std::string_view(start, p_ - start);
    ++p_;
    return true;
  }
  // An integer as the reader takes it: no fraction, no exponent, no "-0".
  bool integer(int64_t& v) {
    const char* start = p_;
    const bool negative = take('-');
    const char* first = p_;
    if (!digits()) return false;
    if (*first == '0' && (p_ - first > 1 || negative)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    auto [end, ec] = std::from_chars(start, p_, v);
    return ec == std::errc() && end == p_;
  }
  // A number as the reader takes it, short of 309 digits before any
  // fraction: from there on it may be past the largest double, which the
  // reader refuses.
  bool number() {
    take('-');
    const char* first = p_;
    if (!digits()) return false;
    if ((*first == '0' && p_ - first > 1) || p_ - first > 308) return false;
    if (take('.') && !digits()) return false;
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
  }
  bool value(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '"':
        return string(true, nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      case '[':
        ++p_;
        space();
        if (take(']')) return true;
        for (;;) {
          space();
          if (!value(depth + 1)) return false;
          space();
          if (take(',')) continue;
          return take(']');
        }
      case '{':
        ++p_;
        space();
        if (take('}')) return true;
        for (;;) {
          space();
          if (!string(true, nullptr)) return false;
          space();
          if (!take(':')) return false;
          space();
          if (!value(depth + 1)) return false;
          space();
          if (take(',')) continue;
          return take('}');
        }
      default:
        return number();
    }
  }

  const char* p_;
  const char* end_;
};

void putSeq(uint8_t* header, uint64_t seq) {
  for (size_t i = RpcHeader::kSize; i-- > 4; seq >>= 8) header[i] = static_cast<uint8_t>(seq);
}

// Sequence numbers on a hop: the slot of the call in the low bits, a count
// above them, so a late answer never matches a slot's next call.
constexpr unsigned kSlotBits = 20;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
constexpr std::chrono::seconds kReconnectPause{1};
constexpr std::chrono::seconds kConnectLimit{5};

}  // namespace

std::optional<int64_t> PeekUserId(uint8_t encoding, std::string_view payload) {
  switch (encoding) {
    case MsgPack: {
      RoutedUser user;
      if (payload.empty() || DecodeMsgPack(payload, user)) return std::nullopt;
      return user.UserId;
    }
    case JSON:
    case JSONNoEscape:
      return JsonUserPeek(payload).UserId();
    default:
      return std::nullopt;
  }
}

Result<PooledBuffer> RelayedRequestFrame(const RpcHeader& header, uint64_t seq, std::string_view servicePath,
                                         std::string_view serviceMethod, const Metadata& metadata,
                                         std::string_view markKey, std::string_view markValue,
                                         std::string_view payload) {
  // The payload goes on as it came: never packed here.
  if (header.Compression() != CompressKind::None) return Error("a compressed request is not relayed");
  RpcHeader relayed = header;
  relayed.SetSeq(seq);
  return EncodeFrame(FrameView{relayed, servicePath, serviceMethod, &metadata, payload, markKey, markValue});
}

PooledBuffer RelayedReplyFrame(std::span<const uint8_t> frame, uint64_t seq) {
  PooledBuffer out = PooledBuffer::Acquire(frame.size());
  std::memcpy(out.data(), frame.data(), frame.size());
  if (frame.size() >= RpcHeader::kSize) putSeq(out.data(), seq);
  return out;
}

// One connection of a hop, living on one I/O thread: its reads, writes and
// timer run there; calls may be handed over from any thread.
class RelayHop::Conn final : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, std::string address, std::shared_ptr<const RelayOptions> options)
      : io_(io), address_(std::move(address)), options_(std::move(options)), sweep_(io) {}

  bool OnOwnThread() const { return io_.get_executor().running_in_this_thread(); }

  bool Ready() {
    std::lock_guard lock(mu_);
    return upLocked();
  }

  bool Relay(const RelayCall& call) {
    std::unique_lock lock(mu_);
    if (!upLocked()) return false;
    uint64_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() > kSlotMask) return false;
      slot = slots_.size();
      slots_.emplace_back();
    }
    const uint64_t seq = (++count_ << kSlotBits) | slot;
    Result<PooledBuffer> frame =
        RelayedRequestFrame(call.header, seq, call.servicePath, call.serviceMethod, *call.metadata,
                            options_->markKey, options_->markValue, call.payload);
    if (!frame.ok()) {
      free_.push_back(slot);
      return false;
    }
    Pending& p = slots_[slot];
    p.seq = seq;
    p.to = call.to;
    p.state = call.state;
    p.operation = static_cast<const Service::Operation*>(call.operation);
    p.header = call.header;
    p.servicePath = call.servicePath;
    p.serviceMethod = call.serviceMethod;
    p.received = call.received;
    call.state->running.Add();  // Shutdown waits for the answer, as for a call run here
    call.to->RelayStarted();
    ++inFlight_;
    writes_.Push(std::move(frame.value()));
    armSweepLocked();
    if (options_->onRelayed) options_->onRelayed();
    if (writing_ || flushQueued_) return true;  // the running write or the queued flush takes it
    // Written once the thread has handled what it read in this turn: the
    // requests of every caller's connection read meanwhile go out together.
    flushQueued_ = true;
    asio::post(io_, recycled([self = shared_from_this()](const boost::system::error_code&, size_t) {
      self->flush();
    }));
    return true;
  }

  void Close() {
    std::vector<Pending> lost;
    {
      std::lock_guard lock(mu_);
      state_ = State::closed;
      if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
      }
      takeAllLocked(lost);
      sweep_.cancel();
    }
    for (Pending& p : lost) refuse(p);
  }

 private:
  enum class State { idle, connecting, up, down, closed };

  struct Pending {
    uint64_t seq = 0;  // 0: free
    std::shared_ptr<detail::Responder> to;
    detail::ServerState* state = nullptr;
    const Service::Operation* operation = nullptr;
    RpcHeader header;  // the caller's
    std::string_view servicePath;
    std::string_view serviceMethod;
    std::chrono::steady_clock::time_point received;
  };

  // On the I/O thread, posted by Relay: writes the requests queued since.
  void flush() {
    std::lock_guard lock(mu_);
    flushQueued_ = false;
    if (writing_) return;
    writing_ = true;
    startWriteLocked();
  }

  // With mu_ held: whether the connection is up; when it is not, one is
  // begun (at most once a second after one failed, or given up after a
  // connect that hangs).
  bool upLocked() {
    if (state_ == State::up) return true;
    const auto now = std::chrono::steady_clock::now();
    if (state_ == State::connecting) {
      if (now - connectStarted_ > kConnectLimit && socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
      }
      return false;
    }
    if (state_ == State::closed || now < retryAt_) return false;
    state_ = State::connecting;
    connectStarted_ = now;
    asio::post(io_, [self = shared_from_this()] { self->connect(); });
    return false;
  }

  // On the I/O thread.
  void connect() {
    std::string address = address_;
    if (auto at = address.find('@'); at != std::string::npos) address = address.substr(at + 1);
    const size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
    boost::system::error_code bad;
    auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::loopback()) : asio::ip::make_address(host, bad);
    const int port = colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
    auto socket = std::make_shared<tcp::socket>(io_);
    std::lock_guard lock(mu_);
    if (state_ == State::closed) return;
    if (bad || port <= 0 || port > 65535) {
      state_ = State::down;
      retryAt_ = std::chrono::steady_clock::now() + kReconnectPause;
      return;
    }
    // Begun under the lock, as every use of socket_: Close may close it from
    // another thread as soon as it is there.
    socket_ = socket;
    socket->async_connect(tcp::endpoint(ip, static_cast<uint16_t>(port)),
                          [self = shared_from_this(), socket](const boost::system::error_code& ec) {
                            self->onConnected(socket, ec);
                          });
  }

  void onConnected(const std::shared_ptr<tcp::socket>& socket, const boost::system::error_code& ec) {
    std::lock_guard lock(mu_);
    if (socket != socket_ || state_ == State::closed) return;
    boost::system::error_code nonBlocking;
    if (!ec) socket->non_blocking(true, nonBlocking);  // writes are tried at once (startWriteLocked)
    if (ec || nonBlocking) {
      log::Debug("rpc.relay: cannot connect to %s: %s", address_, (ec ? ec : nonBlocking).message());
      state_ = State::down;
      retryAt_ = std::chrono::steady_clock::now() + kReconnectPause;
      return;
    }
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    state_ = State::up;
    decoder_.emplace(FrameDecoder::kMaxReadStep);  // many callers' answers per read
    readLocked();
  }

  void readLocked() {
    std::span<uint8_t> room = decoder_->Prepare();
    socket_->async_read_some(asio::buffer(room.data(), room.size()),
                             recycled([self = shared_from_this(), socket = socket_](
                                            const boost::system::error_code& ec, size_t n) { self->onRead(socket, ec, n); }));
  }

  void onRead(const std::shared_ptr<tcp::socket>& socket, const boost::system::error_code& ec, size_t n) {
    if (ec) return lost(socket, ec.message());
    {
      std::lock_guard lock(mu_);
      if (socket != socket_) return;
    }
    FrameDecoder& decoder = *decoder_;
    decoder.Commit(n);
    while (decoder.Next(msg_) == DecodeStatus::Frame) {
      if (msg_.header.Kind() != MessageKind::Response) continue;
      answer(msg_, decoder.LastFrame());
    }
    if (decoder.error()) return lost(socket, decoder.error().message());
    std::lock_guard lock(mu_);
    if (socket != socket_ || state_ != State::up) return;
    readLocked();
  }

  void answer(const RpcMessage& msg, std::span<const uint8_t> frame) {
    const uint64_t seq = msg.header.Seq();
    Pending p;
    {
      std::lock_guard lock(mu_);
      const uint64_t slot = seq & kSlotMask;
      if (slot >= slots_.size() || slots_[slot].seq != seq || seq == 0) return;  // refused at its limit already
      p = std::move(slots_[slot]);
      slots_[slot].seq = 0;
      free_.push_back(slot);
      --inFlight_;
    }
    if (p.to->Native()) {
      p.to->RespondFrame(RelayedReplyFrame(frame, p.header.Seq()));
    } else {
      RpcHeader header = msg.header;
      header.SetSeq(p.header.Seq());
      p.to->Respond(detail::Reply{header, p.servicePath, p.serviceMethod, msg.metadata, msg.payload});
    }
    finished(p, msg.header.Status() == MessageStatus::Error);
  }

  void finished(Pending& p, bool error) {
    p.to->RelayEnded();
    if (p.operation) {
      p.operation->latency->Observe(std::chrono::steady_clock::now() - p.received);
      if (error) p.operation->errors->Inc();
    }
    detail::ServerState* state = p.state;
    p.to.reset();  // before the count: the connection may hold the last reference to the server
    state->Finished();
  }

  void refuse(Pending& p) {
    detail::Reply reply{p.header.ResponseHeader(), p.servicePath, p.serviceMethod, {},
                        options_->refusal ? options_->refusal(p.header.Encoding()) : std::string()};
    reply.header.SetCompression(ResponseCompression(reply.payload.size(), p.header));
    p.to->Respond(std::move(reply));
    if (options_->onFailed) options_->onFailed();
    finished(p, false);
  }

  // The connection ended: every call on it is answered with the refusal
  // (it may have reached the owner, so it is never sent again).
  void lost(const std::shared_ptr<tcp::socket>& socket, const std::string& why) {
    std::vector<Pending> calls;
    {
      std::lock_guard lock(mu_);
      if (socket != socket_ || state_ != State::up) return;
      log::Debug("rpc.relay: connection to %s ended: %s", address_, why);
      state_ = State::down;
      retryAt_ = std::chrono::steady_clock::now();
      boost::system::error_code ignored;
      socket_->close(ignored);
      takeAllLocked(calls);
    }
    for (Pending& p : calls) refuse(p);
  }

  void takeAllLocked(std::vector<Pending>& out) {
    for (Pending& p : slots_) {
      if (p.seq != 0) out.push_back(std::move(p));
    }
    slots_.clear();
    free_.clear();
    inFlight_ = 0;
    writes_.Clear();
  }

  // With mu_ held, writing_ set, on the I/O thread: everything queued in
  // one gathered write. What the socket takes at once (the usual case) is
  // done without a completion to wait for; the rest, or the error, takes the
  // asynchronous write.
  void startWriteLocked() {
    if (state_ != State::up || writes_.Empty()) {
      writing_ = false;
      return;
    }
    size_t n = 0;
    if (writes_.WriteAtOnce(*socket_, n)) {
      writes_.Written();
      writing_ = false;
      return;
    }
    asio::async_write(*socket_, writes_.Rest(n),
                      recycled([self = shared_from_this(), socket = socket_](const boost::system::error_code& ec,
                                                                             size_t) { self->onWritten(socket, ec); }));
  }

  void onWritten(const std::shared_ptr<tcp::socket>& socket, const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      writes_.Written();
      writing_ = false;
      if (!ec && socket == socket_) {
        writing_ = true;
        startWriteLocked();
        return;
      }
      if (socket != socket_ && state_ == State::up && !writes_.Empty()) {  // written on a connection made since
        writing_ = true;
        startWriteLocked();
        return;
      }
    }
    if (ec) lost(socket, ec.message());
  }

  void armSweepLocked() {
    if (sweeping_ || options_->callLimit.count() <= 0) return;
    sweeping_ = true;
    const auto period = std::clamp<std::chrono::milliseconds>(options_->callLimit / 8, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(1000));
    if (OnOwnThread()) return waitSweepLocked(period);
    asio::post(io_, [self = shared_from_this(), period] {
      std::lock_guard lock(self->mu_);
      self->waitSweepLocked(period);
    });
  }

  // With mu_ held, on the I/O thread.
  void waitSweepLocked(std::chrono::milliseconds period) {
    sweep_.expires_after(period);
    sweep_.async_wait(
        recycled([self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onSweep(ec); }));
  }

  // Calls past the limit are answered with the refusal: unresolved, like a
  // forward that timed out, and never sent again.
  void onSweep(const boost::system::error_code& ec) {
    std::vector<Pending> late;
    {
      std::lock_guard lock(mu_);
      sweeping_ = false;
      if (ec || state_ == State::closed) return;
      const auto oldest = std::chrono::steady_clock::now() - options_->callLimit;
      for (size_t slot = 0; slot < slots_.size(); ++slot) {
        Pending& p = slots_[slot];
        if (p.seq == 0 || p.received > oldest) continue;
        late.push_back(std::move(p));
        p.seq = 0;
        free_.push_back(slot);
        --inFlight_;
      }
      if (inFlight_ > 0) armSweepLocked();
    }
    for (Pending& p : late) refuse(p);
  }

  asio::io_context& io_;
  const std::string address_;
  const std::shared_ptr<const RelayOptions> options_;

  std::mutex mu_;
  State state_ = State::idle;                          // guarded by mu_
  std::chrono::steady_clock::time_point retryAt_;      // guarded by mu_
  std::chrono::steady_clock::time_point connectStarted_;  // guarded by mu_
  std::shared_ptr<tcp::socket> socket_;                // guarded by mu_; replaced by each connect
  asio::steady_timer sweep_;                           // guarded by mu_
  bool sweeping_ = false;                              // guarded by mu_
  std::vector<Pending> slots_;                         // guarded by mu_; calls awaiting answers, by slot
  std::vector<uint64_t> free_;                         // guarded by mu_; free slots
  uint64_t count_ = 0;                                 // guarded by mu_
  size_t inFlight_ = 0;                                // guarded by mu_
  detail::WriteQueue writes_;                          // guarded by mu_
  bool writing_ = false;                               // guarded by mu_
  bool flushQueued_ = false;                           // guarded by mu_
  std::optional<FrameDecoder> decoder_;                // the reader's; one per connection made
  RpcMessage msg_;                                     // the reader's
};

std::shared_ptr<RelayHop> RelayHop::New(std::string address, RelayOptions options) {
  return std::shared_ptr<RelayHop>(new RelayHop(std::move(address), std::move(options)));
}

RelayHop::RelayHop(std::string address, RelayOptions options)
    : address_(std::move(address)), options_(std::make_shared<const RelayOptions>(std::move(options))) {
  IoPool& pool = IoPool::Instance();
  for (size_t i = 0; i < pool.size(); ++i) conns_.push_back(std::make_shared<Conn>(pool.At(i), address_, options_));
}

RelayHop::~RelayHop() { Close(); }

RelayHop::Conn& RelayHop::mine() {
  for (const auto& conn : conns_) {
    if (conn->OnOwnThread()) return *conn;
  }
  return *conns_[utils::ThreadOrdinal() % conns_.size()];
}

bool RelayHop::Ready() { return mine().Ready(); }

bool RelayHop::Relay(const RelayCall& call) { return mine().Relay(call); }

void RelayHop::Close() {
  for (const auto& conn : conns_) conn->Close();
}

}  // namespace hp::rpc
