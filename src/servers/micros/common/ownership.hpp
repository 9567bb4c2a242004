#pragma once
// Several instances of one service sharing a user base: each user is owned by
// one live instance, the one whose server key weighs most for the user id
// (rendezvous hashing over the node records under the service's own registry
// path). A call that reaches another instance is forwarded to the owner once,
// over the native protocol, and its reply relayed unchanged: its frame is
// relayed as it came (rpc/relay.hpp) while the connection to the owner is up,
// and otherwise sent as a call of its own, which can tell a refused
// connection (and offer the call to another owner) from a lost call.
//
// An instance acts on users only while it holds its lease (the registry
// session of its node record, renewed in time): once the lease lapses it
// drops every user it held without writing for them and refuses their calls;
// with a new lease it acquires users afresh. Before an instance loads a user
// it acquires it: every other instance that may hold the user (the live ones
// and those that left lately) is asked at once to release it, and each
// answers only once the user's calls are resolved, its records stored and the
// user dropped. So no two instances act on one user at the same moment, also
// while their views of the members differ (see the README's "Several
// instances").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "registry/lease.hpp"
#include "rpc/client.hpp"
#include "rpc/relay.hpp"
#include "rpc/service.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::micros_common {

// The metadata key that marks a forwarded call: it is never forwarded again.
inline constexpr char kForwardedKey[] = "__forwarded";
// The operation instances call on each other to release a user; it is
// served over the native protocol only.
inline constexpr char kReleaseMethod[] = "ReleaseUser";
// The operation a stopping instance calls on each other instance once it acts
// on nothing any more, naming the users it still holds; served over the
// native protocol only.
inline constexpr char kLeftMethod[] = "InstanceLeft";
// How long an instance that left is still asked to release users; one that
// cannot be reached meanwhile is taken to hold them.
inline constexpr std::chrono::seconds kDepartedMemory{60};
// A graceful stop acts on users for at most this long after it begins (before
// it leaves the registry; well within kDepartedMemory), then fences itself.
inline constexpr std::chrono::seconds kLeaveLimit{20};
// How long a listed instance that refused a connection (it died before its
// record lapsed) is left out when owners are chosen.
inline constexpr std::chrono::seconds kDownMemory{5};
// How many owners a call is offered to when each refuses the connection.
inline constexpr int kForwardAttempts = 3;

struct OwnershipOptions {
  // The limit of each ask to release a user: a paused or slow instance
  // delays a first load by at most this, and the call is refused.
  std::chrono::milliseconds askLimit{1000};
  // How long a write left unresolved by an instance that exited may still
  // land: a user it would not release is not taken from it before then.
  std::chrono::milliseconds settle{90000};
};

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

struct Request_InstanceLeft {
  std::string From;    // the server key of the instance that stopped
  List<int64_t> Held;  // the users it could not release

  static constexpr auto Fields() {
    return std::tuple{Field("From", &Request_InstanceLeft::From), Field("Held", &Request_InstanceLeft::Held)};
  }
};

struct Response_InstanceLeft {
  bool Noted = false;

  static constexpr auto Fields() { return std::tuple{Field("Noted", &Response_InstanceLeft::Noted)}; }
};

class Ownership : public std::enable_shared_from_this<Ownership> {
 public:
  // Waits for a held user's calls to resolve, stores its pending records
  // (while Serving; otherwise they are dropped unwritten) and drops it; true
  // when the user is no longer held here (also when it never was). Calls of
  // the user that wait meanwhile must find it gone and ask Acquire again.
  using ReleaseFn = std::function<rpc::Task<bool>(int64_t userId)>;
  // Releases every held user (a graceful stop, a lapsed lease); true when
  // none is held any more.
  using ReleaseAllFn = std::function<rpc::Task<bool>()>;
  // The users held here now; any thread.
  using HeldFn = std::function<std::vector<int64_t>()>;

  Ownership(std::string serviceName, ReleaseFn release, ReleaseAllFn releaseAll, HeldFn held,
            OwnershipOptions options = {});

  // Wraps the operations of `service` (except those named in `local`, which
  // always run here) so that a call for a user owned elsewhere is forwarded,
  // and adds the operations between instances. `refusal` encodes the answer
  // of a call that cannot be served or forwarded (an empty reply, in the
  // call's encoding). Before Start every call runs here.
  void Gate(rpc::Service& service, const std::set<std::string>& local,
            std::function<std::string(uint8_t encoding)> refusal);
  // Starts following the members listed by `members`, this instance being
  // `self`, acting on users only while `lease` is held; call once its own
  // node record is written, before serving.
  void Start(std::string self, std::shared_ptr<rpc::Discovery> members, std::shared_ptr<const registry::Lease> lease);
  // A graceful stop, begun at `since`, before the node record was removed:
  // from now on every user is forwarded and every held user released, until
  // `since` + kLeaveLimit; from then on nothing is acted on here, and the
  // others are told which users are still held (and logged).
  rpc::Task<void> Leave(std::chrono::steady_clock::time_point since);

  // Whether this instance may act on the users it holds and write for them:
  // its lease is held, and has been since they were loaded (always true
  // before Start). Cheap: asked on every call and before every write.
  bool Serving() const;

  // Before a user is loaded: true when every instance that may hold the user
  // released it; false refuses the call.
  rpc::Task<bool> Acquire(int64_t userId);

  // Where a call for `userId` goes: empty to serve it here, else the server
  // key of the instance to forward it to.
  std::string Route(int64_t userId);

  rpc::Task<Error> ReleaseUser(rpc::Context& ctx, const Request_ReleaseUser& req, Response_ReleaseUser& reply);
  // Another instance stopped: the users it answered "held" for and released
  // since are free, and those it still holds count as answered "held" now.
  rpc::Task<Error> InstanceLeft(rpc::Context& ctx, const Request_InstanceLeft& req, Response_InstanceLeft& reply);

 private:
  struct Clients {
    std::shared_ptr<rpc::Client> forward;  // calls relayed to the instance, with the call limit
    std::shared_ptr<rpc::Client> ask;      // ReleaseUser, with the ask limit
  };
  // What an asked instance said about a user.
  enum class Asked { released, held, dead, unreachable };

  void setMembers(std::vector<std::string> members);
  bool listedLocked(const std::string& key) const;
  // How long a withheld user stays withheld: a lease, then the settle period.
  std::chrono::milliseconds withheldFor() const;
  void updateSoloLocked();
  Clients clientsFor(const std::string& key);
  // The relay to the owner of `userId` when it is another instance; else
  // null. A call the relay does not take (its connection is not up) takes
  // the gate's own path.
  std::shared_ptr<rpc::RelayHop> relayTo(int64_t userId);
  // With mu_ held: the owner of `userId` among the eligible members; null for none.
  const std::string* routeLocked(int64_t userId);
  // The lease lapsed (or was gained again) since the held users were loaded:
  // drops them all, once, without writing for them.
  void lapsed();
  static rpc::Task<void> dropAll(std::shared_ptr<Ownership> self);
  // A call for `userId` owned by `owner`: forwarded, and if the owner
  // refuses connections, taken by the owner among the others (here too).
  rpc::Task<rpc::Outcome> gated(std::string owner, int64_t userId, std::string method,
                                std::shared_ptr<const rpc::Service::Invoker> inner, rpc::Context& ctx,
                                uint8_t encoding, std::string payload);
  // Sets *refused when the owner refused the connection (the call never left).
  rpc::Task<rpc::Outcome> forward(std::string owner, std::string method, rpc::Context& ctx, uint8_t encoding,
                                  std::string payload, bool* refused);
  void markDown(const std::string& key);
  rpc::Task<Asked> askToRelease(std::string key, int64_t userId);
  // Whether `asked`, the answer for `userId` of `key` (which left the view
  // at `departed`, if it did), lets the acquisition go on.
  bool allowsLocked(const std::string& key, std::optional<std::chrono::steady_clock::time_point> departed,
                    int64_t userId, Asked asked, std::chrono::steady_clock::time_point now);
  // Tells every other member which users this instance, stopping, still holds.
  rpc::Task<void> tellLeft();
  rpc::Task<bool> tellLeftTo(std::string key, std::string payload);

  const std::string serviceName_;
  const ReleaseFn release_;
  const ReleaseAllFn releaseAll_;
  const HeldFn held_;
  const OwnershipOptions options_;
  std::function<std::string(uint8_t)> refusal_;   // set by Gate, before serving
  std::shared_ptr<const registry::Lease> lease_;  // set by Start, before serving
  // The lease epoch the held users were loaded under; another epoch means
  // the lease lapsed since, and they are dropped first.
  std::atomic<uint64_t> servingEpoch_{0};
  std::atomic<bool> dropping_{false};
  std::atomic<bool> lapseTold_{false};  // the lapse under way was logged
  std::atomic<bool> fenced_{false};  // a graceful stop past its limit
  // True while nothing can be owned elsewhere (one instance, or not started):
  // the gate then only runs the operation. Written under mu_.
  std::atomic<bool> solo_{true};

  mutable std::mutex mu_;
  std::string self_;                                                     // guarded by mu_; empty before Start
  std::vector<std::string> members_;                                     // guarded by mu_; sorted, self included
  std::map<std::string, std::chrono::steady_clock::time_point> departed_;  // guarded by mu_; left members, by key
  std::map<std::string, std::chrono::steady_clock::time_point> down_;      // guarded by mu_; refused connections, by key
  bool leaving_ = false;                                                 // guarded by mu_
  struct Withheld {
    std::string by;
    std::chrono::steady_clock::time_point at;
  };
  // Users an instance would not release lately, or named as still held when
  // it stopped: not taken from it while it cannot be asked (it may have
  // exited with a write unresolved) until its lease must have lapsed and such
  // a write settled, unless it tells it stopped without them. Guarded by mu_.
  std::map<int64_t, Withheld> withheld_;
  std::map<int64_t, uint64_t> acquiring_;   // guarded by mu_; users being acquired, by attempt
  uint64_t attempts_ = 0;                   // guarded by mu_
  std::map<std::string, Clients> clients_;  // guarded by mu_; to other instances
  std::map<std::string, std::shared_ptr<rpc::RelayHop>, std::less<>> hops_;  // guarded by mu_; to other instances
  std::shared_ptr<void> subscription_;      // guarded by mu_
};

}  // namespace hp::micros_common
