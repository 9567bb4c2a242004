#pragma once
// Several instances of one service sharing a user base: each user is owned by
// one live instance, the one whose server key weighs most for the user id
// (rendezvous hashing over the node records under the service's own registry
// path). A call that reaches another instance is forwarded to the owner once,
// over the native protocol, and its reply relayed unchanged.
//
// Before an instance loads a user it acquires it: every other instance that
// may hold the user (the live ones, those that left within kDepartedMemory,
// and the one it last released the user to) is asked to release it, and each
// answers only once the user's records are stored and the user is dropped. An
// instance that released a user forwards the user's calls to the instance it
// released it to, whatever its own view of the members says. So no two
// instances act on one user at the same moment, also while their views of the
// members differ (see the README's "Several instances").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/client.hpp"
#include "rpc/service.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::micros_common {

// The metadata key that marks a forwarded call: it is never forwarded again.
inline constexpr char kForwardedKey[] = "__forwarded";
// The operation instances call on each other to release a user.
inline constexpr char kReleaseMethod[] = "ReleaseUser";
// How long an instance that left is still asked to release users.
inline constexpr std::chrono::seconds kDepartedMemory{60};
// How long a listed instance that refused a connection (it died before its
// record lapsed) is left out when owners are chosen.
inline constexpr std::chrono::seconds kDownMemory{5};
// A new instance appears in every view well within this; a user released to
// one that never does (a caller naming a made-up instance) is forgotten after it.
inline constexpr std::chrono::seconds kUnlistedMemory{30};

// The member of `members` (server keys) that owns `userId`; empty for none.
std::string OwnerOf(int64_t userId, const std::vector<std::string>& members);

struct Request_ReleaseUser {
  int64_t UserId = 0;
  std::string From;  // the server key of the instance taking the user over

  static constexpr auto Fields() {
    return std::tuple{Field("UserId", &Request_ReleaseUser::UserId), Field("From", &Request_ReleaseUser::From)};
  }
};

struct Response_ReleaseUser {
  bool Released = false;

  static constexpr auto Fields() { return std::tuple{Field("Released", &Response_ReleaseUser::Released)}; }
};

class Ownership : public std::enable_shared_from_this<Ownership> {
 public:
  // Stores a held user's pending records and drops it; true when the user is
  // no longer held here (also when it never was). Calls of the user that wait
  // meanwhile must find it gone and ask Acquire again.
  using ReleaseFn = std::function<rpc::Task<bool>(int64_t userId)>;
  // Releases every held user (a graceful stop).
  using ReleaseAllFn = std::function<rpc::Task<void>()>;

  Ownership(std::string serviceName, ReleaseFn release, ReleaseAllFn releaseAll);

  // Wraps the operations of `service` (except those named in `local`, which
  // always run here) so that a call for a user owned elsewhere is forwarded,
  // and adds the release operation. `refusal` encodes the answer of a call
  // that cannot be served or forwarded (an empty reply, in the call's
  // encoding). Before Start every call runs here.
  void Gate(rpc::Service& service, const std::set<std::string>& local,
            std::function<std::string(uint8_t encoding)> refusal);
  // Starts following the members listed by `members`, this instance being
  // `self`; call once its own node record is written.
  void Start(std::string self, std::shared_ptr<rpc::Discovery> members);
  // A graceful stop, once the node record is removed: from now on every user
  // is forwarded, and every held user is released.
  rpc::Task<void> Leave();

  // Before a user is loaded: true when every instance that may hold the user
  // released it; false refuses the call.
  rpc::Task<bool> Acquire(int64_t userId);

  // Where a call for `userId` goes: empty to serve it here, else the server
  // key of the instance to forward it to.
  std::string Route(int64_t userId);

  rpc::Task<Error> ReleaseUser(rpc::Context& ctx, const Request_ReleaseUser& req, Response_ReleaseUser& reply);

 private:
  void setMembers(std::vector<std::string> members);
  // A member, or one that left lately.
  bool knownLocked(const std::string& key) const;
  void updateSoloLocked();
  std::shared_ptr<rpc::Client> clientFor(const std::string& key);
  // A call for `userId` owned by `owner`: forwarded, and if the owner
  // refuses connections, taken by the owner among the others (here too).
  rpc::Task<rpc::Outcome> gated(std::string owner, int64_t userId, std::string method,
                                std::shared_ptr<const rpc::Service::Invoker> inner, rpc::Context& ctx,
                                uint8_t encoding, std::string payload);
  // Sets *refused when the owner refused the connection (the call never left).
  rpc::Task<rpc::Outcome> forward(std::string owner, std::string method, rpc::Context& ctx, uint8_t encoding,
                                  std::string payload, bool* refused);
  void markDown(const std::string& key);
  rpc::Task<bool> askToRelease(std::string key, int64_t userId, bool departed);

  const std::string serviceName_;
  const ReleaseFn release_;
  const ReleaseAllFn releaseAll_;
  std::function<std::string(uint8_t)> refusal_;  // set by Gate, before serving
  // True while nothing can be owned elsewhere (one instance, or not started):
  // the gate then only runs the operation. Written under mu_.
  std::atomic<bool> solo_{true};

  mutable std::mutex mu_;
  std::string self_;                                                     // guarded by mu_; empty before Start
  std::vector<std::string> members_;                                     // guarded by mu_; sorted, self included
  std::map<std::string, std::chrono::steady_clock::time_point> departed_;  // guarded by mu_; left members, by key
  std::map<std::string, std::chrono::steady_clock::time_point> down_;      // guarded by mu_; refused connections, by key
  bool leaving_ = false;                                                 // guarded by mu_
  struct Released {
    std::string to;
    std::chrono::steady_clock::time_point at;
  };
  // The instance `userId` was released to while this view does not list it
  // (nullptr for none); forgets releases older than kUnlistedMemory.
  const std::string* releasedToLocked(int64_t userId);
  std::map<int64_t, Released> releasedTo_;  // guarded by mu_; users released to instances not listed yet
  std::map<int64_t, uint64_t> acquiring_;      // guarded by mu_; users being acquired, by attempt
  uint64_t attempts_ = 0;                      // guarded by mu_
  std::map<std::string, std::shared_ptr<rpc::Client>> clients_;  // guarded by mu_; to other instances
  std::shared_ptr<void> subscription_;                           // guarded by mu_
};

}  // namespace hp::micros_common
