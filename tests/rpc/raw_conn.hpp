#pragma once
// A blocking test client that speaks frames byte by byte, for checking what a
// server puts on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "rpc/frame.hpp"

namespace hp::testing {

class RawConn {
 public:
  explicit RawConn(uint16_t port) : decoder_(rpc::kClientReadSize) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }

  bool connected() const { return connected_; }

  void SendBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(n);
    }
  }
  void Send(const rpc::RpcMessage& msg) {
    auto frame = rpc::EncodeFrame(msg);
    SendBytes({reinterpret_cast<const char*>(frame.value().data()), frame.value().size()});
  }

  // The next frame, or nothing when the connection closed or stayed silent
  // for `wait`.
  std::optional<rpc::RpcMessage> Receive(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    rpc::RpcMessage msg;
    for (;;) {
      if (decoder_.Next(msg) == rpc::DecodeStatus::Frame) return msg;
      if (decoder_.error()) return std::nullopt;
      auto room = decoder_.Prepare();
      ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
      if (n <= 0) return std::nullopt;
      decoder_.Commit(static_cast<size_t>(n));
    }
  }

  // True when the peer closed the connection (end of stream within `wait`).
  bool PeerClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Everything until the peer closes (for HTTP answers).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  rpc::FrameDecoder decoder_;
};

}  // namespace hp::testing
