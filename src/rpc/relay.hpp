#pragma once
// Relaying calls to another instance frame by frame. A call that another
// instance must serve is not decoded, run and re-encoded here: its request
// frame goes on to that instance with a mark added to its metadata and a
// sequence number of the hop's own, and the answer's frame comes back to the
// caller with the caller's sequence number restored. Payload bytes are never
// touched, and a relayed call costs no heap allocation.
//
// A hop keeps one connection to its instance per I/O thread; a call goes on
// the connection of the thread that read it, so its answer comes back on
// that thread too. Requests are gathered per write, as are the answers to a
// caller's connection. A hop takes a call only while its connection is up
// (Relay() is false otherwise, and the call takes the slower path that can
// tell a refused connection, and retry, from a lost call); the connection is
// made again on the next call after it ended. A call whose connection ends,
// or that is not answered within the call limit, is answered with the
// refusal, never sent twice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/buffer_pool.hpp"
#include "rpc/header.hpp"
#include "rpc/message.hpp"
#include "utils/error.hpp"

namespace hp::rpc {

namespace detail {
class Responder;
struct ServerState;
}  // namespace detail

// The "UserId" of a request body, read without decoding the rest; nothing
// when the body is not one whose user id is certain without decoding it
// (then the call is decoded where it arrived, and answered from there). Read
// from MessagePack and JSON bodies; where it gives a value, decoding the body
// would give the same one.
std::optional<int64_t> PeekUserId(uint8_t encoding, std::string_view payload);

// The request frame relayed on: `header` (its sequence number replaced by
// `seq`), path, method, the caller's metadata plus `markKey` = `markValue`,
// and the payload as it came. Fails for a frame past the length fields, and
// for a header that asks for compression (such calls are not relayed).
Result<PooledBuffer> RelayedRequestFrame(const RpcHeader& header, uint64_t seq, std::string_view servicePath,
                                         std::string_view serviceMethod, const Metadata& metadata,
                                         std::string_view markKey, std::string_view markValue,
                                         std::string_view payload);

// A copy of the reply frame `frame` with sequence number `seq`: the bytes a
// caller gets from a relay.
PooledBuffer RelayedReplyFrame(std::span<const uint8_t> frame, uint64_t seq);

struct RelayOptions {
  // How long a relayed call waits for its answer before it is refused (0:
  // for ever).
  std::chrono::milliseconds callLimit{30000};
  // The metadata entry added to every relayed request.
  std::string markKey;
  std::string markValue;
  // The answer of a call that cannot be relayed to its end, in its encoding.
  std::function<std::string(uint8_t encoding)> refusal;
  // Told of each call so answered (any thread).
  std::function<void()> onFailed;
  // Told of each call taken to be relayed (any thread).
  std::function<void()> onRelayed;
};

// One relayed call, as the server hands it over.
struct RelayCall {
  std::shared_ptr<detail::Responder> to;
  detail::ServerState* state;  // kept alive by `to`
  const void* operation;       // the Service::Operation (its metrics), stable while serving
  RpcHeader header;            // the caller's
  std::string_view servicePath;  // stable: the registered names
  std::string_view serviceMethod;
  const Metadata* metadata;
  std::string_view payload;
  std::chrono::steady_clock::time_point received;
};

class RelayHop {
 public:
  // To the instance at `address` ("host:port").
  static std::shared_ptr<RelayHop> New(std::string address, RelayOptions options);
  ~RelayHop();

  // Whether this thread's connection is up; when it is not, a connection is
  // begun (at most once a second after one failed) and false returned.
  bool Ready();
  // Sends `call` on and answers it once its answer comes; false (and nothing
  // done but a connection begun, as by Ready) when the connection is not up.
  bool Relay(const RelayCall& call);
  // Ends every connection; calls in flight are answered with the refusal.
  void Close();

  const std::string& address() const { return address_; }

 private:
  class Conn;
  RelayHop(std::string address, RelayOptions options);
  Conn& mine();

  const std::string address_;
  const std::shared_ptr<const RelayOptions> options_;
  std::vector<std::shared_ptr<Conn>> conns_;  // fixed at creation, one per I/O thread
};

}  // namespace hp::rpc
