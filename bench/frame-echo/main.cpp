// frame-echo: the ceiling of a machine for the native RPC protocol. It reads
// request frames and answers each with one fixed, pre-encoded SayHello reply
// carrying the request's sequence number, so a load generator pointed at it
// measures the network path and itself, not a service. Bodies are not read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hp-load/frame_scanner.hpp"
#include "rpc/codec.hpp"
#include "rpc/frame.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"

namespace {

using hp::load::FrameScanner;
namespace rpc = hp::rpc;

constexpr char kUsage[] =
    "usage: frame-echo --port P [--host ADDR] [--threads N]\n"
    "  --port     TCP port to listen on\n"
    "  --host     IPv4 address to listen on (default 127.0.0.1)\n"
    "  --threads  event-loop threads, each with a listener of its own (default: one per core)\n";

constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxEvents = 256;

struct Args {
  std::string host = "127.0.0.1";
  int port = -1;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    int* number = arg == "--port" ? &a.port : arg == "--threads" ? &a.threads : nullptr;
    if (arg == "--host") {
      a.host = value;
    } else if (!number ||
               std::from_chars(value.data(), value.data() + value.size(), *number).ptr != value.data() + value.size()) {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || a.port < 0 || a.port > 65535 || a.threads < 1) return std::nullopt;
  return a;
}

// The reply to the SayHello call of "abc": header, names and MessagePack body
// as the service sends them, sequence number to be patched per request.
std::string sayHelloReply() {
  rpc::RpcHeader header;
  header.SetKind(rpc::MessageKind::Response);
  header.SetEncoding(rpc::MsgPack);
  hp::highly_profitable::proto::Response response;
  response.Data = "Hello from highly_profitable:abc";
  std::string payload;
  if (hp::Error err = rpc::Encode(rpc::MsgPack, response, payload)) return {};
  auto frame = rpc::EncodeFrame(rpc::FrameView{header, "highly_profitable", "SayHello", nullptr, payload});
  if (!frame.ok()) return {};
  return std::string(reinterpret_cast<const char*>(frame.value().data()), frame.value().size());
}

int listenOn(const Args& a) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.port));
  if (::inet_pton(AF_INET, a.host.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Connection {
  int fd;
  FrameScanner scanner;
  std::string unsent;  // replies the socket did not take; reading waits until they are gone
};

// One event loop with a listener of its own: the kernel spreads new
// connections over the listeners of the port (SO_REUSEPORT).
class Loop {
 public:
  Loop(int listener, const std::string& reply)
      : listener_(listener),
        reply_(reply),
        replyHeader_(std::span<const uint8_t, rpc::RpcHeader::kSize>(reinterpret_cast<const uint8_t*>(reply.data()),
                                                                     rpc::RpcHeader::kSize)),
        in_(std::make_unique_for_overwrite<uint8_t[]>(kReadSize)),
        // Every frame is at least its 16-byte prefix long, and one more may
        // complete whose prefix came in an earlier read.
        outCapacity_((kReadSize / rpc::kFramePrefixSize + 1) * reply.size()),
        out_(std::make_unique_for_overwrite<char[]>(outCapacity_)) {}

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, EPOLL_CTL_ADD, EPOLLIN, nullptr);
    epoll_event events[kMaxEvents];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, kMaxEvents, -1);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (!c) {
          accept();
        } else if (!c->unsent.empty()) {
          drain(c);
        } else {
          receive(c);
        }
      }
    }
  }

 private:
  void watch(int fd, int op, uint32_t events, Connection* c) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_, op, fd, &ev);
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      watch(fd, EPOLL_CTL_ADD, EPOLLIN, new Connection{fd, {}, {}});
    }
  }

  void close(Connection* c) {
    ::close(c->fd);
    delete c;
  }

  // One read, every reply it completes written with one send.
  void receive(Connection* c) {
    const ssize_t n = ::recv(c->fd, in_.get(), kReadSize, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close(c);
    size_t used = 0;
    const bool ok = c->scanner.Feed({in_.get(), static_cast<size_t>(n)}, [&](const rpc::RpcHeader& request) {
      if (request.IsOneway()) return true;  // the caller expects nothing back
      rpc::RpcHeader header = replyHeader_;
      header.SetSeq(request.Seq());
      std::memcpy(out_.get() + used, reply_.data(), reply_.size());
      std::memcpy(out_.get() + used, header.Bytes().data(), rpc::RpcHeader::kSize);
      used += reply_.size();
      return true;
    });
    if (!ok) return close(c);
    const ssize_t sent = write(c->fd, out_.get(), used);
    if (sent < 0) return close(c);
    if (static_cast<size_t>(sent) < used) {
      // The peer reads slower than it sends: stop reading until it catches up.
      c->unsent.assign(out_.get() + sent, used - static_cast<size_t>(sent));
      watch(c->fd, EPOLL_CTL_MOD, EPOLLOUT, c);
    }
  }

  void drain(Connection* c) {
    const ssize_t sent = write(c->fd, c->unsent.data(), c->unsent.size());
    if (sent < 0) return close(c);
    c->unsent.erase(0, static_cast<size_t>(sent));
    if (c->unsent.empty()) watch(c->fd, EPOLL_CTL_MOD, EPOLLIN, c);
  }

  // As much as the socket takes: the count written, or -1 when the connection failed.
  static ssize_t write(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        return -1;
      }
    }
    return static_cast<ssize_t>(done);
  }

  const int listener_;
  const std::string& reply_;
  const rpc::RpcHeader replyHeader_;
  int epoll_ = -1;
  std::unique_ptr<uint8_t[]> in_;
  const size_t outCapacity_;
  std::unique_ptr<char[]> out_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string reply = sayHelloReply();
  if (reply.empty()) {
    std::fputs("frame-echo: cannot encode the reply\n", stderr);
    return 1;
  }
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < args->threads; ++i) {
    const int listener = listenOn(*args);
    if (listener < 0) {
      fmt::print(stderr, "frame-echo: cannot listen on {}:{}: {}\n", args->host, args->port, std::strerror(errno));
      return 1;
    }
    loops.push_back(std::make_unique<Loop>(listener, reply));
  }
  fmt::print("frame-echo: listening on {}:{} with {} threads\n", args->host, args->port, args->threads);
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loop = *loops[i]] { loop.Run(); });
  loops[0]->Run();  // serves until the process is killed
}
