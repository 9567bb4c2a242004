#pragma once
// Call handles: one per peer service, calling the peer's servers as a
// discovery lists them, one shared connection per server.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/codec.hpp"
#include "rpc/message.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::rpc {

// One server of a peer service: its key ("tcp@10.1.2.3:6437", or a bare
// "host:port") and its metadata text (a URL query such as "state=inactive").
struct ServerEntry {
  std::string key;
  std::string metadata;
  bool operator==(const ServerEntry&) const = default;
};

// Where a call handle finds its servers.
class Discovery {
 public:
  virtual ~Discovery() = default;
  virtual std::vector<ServerEntry> GetServices() = 0;
  // Calls `onChange` with every later complete list for as long as the
  // returned subscription is kept; nullptr when the list never changes.
  virtual std::shared_ptr<void> Subscribe(std::function<void(std::vector<ServerEntry>)> onChange) = 0;
  virtual void Close() = 0;
};

// Always the one server it was made with.
std::shared_ptr<Discovery> NewFixedDiscovery(std::string serverKey, std::string metadata);

class ClientConnection;

// Told when a connection of the handle ends, once per connection, on the
// thread that ends it.
class ClientPlugin {
 public:
  virtual ~ClientPlugin() = default;
  virtual Error ClientConnectionClose(ClientConnection& conn) = 0;
};

enum class FailMode { Failtry = 2 };
enum class SelectMode { RandomSelect = 0 };

struct ClientOptions {
  int Retries = 3;
  std::chrono::milliseconds ConnectTimeout{1000};
  std::chrono::seconds TCPKeepAlivePeriod{60};
  uint8_t SerializeType = MsgPack;
  // A call not answered within this fails with a timeout error and is not
  // retried (the server may have acted on it); zero waits for ever.
  std::chrono::milliseconds CallTimeout{0};
};

// The outcome of one call before its reply record is decoded.
struct RawReply {
  Error error;
  bool serviceError = false;  // the peer answered with an error reply
  bool timedOut = false;      // no answer within CallTimeout
  bool unsent = false;        // no connection could be made: the server never saw the call
  bool refused = false;       // unsent, and the host refused the connection: nothing listens there
  bool inDoubt = false;       // untilAnswered: the request went out and its connection ended unanswered
  RpcMessage message;         // the peer's reply, when there was one
};

// The outcome of a call with effects on the peer (a write, a grant). Only the
// peer's own answer says whether it was carried out: an error reply or a
// request that never went out was not; a request whose connection ended
// unanswered is in doubt, and may still be carried out.
struct Effect {
  Error error;           // none: the peer answered without error
  bool inDoubt = false;  // with error: the peer may have carried it out
  explicit operator bool() const { return static_cast<bool>(error); }
  const std::string& message() const { return error.message(); }
};

// How one raw call goes out, beyond its method and payload.
struct InvokeOptions {
  bool oneway = false;
  // A call with effects on the peer: it waits past CallTimeout for its answer
  // (a timed-out call may still be carried out, so only the answer resolves
  // it) and is never sent twice. Unanswered when its connection ends, it is
  // in doubt.
  bool untilAnswered = false;
  std::optional<uint8_t> encoding{};  // the payload's body encoding; the handle's SerializeType when unset
  Metadata metadata{};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(std::string servicePath, FailMode failMode, SelectMode selectMode,
                                     std::shared_ptr<Discovery> discovery, ClientOptions options = {});
  ~Client();

  // Calls `method` with `request` and decodes the answer into `reply`.
  template <class Req, class Rep>
  Task<Error> Call(std::string method, const Req& request, Rep& reply);
  // Calls `method` as a call with effects (InvokeOptions::untilAnswered).
  template <class Req, class Rep>
  Task<Effect> Apply(std::string method, const Req& request, Rep& reply);
  // Sends `request` as a one-way call: done once the frame is written.
  template <class Req>
  Task<Error> Send(std::string method, const Req& request);

  void AddPlugin(std::shared_ptr<ClientPlugin> plugin);
  void RemovePlugin(const std::shared_ptr<ClientPlugin>& plugin);
  // Later calls fail at once; open connections close, failing the calls
  // waiting on them; discovery updates stop.
  void Close();
  // Closes once no call is in flight (at once when none is), so that the
  // calls under way, bounded by CallTimeout, still get their answers.
  void CloseWhenIdle();

  // The servers currently callable (state=inactive ones left out), by key.
  std::vector<ServerEntry> Servers() const;
  // Connections opened so far (for tests and metrics).
  uint64_t ConnectionsOpened() const;

  Task<RawReply> Invoke(std::string method, std::string payload, InvokeOptions options = {});

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The error of a handle used after Close().
inline constexpr std::string_view kErrClientClosed = "rpc: client is shut down";

namespace detail {
// The error of a raw reply once its payload is decoded into `reply`.
template <class Rep>
Error DecodeReply(RawReply& raw, Rep& reply) {
  if (raw.error && !raw.serviceError) return raw.error;
  if (!raw.message.payload.empty()) {
    if (!HasCodec(raw.message.header.Encoding())) return raw.error ? raw.error : Error("unsupported codec");
    Error decodeErr = Decode(raw.message.header.Encoding(), raw.message.payload, reply);
    // An error reply's body is decoded as far as it goes; its error stands.
    if (decodeErr && !raw.error) return decodeErr;
  }
  return raw.error;
}
}  // namespace detail

template <class Req, class Rep>
Task<Error> Client::Call(std::string method, const Req& request, Rep& reply) {
  std::string payload;
  if (Error err = Encode(MsgPack, request, payload)) co_return err;
  // Built before co_await: g++ 12 destroys a default argument's temporary in
  // a co_await expression twice.
  auto invoke = Invoke(std::move(method), std::move(payload));
  RawReply raw = co_await std::move(invoke);
  co_return detail::DecodeReply(raw, reply);
}

template <class Req, class Rep>
Task<Effect> Client::Apply(std::string method, const Req& request, Rep& reply) {
  std::string payload;
  if (Error err = Encode(MsgPack, request, payload)) co_return Effect{std::move(err)};
  auto invoke = Invoke(std::move(method), std::move(payload), InvokeOptions{.untilAnswered = true});
  RawReply raw = co_await std::move(invoke);
  const bool inDoubt = raw.inDoubt;
  co_return Effect{detail::DecodeReply(raw, reply), inDoubt};
}

template <class Req>
Task<Error> Client::Send(std::string method, const Req& request) {
  std::string payload;
  if (Error err = Encode(MsgPack, request, payload)) co_return err;
  auto invoke = Invoke(std::move(method), std::move(payload), InvokeOptions{.oneway = true});
  RawReply raw = co_await std::move(invoke);
  co_return raw.error;
}

}  // namespace hp::rpc
