// Faults at the connection level, against the real service binary: many
// connections at once, malformed and half-open connections, a client that
// never reads its replies, and SIGTERM with calls in flight. Each case starts
// its own processes (the registry agent and the service; for SIGTERM also
// dev-platform as the peers, whose database gateway it slows down so that
// record writes are pending at the signal) and prints its figures with the
// prefix "[fault-figures]".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_records.hpp"
#include "fixtures/temp_dir.hpp"
#include "rpc/codec.hpp"
#include "rpc/frame.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "database/sqlite.hpp"
#include "support/dev_registry.hpp"
#include "support/process.hpp"

namespace hp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace proto = highly_profitable::proto;

constexpr int64_t kMiB = 1 << 20;
// Memory bounds on the service's growth. A sanitizer build adds shadow memory
// and red zones, so its resident size grows several times faster, and it keeps
// up to 256 MiB of freed memory in quarantine (ASan's default), resident too.
// ThreadSanitizer's shadow and its allocator's caches grow the resident size
// about four times as fast as the memory in use (seen: +403 MiB for 2,000
// stalled clients, whose plain bound is 94.5 MiB).
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kBoundMiB = 4 * kMiB;
constexpr int64_t kQuarantine = 256 * kMiB;
#elif defined(__SANITIZE_THREAD__)
constexpr int64_t kBoundMiB = 5 * kMiB;
constexpr int64_t kQuarantine = 0;
#else
constexpr int64_t kBoundMiB = kMiB;
constexpr int64_t kQuarantine = 0;
#endif
constexpr char kGreeting[] = "Hello from highly_profitable:";

template <class... Args>
void figures(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print("[fault-figures] {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / kMiB; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident memory of process `pid` in bytes (VmRSS), 0 when unreadable.
int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// The service inherits the limit, so raise it before starting it.
void raiseOpenFileLimit(rlim_t want) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = std::min(want, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) bytes[at + i] = static_cast<char>(v);
}

template <class Record>
std::string callFrame(std::string_view servicePath, std::string_view method, uint64_t seq, const Record& request) {
  rpc::RpcMessage msg;
  msg.header.SetEncoding(rpc::MsgPack);
  msg.header.SetSeq(seq);
  msg.servicePath = servicePath;
  msg.serviceMethod = method;
  EXPECT_FALSE(rpc::Encode(rpc::MsgPack, request, msg.payload));
  const auto frame = rpc::EncodeFrame(msg);
  return {reinterpret_cast<const char*>(frame.value().data()), frame.value().size()};
}

std::string helloFrame(uint64_t seq, const std::string& name) {
  return callFrame("highly_profitable", "SayHello", seq, proto::Request{.Name = name});
}

// The decoded reply record of a normal response, nothing otherwise.
std::optional<proto::Response> replyOf(const rpc::RpcMessage& msg) {
  proto::Response reply;
  if (msg.header.Kind() != rpc::MessageKind::Response || msg.header.Status() != rpc::MessageStatus::Normal ||
      rpc::Decode(msg.header.Encoding(), msg.payload, reply)) {
    return std::nullopt;
  }
  return reply;
}

bool isHelloReply(const rpc::RpcMessage& msg, uint64_t seq, const std::string& name) {
  const auto reply = replyOf(msg);
  return reply && msg.header.Seq() == seq && reply->Data == kGreeting + name;
}

// A raw client connection: sends bounded by stalls, frames read through the
// decoder with a deadline.
class Conn {
 public:
  enum class Read { Frame, Closed, Corrupt, Timeout };

  // `receiveBuffer` > 0 shrinks the receive buffer before connecting, so the
  // window the client advertises stays small.
  explicit Conn(uint16_t port, int receiveBuffer = 0) : decoder_(rpc::kClientReadSize) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // Sends what it can of `bytes` and returns the count sent: stops when the
  // connection fails or no byte could go out for `stall`.
  size_t SendSome(std::string_view bytes, std::chrono::milliseconds stall = 5s) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  bool Send(std::string_view bytes) { return SendSome(bytes) == bytes.size(); }

  // The next frame by `deadline`; Closed on end of stream or a reset.
  Read Next(rpc::RpcMessage& msg, Clock::time_point deadline) {
    for (;;) {
      if (decoder_.Next(msg) == rpc::DecodeStatus::Frame) return Read::Frame;
      if (decoder_.error()) return Read::Corrupt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 0) return Read::Timeout;
      const auto room = decoder_.Prepare();
      const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
      if (n == 0) return Read::Closed;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Read::Closed;
      }
      decoder_.Commit(static_cast<size_t>(n));
    }
  }

  // With `reset` the service sees a reset instead of an orderly close.
  void Close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  rpc::FrameDecoder decoder_;
};

// One SayHello on `conn`: its latency, or nothing when it went unanswered.
std::optional<Clock::duration> sayHello(Conn& conn, uint64_t seq, const std::string& name,
                                        Clock::duration wait = 5s) {
  const auto start = Clock::now();
  if (!conn.Send(helloFrame(seq, name))) return std::nullopt;
  rpc::RpcMessage reply;
  if (conn.Next(reply, start + wait) != Conn::Read::Frame || !isHelloReply(reply, seq, name)) return std::nullopt;
  return Clock::now() - start;
}

// Calls SayHello on a connection of its own every 10 ms until stopped: the
// well-behaved caller whose service must not suffer.
class Prober {
 public:
  struct Summary {
    size_t calls = 0;
    size_t answered = 0;
    Clock::duration p50{}, p99{}, max{};
  };

  explicit Prober(uint16_t port) : conn_(port), thread_([this] { run(); }) {}
  ~Prober() { Stop(); }

  Summary Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Summary s{.calls = calls_, .answered = latencies_.size()};
    std::sort(latencies_.begin(), latencies_.end());
    if (!latencies_.empty()) {
      s.p50 = latencies_[latencies_.size() / 2];
      s.p99 = latencies_[latencies_.size() * 99 / 100];
      s.max = latencies_.back();
    }
    return s;
  }

 private:
  void run() {
    for (uint64_t seq = 1; !stop_; ++seq) {
      ++calls_;
      const auto latency = sayHello(conn_, seq, "probe");
      if (!latency) return;  // the connection is no longer usable; the summary shows it
      latencies_.push_back(*latency);
      std::this_thread::sleep_for(10ms);
    }
  }

  Conn conn_;
  std::atomic<bool> stop_{false};
  size_t calls_ = 0;                       // prober thread until joined
  std::vector<Clock::duration> latencies_;  // prober thread until joined
  std::thread thread_;
};

void printProbe(std::string_view label, const Prober::Summary& s) {
  figures("{}: {} of {} calls answered, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms", label, s.answered, s.calls,
          ms(s.p50), ms(s.p99), ms(s.max));
}

// The service in a fresh working directory with its registry agent, and
// dev-platform as the six peers when asked for. Without peers the activity
// comes from the configuration file and only SayHello is meaningful.
class Platform {
 public:
  // `settings` are added to the service's configuration file.
  bool Start(bool withPeers, const std::string& settings = "") {
    const std::string sandbox = SourcePath("tools/dev-platform/sandbox");
    dir_.Write("serviceconf/highly_profitable.json",
               R"({"LogLevel":"release","FileLevel":"release","LogPath":"log/highly_profitable")" + settings + "}");
    std::ifstream activity(sandbox + "/serviceconf/activity_highly_profitable.json");
    std::stringstream text;
    text << activity.rdbuf();
    dir_.Write("serviceconf/activity_highly_profitable.json", text.str());

    registry_ = std::make_unique<DevRegistry>();
    if (withPeers) {
      peers_ = std::make_unique<ChildProcess>(
          BuildPath("dev-platform"),
          std::vector<std::string>{"--sandbox", sandbox, "--db", DatabasePath(), "--addr", "127.0.0.1:8600",
                                   "--registry", registry_->Address()},
          ProcessOptions{.stdout_path = dir_ / "dev-platform.log"});
      if (!WaitForPort("127.0.0.1", 8600, 20s)) return false;
    }
    service_ = std::make_unique<ChildProcess>(
        BuildPath("highly_profitable"), std::vector<std::string>{},
        ProcessOptions{.working_dir = dir_.path(), .stdout_path = dir_ / "service.log"});
    // The only listener from 6000 to 6999 in this network namespace is the
    // service's RPC port; it is ready once SayHello is answered there.
    return Eventually(
        [&] {
          port_ = findPort();
          if (port_ == 0) return !service_->running();
          Conn conn(port_);
          return sayHello(conn, 1, "ready", 2s).has_value();
        },
        60s) &&
           port_ != 0 && service_->running();
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return service_->pid(); }
  ChildProcess& service() { return *service_; }
  std::string DatabasePath() const { return dir_ / "dev-platform.sqlite"; }

  std::string Logs() const {
    const bool ended = service_ && !service_->running();
    return "--- service" + (ended ? " (ended, status " + std::to_string(service_->Wait(0ms).value_or(-1)) + ")" : "") +
           ":\n" + tail(dir_.Read("service.log")) + "--- dev-platform:\n" + tail(dir_.Read("dev-platform.log"));
  }

 private:
  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  static uint16_t findPort() {
    for (uint16_t port = 6000; port < 7000; ++port) {
      if (Conn(port).connected()) return port;
    }
    return 0;
  }

  TempDir dir_;
  std::unique_ptr<DevRegistry> registry_;
  std::unique_ptr<ChildProcess> peers_;
  std::unique_ptr<ChildProcess> service_;
  uint16_t port_ = 0;
};

// ---- Case 1: many connections at once.

TEST(ConnectionFaults, TwoThousandConnectionsAreAllAnsweredWithBoundedMemory) {
  constexpr size_t kConnections = 2000;
  constexpr size_t kLaterCalls = 20;
  raiseOpenFileLimit(2 * kConnections + 256);
  Platform platform;
  ASSERT_TRUE(platform.Start(false)) << platform.Logs();
  const int64_t before = residentBytes(platform.pid());

  std::vector<std::unique_ptr<Conn>> conns;
  for (size_t i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Conn>(platform.port()));
    ASSERT_TRUE(conns.back()->connected()) << "connection " << i << ": " << std::strerror(errno);
  }
  auto name = [](size_t i) { return "conn" + std::to_string(i); };
  for (size_t i = 0; i < kConnections; ++i) ASSERT_TRUE(conns[i]->Send(helloFrame(i, name(i)))) << i;
  size_t answered = 0;
  const auto deadline = Clock::now() + 30s;
  for (size_t i = 0; i < kConnections; ++i) {
    rpc::RpcMessage reply;
    if (conns[i]->Next(reply, deadline) == Conn::Read::Frame && isHelloReply(reply, i, name(i))) ++answered;
  }
  const int64_t open = residentBytes(platform.pid());

  conns.clear();
  size_t laterAnswered = 0;
  for (size_t i = 0; i < kLaterCalls; ++i) {
    Conn conn(platform.port());
    laterAnswered += sayHello(conn, i, "later").has_value();
  }
  const int64_t after = residentBytes(platform.pid());

  figures("case 1: {} connections open at once, {} answered; after closing them {} of {} new calls answered",
          kConnections, answered, laterAnswered, kLaterCalls);
  figures("case 1: service RSS before {:.1f} MiB, with {} open {:.1f} MiB (+{:.1f}), after closing {:.1f} MiB",
          mib(before), kConnections, mib(open), mib(open - before), mib(after));
  EXPECT_EQ(answered, kConnections);
  EXPECT_LT(open - before, 200 * kBoundMiB);
  EXPECT_EQ(laterAnswered, kLaterCalls);
  EXPECT_TRUE(platform.service().running()) << platform.Logs();
}

// ---- Case 2: malformed frames and half-open connections.

// One kind of malformed connection: the bytes it sends before it goes away.
struct Malformed {
  const char* kind;
  std::function<std::string(std::mt19937_64&)> bytes;
  // It starts with a well-formed call, which is answered before the service
  // closes the connection on what follows.
  bool answeredFirst = false;
};

std::string hugePrefix() {
  std::string prefix = helloFrame(1, "x").substr(0, rpc::kFramePrefixSize);
  put32(prefix, rpc::RpcHeader::kSize, 0xFFFFFFF0);
  return prefix;
}

const Malformed kMalformed[] = {
    {"random bytes", [](std::mt19937_64& rng) { return randomBytes(rng, 1 + rng() % 2048); }},
    {"wrong magic",
     [](std::mt19937_64&) {
       std::string f = helloFrame(1, "x");
       f[0] = 0x09;
       return f;
     }},
    {"huge length then close", [](std::mt19937_64&) { return hugePrefix(); }},
    {"huge length, 64 KiB of body, then close",
     [](std::mt19937_64& rng) { return hugePrefix() + randomBytes(rng, 64 * 1024); }},
    {"truncated frame",
     [](std::mt19937_64& rng) {
       const std::string f = helloFrame(1, "truncated");
       return f.substr(0, 1 + rng() % (f.size() - 1));
     }},
    {"service path length past the body",
     [](std::mt19937_64&) {
       std::string f = helloFrame(1, "x");
       put32(f, rpc::kFramePrefixSize, 0x7FFFFFFF);
       return f;
     }},
    {"garbage after a valid frame",
     [](std::mt19937_64& rng) {
       std::string garbage = randomBytes(rng, 1 + rng() % 512);
       garbage[0] = static_cast<char>(0x09 + rng() % 0xF0);  // never the magic number
       return helloFrame(1, "x") + garbage;
     },
     true},
    {"HTTP request declaring a huge body, then close",
     [](std::mt19937_64& rng) {
       return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" + randomBytes(rng, 4096);
     }},
};

struct StormCount {
  size_t connections = 0;
  size_t refused = 0;             // could not connect
  size_t answeredThenClosed = 0;  // for kinds that start with a valid call
};

// Half-open connections: what each sends before it goes silent for good.
struct HalfOpen {
  const char* kind;
  std::string bytes;
};

TEST(ConnectionFaults, MalformedAndHalfOpenConnectionsLeaveCallsAnsweredAndMemoryBounded) {
  const HalfOpen halfOpenKinds[] = {
      {"nothing", ""},
      {"half a header", helloFrame(1, "x").substr(0, rpc::RpcHeader::kSize / 2)},
      {"a prefix declaring a huge length", hugePrefix()},
  };
  constexpr size_t kHalfOpenPerKind = 400;
  const size_t halfOpenCount = kHalfOpenPerKind * std::size(halfOpenKinds);
  constexpr size_t kStormThreads = 4;
  constexpr size_t kPerThread = 800;
  raiseOpenFileLimit(2 * halfOpenCount + 256);
  Platform platform;
  ASSERT_TRUE(platform.Start(false)) << platform.Logs();
  const int64_t before = residentBytes(platform.pid());

  Prober during(platform.port());
  std::vector<std::unique_ptr<Conn>> halfOpen;
  for (const HalfOpen& kind : halfOpenKinds) {
    for (size_t i = 0; i < kHalfOpenPerKind; ++i) {
      halfOpen.push_back(std::make_unique<Conn>(platform.port()));
      ASSERT_TRUE(halfOpen.back()->connected()) << kind.kind << " " << i;
      ASSERT_TRUE(halfOpen.back()->Send(kind.bytes)) << kind.kind << " " << i;
    }
  }

  std::vector<std::vector<StormCount>> counts(kStormThreads, std::vector<StormCount>(std::size(kMalformed)));
  std::vector<std::thread> storm;
  const auto stormStart = Clock::now();
  for (size_t t = 0; t < kStormThreads; ++t) {
    storm.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      for (size_t i = 0; i < kPerThread; ++i) {
        const size_t k = (i + t) % std::size(kMalformed);
        StormCount& count = counts[t][k];
        ++count.connections;
        Conn conn(platform.port());
        if (!conn.connected()) {
          ++count.refused;
          continue;
        }
        conn.SendSome(kMalformed[k].bytes(rng), 2s);
        if (kMalformed[k].answeredFirst) {
          rpc::RpcMessage reply;
          const auto deadline = Clock::now() + 5s;
          if (conn.Next(reply, deadline) == Conn::Read::Frame && isHelloReply(reply, 1, "x") &&
              conn.Next(reply, deadline) == Conn::Read::Closed) {
            ++count.answeredThenClosed;
          }
        }
        conn.Close(i % 2 == 1);
      }
    });
  }
  for (std::thread& t : storm) t.join();
  const auto stormTime = Clock::now() - stormStart;
  const int64_t afterStorm = residentBytes(platform.pid());
  const Prober::Summary probed = during.Stop();

  halfOpen.clear();
  Prober afterwards(platform.port());
  std::this_thread::sleep_for(500ms);
  const Prober::Summary probedAfter = afterwards.Stop();
  const int64_t afterClose = residentBytes(platform.pid());

  size_t total = 0;
  for (size_t k = 0; k < std::size(kMalformed); ++k) {
    StormCount sum;
    for (const auto& perThread : counts) {
      sum.connections += perThread[k].connections;
      sum.refused += perThread[k].refused;
      sum.answeredThenClosed += perThread[k].answeredThenClosed;
    }
    total += sum.connections;
    figures("case 2: {:<46} {} connections, {} refused{}", kMalformed[k].kind, sum.connections, sum.refused,
            kMalformed[k].answeredFirst ? fmt::format(", {} answered then closed", sum.answeredThenClosed) : "");
    EXPECT_EQ(sum.refused, 0u) << kMalformed[k].kind;
    if (kMalformed[k].answeredFirst) {
      EXPECT_EQ(sum.answeredThenClosed, sum.connections) << kMalformed[k].kind;
    }
  }
  figures("case 2: {} malformed connections from {} threads in {:.0f} ms; {} half-open held throughout ({} each "
          "sending nothing, half a header, a prefix declaring a huge length)",
          total, kStormThreads, ms(stormTime), halfOpenCount, kHalfOpenPerKind);
  printProbe("case 2: SayHello during the storm", probed);
  printProbe("case 2: SayHello after the storm", probedAfter);
  figures("case 2: service RSS before {:.1f} MiB, after the storm with half-open held {:.1f} MiB (+{:.1f}, {:.1f} KiB "
          "per half-open), after closing them {:.1f} MiB",
          mib(before), mib(afterStorm), mib(afterStorm - before),
          static_cast<double>(afterStorm - before) / 1024 / halfOpenCount, mib(afterClose));

  EXPECT_TRUE(platform.service().running()) << platform.Logs();
  EXPECT_GT(probed.calls, 10u);
  EXPECT_EQ(probed.answered, probed.calls);
  EXPECT_LT(probed.max, 2s);
  EXPECT_GT(probedAfter.calls, 10u);
  EXPECT_EQ(probedAfter.answered, probedAfter.calls);
  EXPECT_LT(afterStorm - before, 100 * kBoundMiB);
  EXPECT_LT(afterClose - before, 100 * kBoundMiB);
}

// ---- Case 3: a client that never reads its replies.

TEST(ConnectionFaults, AClientThatNeverReadsIsThrottledWhileOthersAreServed) {
  constexpr size_t kCalls = 8000;
  const std::string name(4096, 'n');
  Platform platform;
  ASSERT_TRUE(platform.Start(false)) << platform.Logs();
  const int64_t before = residentBytes(platform.pid());

  std::string stream;
  for (size_t seq = 0; seq < kCalls; ++seq) stream += helloFrame(seq, name);
  const size_t frameSize = stream.size() / kCalls;  // every frame has the same size

  Conn silent(platform.port(), 4096);
  ASSERT_TRUE(silent.connected());
  Prober during(platform.port());
  // Pipelined until the service stops taking more.
  const size_t sent = silent.SendSome(stream, 1500ms);
  const int64_t stalled = residentBytes(platform.pid());
  const Prober::Summary probed = during.Stop();

  // Once the client reads, the service goes on reading: every call is answered.
  size_t answered = 0;
  std::thread reader([&] {
    std::vector<bool> seen(kCalls);
    const auto deadline = Clock::now() + 30s;
    rpc::RpcMessage reply;
    while (answered < kCalls && silent.Next(reply, deadline) == Conn::Read::Frame) {
      const uint64_t seq = reply.header.Seq();
      if (seq >= kCalls || seen[seq] || !isHelloReply(reply, seq, name)) break;
      seen[seq] = true;
      ++answered;
    }
  });
  const size_t rest = silent.SendSome(std::string_view(stream).substr(sent), 10s);
  reader.join();
  const int64_t after = residentBytes(platform.pid());

  figures("case 3: {} calls of {} bytes pipelined without reading; {} taken ({:.1f} MiB) before the service "
          "stopped reading",
          kCalls, frameSize, sent / frameSize, mib(static_cast<int64_t>(sent)));
  printProbe("case 3: SayHello on another connection meanwhile", probed);
  figures("case 3: after the client read again, {} of {} calls answered", answered, kCalls);
  figures("case 3: service RSS before {:.1f} MiB, while stalled {:.1f} MiB (+{:.1f}), after draining {:.1f} MiB",
          mib(before), mib(stalled), mib(stalled - before), mib(after));

  EXPECT_LT(sent, stream.size()) << "the service read on although its replies were not taken";
  EXPECT_LT(stalled - before, 64 * kBoundMiB);
  EXPECT_GT(probed.calls, 10u);
  EXPECT_EQ(probed.answered, probed.calls);
  EXPECT_LT(probed.max, 2s);
  EXPECT_EQ(sent + rest, stream.size());
  EXPECT_EQ(answered, kCalls);
  EXPECT_TRUE(platform.service().running()) << platform.Logs();
}

// ---- Case 3b: many clients that never read, against the process-wide budget.

// Caps the kernel's socket buffers in the test's network namespace, so that
// the replies clients leave unread pile up in the service within seconds, as
// they do anywhere once the kernel's share is spent.
bool capSocketBuffers() {
  const std::pair<const char*, const char*> caps[] = {{"/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536"},
                                                      {"/proc/sys/net/ipv4/tcp_rmem", "4096 65536 65536"}};
  for (const auto& [path, value] : caps) {
    std::ofstream(path) << value;
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    std::replace(text.begin(), text.end(), '\t', ' ');
    if (text != value) return false;
  }
  return true;
}

TEST(ConnectionFaults, ManyClientsThatNeverReadStayWithinTheReplyBudget) {
  constexpr size_t kClients = 2000;
  constexpr size_t kCallsEach = 64;
  constexpr int64_t kBudget = 32 * kMiB;
  constexpr int64_t kOverheadPerClient = 32 * 1024;  // its state, its read buffer, replies of one read past the budget
  // Many replies are written and freed before the clients stall; quarantine keeps them resident.
  constexpr int64_t kBound = (kBudget + kClients * kOverheadPerClient) * (kBoundMiB / kMiB) + kQuarantine;
  const std::string name(4096, 'n');
  raiseOpenFileLimit(2 * kClients + 256);
  ASSERT_TRUE(capSocketBuffers());
  Platform platform;
  ASSERT_TRUE(platform.Start(false, fmt::format(R"(,"ReplyBudgetBytes":{})", kBudget))) << platform.Logs();
  const int64_t before = residentBytes(platform.pid());

  std::string calls;
  for (size_t seq = 0; seq < kCallsEach; ++seq) calls += helloFrame(seq, name);
  Prober during(platform.port());
  std::vector<std::unique_ptr<Conn>> silent;
  for (size_t i = 0; i < kClients; ++i) {
    silent.push_back(std::make_unique<Conn>(platform.port(), 4096));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Every client sends what the service takes, pass after pass, until it
  // takes nothing more; then its memory is read.
  const auto start = Clock::now();
  std::vector<size_t> sent(kClients);
  for (int idle = 0; idle < 5;) {
    size_t taken = 0;
    for (size_t i = 0; i < kClients; ++i) {
      const size_t n = silent[i]->SendSome(std::string_view(calls).substr(sent[i]), 0ms);
      sent[i] += n;
      taken += n;
    }
    if (taken > 0) {
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(100ms);
    }
  }
  const auto took = Clock::now() - start;
  const int64_t stalled = residentBytes(platform.pid());
  const Prober::Summary probed = during.Stop();
  size_t total = 0;
  for (size_t n : sent) total += n;

  figures("case 3b: {} clients each sending up to {} calls of {} bytes without reading, reply budget {:.0f} MiB: "
          "{:.0f} MiB of calls taken in {:.0f} ms",
          kClients, kCallsEach, calls.size() / kCallsEach, mib(kBudget), mib(static_cast<int64_t>(total)), ms(took));
  printProbe("case 3b: SayHello on another connection meanwhile", probed);
  figures("case 3b: service RSS before {:.1f} MiB, with the clients stalled {:.1f} MiB (+{:.1f}; bound {:.1f})",
          mib(before), mib(stalled), mib(stalled - before), mib(kBound));
  EXPECT_LT(stalled - before, kBound);
  EXPECT_GT(probed.calls, 10u);
  EXPECT_EQ(probed.answered, probed.calls);
  EXPECT_LT(probed.max, 2s);
  EXPECT_TRUE(platform.service().running()) << platform.Logs();
}

// ---- Case 4: SIGTERM under load.

// A connection pipelining SayHello calls as fast as the service takes them,
// with a reader that files each answer under its sequence number.
class LoadConn {
 public:
  static constexpr size_t kMaxCalls = 4000000;
  static constexpr size_t kBatch = 64;

  explicit LoadConn(uint16_t port) : conn_(port), answered_(kMaxCalls) {
    writer_ = std::thread([this] { write(); });
    reader_ = std::thread([this] { read(); });
  }
  ~LoadConn() { Join(); }

  // The reader stops waiting for answers `wait` from now; a connection still
  // open then is counted as such.
  void GiveUpAfter(Clock::duration wait) { giveUp_ = Clock::now() + wait; }

  void Join() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

  size_t answers() const { return answers_; }
  // When the reader saw the connection end; after Join().
  Clock::time_point endedAt() const { return endedAt_; }

  struct Outcome {
    size_t written = 0;
    size_t answered = 0;
    size_t unansweredClosed = 0;
    size_t unansweredOpen = 0;
    size_t bogus = 0;  // replies to calls never written, twice or wrong
  };
  // After Join().
  Outcome outcome() const {
    Outcome o{.written = written_, .bogus = bogus_};
    for (size_t seq = 0; seq < written_; ++seq) o.answered += answered_[seq];
    const size_t unanswered = o.written - o.answered;
    (end_ == Conn::Read::Timeout ? o.unansweredOpen : o.unansweredClosed) = unanswered;
    if (end_ == Conn::Read::Corrupt) ++o.bogus;
    return o;
  }

 private:
  void write() {
    std::string batch;
    for (uint64_t seq = 0; seq + kBatch <= kMaxCalls; seq += kBatch) {
      batch.clear();
      for (uint64_t s = seq; s < seq + kBatch; ++s) batch += helloFrame(s, "load");
      const size_t sent = conn_.SendSome(batch);
      written_ += sent / (batch.size() / kBatch);
      if (sent < batch.size()) return;
    }
  }

  void read() {
    rpc::RpcMessage reply;
    for (;;) {
      const Conn::Read r = conn_.Next(reply, Clock::now() + 100ms);
      if (r == Conn::Read::Timeout) {
        if (Clock::now() < giveUp_.load()) continue;
        end_ = r;
        return;
      }
      if (r != Conn::Read::Frame) {
        end_ = r;
        endedAt_ = Clock::now();
        return;
      }
      const uint64_t seq = reply.header.Seq();
      if (seq >= kMaxCalls || answered_[seq] || !isHelloReply(reply, seq, "load")) {
        ++bogus_;
        continue;
      }
      answered_[seq] = true;
      ++answers_;
    }
  }

  Conn conn_;
  std::atomic<size_t> written_{0};  // whole frames handed to the socket
  std::vector<bool> answered_;      // reader until joined
  std::atomic<size_t> answers_{0};
  std::atomic<Clock::time_point> giveUp_{Clock::time_point::max()};
  size_t bogus_ = 0;                      // reader until joined
  Conn::Read end_ = Conn::Read::Timeout;  // reader until joined
  Clock::time_point endedAt_{};           // reader until joined
  std::thread writer_, reader_;
};

// Calls `method` for each of `users` on `conn` at once; the replies for
// which `ok` holds.
size_t callUsers(Conn& conn, std::string_view method, const std::vector<int64_t>& users,
                 const std::function<bool(const proto::Response&)>& ok) {
  for (int64_t user : users) {
    if (!conn.Send(callFrame("highly_profitable", method, user, proto::Request{.Name = {}, .UserId = user}))) return 0;
  }
  size_t good = 0;
  const auto deadline = Clock::now() + 20s;
  for (size_t i = 0; i < users.size(); ++i) {
    rpc::RpcMessage reply;
    if (conn.Next(reply, deadline) != Conn::Read::Frame) break;
    const auto r = replyOf(reply);
    good += r && ok(*r);
  }
  return good;
}

TEST(ConnectionFaults, SigtermUnderLoadAnswersOrClosesEveryCallAndKeepsRecordWrites) {
  constexpr size_t kLoadConns = 4;
  const std::vector<int64_t> users{5001, 5002, 5003, 5004, 5005};
  constexpr auto kWriteDelay = 1000ms;  // every stage-record write takes this long once the signal nears
  constexpr auto kDrainBound = 35s;     // the service drains calls and background work for at most 30 s
  Platform platform;
  ASSERT_TRUE(platform.Start(true)) << platform.Logs();

  std::vector<std::unique_ptr<LoadConn>> load;
  for (size_t i = 0; i < kLoadConns; ++i) load.push_back(std::make_unique<LoadConn>(platform.port()));
  ASSERT_TRUE(Eventually(
      [&] { return std::all_of(load.begin(), load.end(), [](const auto& l) { return l->answers() >= 2000; }); }, 20s))
      << platform.Logs();

  // Users loaded first, so that their activations read nothing from the
  // database; then the database gateway is slowed down, so that every
  // activation's record write is still pending when the signal comes.
  Conn control(platform.port());
  ASSERT_EQ(callUsers(control, "GetHighlyProfitableActivity", users,
                      [](const proto::Response& r) { return r.List.Schedule == 1; }),
            users.size())
      << platform.Logs();
  Conn devcontrol(8600);
  ASSERT_TRUE(devcontrol.Send(callFrame(
      "devcontrol", "SetFault", 1,
      devplatform::Request_SetFault{.Peer = "dbengine", .Fault = "delay", .Millis = kWriteDelay.count()})));
  rpc::RpcMessage faultSet;
  ASSERT_EQ(devcontrol.Next(faultSet, Clock::now() + 5s), Conn::Read::Frame);
  ASSERT_EQ(faultSet.header.Status(), rpc::MessageStatus::Normal);
  ASSERT_EQ(callUsers(control, "ActivationHighlyProfitableNotification", users,
                      [](const proto::Response& r) { return r.Success; }),
            users.size())
      << platform.Logs();

  // A call running when the signal comes: a new user, whose stored progress
  // takes the slowed-down database gateway's time to read.
  constexpr int64_t kRunningUser = 5100;
  ASSERT_TRUE(control.Send(callFrame("highly_profitable", "GetHighlyProfitableActivity", kRunningUser,
                                     proto::Request{.Name = {}, .UserId = kRunningUser})));
  std::this_thread::sleep_for(200ms);

  const auto signalled = Clock::now();
  ASSERT_TRUE(platform.service().Signal(SIGTERM));
  rpc::RpcMessage running;
  const bool runningAnswered = control.Next(running, signalled + kDrainBound) == Conn::Read::Frame &&
                               running.header.Seq() == static_cast<uint64_t>(kRunningUser) &&
                               replyOf(running).has_value();
  const auto runningAnswerTime = Clock::now() - signalled;
  const std::optional<int> status = platform.service().Wait(kDrainBound);
  const auto exitTime = Clock::now() - signalled;
  for (const auto& l : load) l->GiveUpAfter(2s);  // past the drain bound: what is still open stays open
  for (const auto& l : load) l->Join();

  LoadConn::Outcome total;
  Clock::duration lastClose{};
  for (size_t i = 0; i < kLoadConns; ++i) {
    lastClose = std::max(lastClose, load[i]->endedAt() - signalled);
    const LoadConn::Outcome o = load[i]->outcome();
    figures("case 4: connection {}: {} calls written, {} answered, {} unanswered with the connection closed, {} "
            "unanswered with it still open, {} bogus replies",
            i, o.written, o.answered, o.unansweredClosed, o.unansweredOpen, o.bogus);
    total.written += o.written;
    total.answered += o.answered;
    total.unansweredClosed += o.unansweredClosed;
    total.unansweredOpen += o.unansweredOpen;
    total.bogus += o.bogus;
  }
  figures("case 4: {} connections: {} calls written, {} answered, {} unanswered-closed, {} unanswered-open; all "
          "closed {:.0f} ms after SIGTERM, exit status {} {:.0f} ms after it",
          kLoadConns, total.written, total.answered, total.unansweredClosed, total.unansweredOpen, ms(lastClose),
          status ? std::to_string(*status) : "none", ms(exitTime));
  figures("case 4: a call running at SIGTERM (waiting {} ms on the database) {} {:.0f} ms after SIGTERM",
          kWriteDelay.count(), runningAnswered ? "answered" : "NOT answered", ms(runningAnswerTime));
  EXPECT_EQ(status, 0) << platform.Logs();
  EXPECT_TRUE(runningAnswered) << "a running call's answer was dropped by the shutdown";
  EXPECT_EQ(total.unansweredOpen, 0u);
  EXPECT_EQ(total.bogus, 0u);
  EXPECT_GT(total.answered, kLoadConns * 2000);

  // Every activation's record reached the database before the process ended.
  auto db = database::Database::Open(platform.DatabasePath());
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto rows = db.value()->Query("SELECT UserID, Schedule, Status FROM stage_record WHERE UserID >= ?1 AND UserID <= ?2 "
                                "ORDER BY UserID",
                                {users.front(), users.back()});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::vector<database::SqlValue>> expected;
  for (int64_t user : users) expected.push_back({user, int64_t{1}, proto::ClaimStatus_Active});
  const auto& found = rows.value().values;
  figures("case 4: {} users activated right before SIGTERM with record writes taking {} ms: {} of them stored as "
          "activated",
          users.size(), kWriteDelay.count(),
          std::count_if(expected.begin(), expected.end(),
                        [&](const auto& row) { return std::find(found.begin(), found.end(), row) != found.end(); }));
  EXPECT_GE(exitTime, kWriteDelay - 200ms) << "the process ended before its pending writes could have finished";
  EXPECT_LT(lastClose, exitTime) << "connections are closed when serving stops, not only when the process ends";
  EXPECT_EQ(found, expected) << platform.Logs();
}

}  // namespace
}  // namespace hp::testing
