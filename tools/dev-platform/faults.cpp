/*
 * Puts a switchable fault in front of each operation of a peer. Gate swaps every operation's
 * invoker for one that runs gated(), which looks the fault up, waits or refuses as it says, and
 * otherwise runs the original. Set and Clear change the map that those calls read, under one
 * mutex, and a hanging call keeps reading it, so a change reaches calls already held. Gate and
 * Register use shared_from_this, so the object must already be owned by a shared_ptr.
 */
#include "faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "dbengine.hpp"
#include "log/logger.hpp"
#include "peers.hpp"
#include "rpc/codec.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/dbengine/proto/records.hpp"

namespace hp::devplatform {
namespace {

// How often a held call looks whether its hang has ended.
constexpr std::chrono::milliseconds kHangPoll{10};

// The one field a gated call reads of any request.
struct Caller {
  int64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{Field("UserId", &Caller::UserId)}; }
};

}  // namespace

Result<std::string> Faults::Set(const Request_SetFault& request) {
  if (std::find(std::begin(kPeerNames), std::end(kPeerNames), request.Peer) == std::end(kPeerNames)) {
    return Error(fmt::format("unknown peer \"{}\"", request.Peer));
  }
  if (request.Millis < 0) return Error("Millis below 0");
  // Stays empty for "none", which below means erasing the peer's entry.
  std::optional<Fault> fault;
  if (request.Fault == "fail") {
    fault = Fault{Kind::Fail, std::chrono::milliseconds(request.Millis)};
  } else if (request.Fault == "fail-writes") {
    // For this fault gated() decodes the payload as a dbengine request, which other peers'
    // payloads are not.
    if (request.Peer != "dbengine") return Error("fail-writes is a fault of dbengine only");
    fault = Fault{Kind::FailWrites, std::chrono::milliseconds(request.Millis)};
  } else if (request.Fault == "delay") {
    if (request.Millis <= 0) return Error("delay needs Millis above 0");
    fault = Fault{Kind::Delay, std::chrono::milliseconds(request.Millis)};
  } else if (request.Fault == "hang") {
    // Hang and crash do not take Millis over; their delay stays 0.
    fault = Fault{Kind::Hang};
  } else if (request.Fault == "crash") {
    fault = Fault{Kind::Crash};
  } else if (request.Fault != "none") {
    return Error(fmt::format("unknown fault \"{}\" (none, fail, fail-writes, delay, hang or crash)", request.Fault));
  }
  if (fault) {
    fault->userId = request.UserId;
    fault->method = request.Method;
  }

  // Taken only after the checks, so a refused request leaves the current fault in place. The
  // previous kind is read under the same lock that replaces it.
  std::lock_guard lock(mu_);
  auto it = faults_.find(request.Peer);
  std::string previous = it == faults_.end() ? "none" : name(it->second.kind);
  if (fault) {
    faults_.insert_or_assign(request.Peer, *fault);
  } else if (it != faults_.end()) {
    faults_.erase(it);
  }
  return previous;
}

std::string Faults::name(Kind kind) {
  switch (kind) {
    case Kind::Fail: return "fail";
    case Kind::FailWrites: return "fail-writes";
    case Kind::Delay: return "delay";
    case Kind::Hang: return "hang";
    case Kind::Crash: return "crash";
  }
  return "";
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Returns a copy, so a call can keep its fault across waits without holding the lock. A userId of
// 0 and an empty method match every call; when both are set, both must match.
std::optional<Faults::Fault> Faults::find(const std::string& peer, const std::string& method, int64_t userId) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(peer);
  if (it == faults_.end()) return std::nullopt;
  const Fault& fault = it->second;
  if ((fault.userId != 0 && fault.userId != userId) || (!fault.method.empty() && fault.method != method)) {
    return std::nullopt;
  }
  return fault;
}

// Wraps the operations present at this moment, so the service's methods must be added before this
// call. Gating a service twice would stack two gates.
void Faults::Gate(const std::string& peer, rpc::Service& service) {
  for (rpc::Service::Operation& op : service.Operations()) {
    auto operation = std::make_shared<const rpc::Service::Invoker>(std::move(op.invoke));
    op.invoke = [self = shared_from_this(), peer, method = op.name, operation](
                    rpc::Context& ctx, uint8_t encoding, std::string_view payload) {
      // The coroutine gets everything it needs as arguments, since its frame keeps by-value
      // parameters but not the captures of this lambda.
      return gated(self, peer, method, operation, ctx, encoding, std::string(payload));
    };
  }
}

rpc::Task<rpc::Outcome> Faults::gated(std::shared_ptr<Faults> self, std::string peer, std::string method,
                                      std::shared_ptr<const rpc::Service::Invoker> operation, rpc::Context& ctx,
                                      uint8_t encoding, std::string payload) {
  Caller caller;
  rpc::Decode(encoding, payload, caller);  // a request without a UserId leaves 0
  std::optional<Fault> fault = self->find(peer, method, caller.UserId);
  // Looks again every 10 ms. If the hang was replaced by another fault, that one applies from here
  // on; if it was cleared, the operation runs.
  while (fault && fault->kind == Kind::Hang) {
    co_await rpc::Sleep(kHangPoll);
    fault = self->find(peer, method, caller.UserId);
  }
  // The fault is not looked up again after this wait, so clearing it meanwhile does not change
  // what this call does.
  if (fault && fault->delay.count() > 0) co_await rpc::Sleep(fault->delay);
  if (fault && fault->kind == Kind::Fail) {
    log::Release("%s.%s failed by fault userId[%d]", peer, method, caller.UserId);
    rpc::Outcome failed;
    failed.error = Error(kFailedCall);
    co_return failed;
  }
  if (fault && fault->kind == Kind::FailWrites) {
    dbengine::proto::Request request;
    // Decode returns an Error that is false on success. Reads and undecodable payloads go on to
    // the real operation, after any delay.
    if (!rpc::Decode(encoding, payload, request) && IsWriteBatch(request.Name)) {
      log::Release("dbengine.Execute failed by fault [%s]", request.Name);
      rpc::Outcome failed;
      failed.error = Error(kFailedWrite);
      co_return failed;
    }
  }
  // The payload and the invoker live in this coroutine's frame, so they stay valid until the
  // awaited run has ended.
  auto run = (*operation)(ctx, encoding, payload);
  rpc::Outcome outcome = co_await std::move(run);
  if (fault && fault->kind == Kind::Crash) {
    log::Release("%s.%s carried out, exiting unanswered by fault userId[%d]", peer, method, caller.UserId);
    // Ends the process at once, without destructors or exit handlers. The operation's effects
    // stand, but its outcome is never returned.
    std::_Exit(3);
  }
  co_return outcome;
}

rpc::Task<Error> Faults::SetFault(rpc::Context&, const Request_SetFault& req, Response_SetFault& reply) {
  Result<std::string> previous = Set(req);
  if (!previous.ok()) co_return previous.error();
  log::Release("devcontrol.SetFault peer[%s] fault[%s] millis[%d] userId[%d] method[%s] (was %s)", req.Peer, req.Fault,
               req.Millis, req.UserId, req.Method, previous.value());
  // Moved only after the log line above has read it.
  reply.Previous = std::move(previous.value());
  co_return Error();
}

Error Faults::Register(rpc::Server& server) {
  rpc::Service control;
  // The control service does not pass through Gate here, so a fault can still be changed while a
  // peer hangs.
  control.Method("SetFault", shared_from_this(), &Faults::SetFault);
  return server.Register("devcontrol", std::move(control), "");
}

}  // namespace hp::devplatform
