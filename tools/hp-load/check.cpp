/*
 * Makes a single RPC call and prints what the reply holds; a failure goes to standard error and
 * gives status 1. CheckOnce connects, hands the socket to exchange and closes it whatever the
 * outcome. exchange stamps a known sequence number on a copy of the request and sends it, then
 * readReply feeds received bytes to a frame decoder until one frame is complete. The header is
 * printed before it is judged, so a reply with a wrong sequence number or an error status can
 * still be seen.
 */
#include "hp-load/check.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/settings.hpp"
#include "rpc/codec.hpp"
#include "rpc/frame.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/json.hpp"

namespace hp::load {
namespace {

constexpr uint64_t kCheckSeq = 1;
// Bounds each recv, not the whole reply: after five silent seconds recv fails and readReply
// reports a read error.
constexpr timeval kReplyTimeout{5, 0};

Error sendAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a connection closed by the peer into an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("send: {}", std::strerror(errno)));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Error readReply(int fd, rpc::RpcMessage& reply) {
  rpc::FrameDecoder decoder(rpc::kClientReadSize);
  for (;;) {
    switch (decoder.Next(reply)) {
      case rpc::DecodeStatus::Frame:
        return {};
      case rpc::DecodeStatus::Failed:
        return decoder.error();
      case rpc::DecodeStatus::NeedMore:
        break;
    }
    const std::span<uint8_t> room = decoder.Prepare();
    const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("read: {}", std::strerror(errno)));
    if (n == 0) return Error("read: the server closed the connection before replying");
    decoder.Commit(static_cast<size_t>(n));
  }
}

int exchange(int fd, std::span<const uint8_t> request) {
  // The caller's frame is read-only, so the number goes into a copy. The request must hold at
  // least a whole header.
  std::vector<uint8_t> frame(request.begin(), request.end());
  rpc::RpcHeader header(std::span<const uint8_t, rpc::RpcHeader::kSize>(frame.data(), rpc::RpcHeader::kSize));
  header.SetSeq(kCheckSeq);
  std::copy(header.Bytes().begin(), header.Bytes().end(), frame.begin());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReplyTimeout, sizeof kReplyTimeout);

  rpc::RpcMessage reply;
  Error err = sendAll(fd, frame);
  if (!err) err = readReply(fd, reply);
  if (err) {
    fmt::print(stderr, "hp-load: {}\n", err.message());
    return 1;
  }
  const rpc::RpcHeader& h = reply.header;
  const bool isError = h.Status() != rpc::MessageStatus::Normal;
  fmt::print("reply: seq {} kind {} status {} encoding {} compression {} service {} method {}\n", h.Seq(),
             h.Kind() == rpc::MessageKind::Response ? "response" : "request", isError ? "error" : "normal",
             h.Encoding(), static_cast<int>(h.Compression()), reply.servicePath, reply.serviceMethod);
  for (const auto& [key, value] : reply.metadata) fmt::print("metadata: {} = {}\n", key, value);
  if (h.Seq() != kCheckSeq) {
    fmt::print(stderr, "hp-load: the reply carries sequence number {}, the call {}\n", h.Seq(), kCheckSeq);
    return 1;
  }
  if (isError) {
    const auto text = reply.metadata.find(platform::Settings().RpcErrorKey);
    fmt::print(stderr, "hp-load: error reply: {}\n", text == reply.metadata.end() ? "(no error text)" : text->second);
    return 1;
  }
  highly_profitable::proto::Response response;
  // An empty payload is not an error: the response keeps its default values and is printed that
  // way.
  if (!reply.payload.empty()) err = rpc::Decode(h.Encoding(), reply.payload, response);
  std::string json;
  if (!err) err = utils::WriteJSON(response, json, utils::JSONEscape::None);
  if (err) {
    fmt::print(stderr, "hp-load: reply body of {} bytes does not decode: {}\n", reply.payload.size(), err.message());
    return 1;
  }
  fmt::print("body: {}\n", json);
  return 0;
}

}  // namespace

int CheckOnce(const Endpoint& endpoint, std::span<const uint8_t> request) {
  Result<int> fd = ConnectTcp(endpoint);
  if (!fd.ok()) {
    fmt::print(stderr, "hp-load: {}\n", fd.error().message());
    return 1;
  }
  const int status = exchange(fd.value(), request);
  ::close(fd.value());
  return status;
}

}  // namespace hp::load
