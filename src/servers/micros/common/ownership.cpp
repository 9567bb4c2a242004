#include "servers/micros/common/ownership.hpp"

#include <algorithm>

#include "log/logger.hpp"
#include "rpc/codec.hpp"
#include "rpc/reply_slot.hpp"
#include "rpc/runtime.hpp"
#include "platform/settings.hpp"
#include "utils/metrics.hpp"

namespace hp::micros_common {
namespace {

// The one field the gate reads of a request.
struct Caller {
  int64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{Field("UserId", &Caller::UserId)}; }
};

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t hashKey(std::string_view key) {  // FNV-1a: the same in every process
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

metrics::CounterMetric& forwardedCalls() {
  static auto& c = metrics::Counter("hp_ownership_forwarded_calls_total", "Calls forwarded to the user's owner.");
  return c;
}
metrics::CounterMetric& relayedCalls() {
  static auto& c = metrics::Counter("hp_ownership_relayed_calls_total",
                                    "Forwarded calls whose frames were relayed on an open connection to the owner.");
  return c;
}
metrics::CounterMetric& failedForwards() {
  static auto& c = metrics::Counter("hp_ownership_failed_forwards_total",
                                    "Forwarded calls refused because the owner could not be reached.");
  return c;
}
metrics::CounterMetric& handOvers() {
  static auto& c = metrics::Counter("hp_ownership_handovers_total", "Users released to another instance.");
  return c;
}
metrics::CounterMetric& refusedAcquisitions() {
  static auto& c = metrics::Counter("hp_ownership_refused_acquisitions_total",
                                    "User loads refused because another instance did not release the user.");
  return c;
}

rpc::Task<rpc::Outcome> refused(std::string payload) {
  rpc::Outcome out;
  out.payload = std::move(payload);
  co_return out;
}

// The member of `members` that owns `userId` among those `eligible` accepts;
// null for none. Copies nothing: it runs on every call of a user.
template <class Eligible>
const std::string* ownerAmong(int64_t userId, const std::vector<std::string>& members, Eligible eligible) {
  const uint64_t user = mix(static_cast<uint64_t>(userId));
  const std::string* best = nullptr;
  uint64_t bestWeight = 0;
  for (const std::string& key : members) {
    if (!eligible(key)) continue;
    const uint64_t weight = mix(hashKey(key) ^ user);
    if (!best || weight > bestWeight || (weight == bestWeight && key < *best)) {
      best = &key;
      bestWeight = weight;
    }
  }
  return best;
}

}  // namespace

std::string OwnerOf(int64_t userId, const std::vector<std::string>& members) {
  const std::string* owner = ownerAmong(userId, members, [](const std::string&) { return true; });
  return owner ? *owner : std::string();
}

Ownership::Ownership(std::string serviceName, ReleaseFn release, ReleaseAllFn releaseAll, HeldFn held,
                     OwnershipOptions options)
    : serviceName_(std::move(serviceName)),
      release_(std::move(release)),
      releaseAll_(std::move(releaseAll)),
      held_(std::move(held)),
      options_(options) {}

void Ownership::Gate(rpc::Service& service, const std::set<std::string>& local,
                     std::function<std::string(uint8_t)> refusal) {
  refusal_ = std::move(refusal);
  for (rpc::Service::Operation& op : service.Operations()) {
    if (local.count(op.name)) continue;
    auto inner = std::make_shared<const rpc::Service::Invoker>(std::move(op.invoke));
    // The fast path: the frame relayed on, read only as far as routing needs.
    // Whatever it declines (no lease, alone, a forwarded call, a body whose
    // user id needs decoding, no connection to the owner) the invoker below
    // judges as before.
    op.route = [self = shared_from_this()](const rpc::Metadata& metadata, uint8_t encoding,
                                           std::string_view payload) -> std::shared_ptr<rpc::RelayHop> {
      if (self->solo_.load(std::memory_order_relaxed) || !self->Serving()) return nullptr;
      if (!metadata.empty() && metadata.count(kForwardedKey)) return nullptr;
      const std::optional<int64_t> userId = rpc::PeekUserId(encoding, payload);
      if (!userId) return nullptr;
      return self->relayTo(*userId);
    };
    op.invoke = [self = shared_from_this(), method = op.name, inner](rpc::Context& ctx, uint8_t encoding,
                                                                     std::string_view payload) -> rpc::Task<rpc::Outcome> {
      if (!self->Serving()) {
        self->lapsed();
        return refused(self->refusal_(encoding));
      }
      // Alone (or not started): one relaxed load and the operation itself.
      if (self->solo_.load(std::memory_order_relaxed)) return (*inner)(ctx, encoding, payload);
      Caller caller;
      if (rpc::Decode(encoding, payload, caller)) return (*inner)(ctx, encoding, payload);  // the operation answers it
      std::string owner = self->Route(caller.UserId);
      if (owner.empty()) return (*inner)(ctx, encoding, payload);
      return self->gated(std::move(owner), caller.UserId, method, inner, ctx, encoding, std::string(payload));
    };
  }
  service.Method(kReleaseMethod, shared_from_this(), &Ownership::ReleaseUser).NativeOnly();
  service.Method(kLeftMethod, shared_from_this(), &Ownership::InstanceLeft).NativeOnly();
}

void Ownership::Start(std::string self, std::shared_ptr<rpc::Discovery> members,
                      std::shared_ptr<const registry::Lease> lease) {
  lease_ = std::move(lease);
  if (lease_) servingEpoch_.store(lease_->Now().epoch);
  const auto keysOf = [](const std::vector<rpc::ServerEntry>& list) {
    std::vector<std::string> keys;
    for (const rpc::ServerEntry& e : list) keys.push_back(e.key);
    return keys;
  };
  std::vector<std::string> first = keysOf(members->GetServices());
  {
    std::lock_guard lock(mu_);
    self_ = std::move(self);
  }
  setMembers(std::move(first));
  auto subscription = members->Subscribe([weak = weak_from_this(), keysOf](std::vector<rpc::ServerEntry> list) {
    if (auto self = weak.lock()) self->setMembers(keysOf(list));
  });
  std::lock_guard lock(mu_);
  subscription_ = std::move(subscription);
}

void Ownership::setMembers(std::vector<std::string> members) {
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<rpc::RelayHop>> gone;
  const struct CloseGone {
    std::vector<std::shared_ptr<rpc::RelayHop>>& hops;
    ~CloseGone() {
      for (const auto& hop : hops) hop->Close();
    }
  } closeGone{gone};
  std::lock_guard lock(mu_);
  for (const std::string& old : members_) {
    if (!std::binary_search(members.begin(), members.end(), old)) departed_[old] = now;
  }
  for (const std::string& key : members) departed_.erase(key);
  std::erase_if(departed_, [&](const auto& d) { return now - d.second > kDepartedMemory; });
  std::erase_if(clients_, [&](const auto& c) {
    return !std::binary_search(members.begin(), members.end(), c.first) && !departed_.count(c.first);
  });
  // A hop to an instance that left ends with it (once the lock is let go):
  // its calls in flight are answered as refused, as a forward to it would be.
  for (auto it = hops_.begin(); it != hops_.end();) {
    if (std::binary_search(members.begin(), members.end(), it->first)) {
      ++it;
    } else {
      gone.push_back(std::move(it->second));
      it = hops_.erase(it);
    }
  }
  members_ = std::move(members);
  const auto forgotten = now - withheldFor();
  std::erase_if(withheld_, [&](const auto& w) { return w.second.at < forgotten; });
  updateSoloLocked();
}

std::chrono::milliseconds Ownership::withheldFor() const {
  return options_.settle + (lease_ ? lease_->length() : std::chrono::milliseconds(0));
}

bool Ownership::listedLocked(const std::string& key) const {
  return std::binary_search(members_.begin(), members_.end(), key);
}

void Ownership::updateSoloLocked() {
  const bool alone = members_.empty() || (members_.size() == 1 && members_[0] == self_);
  solo_.store(self_.empty() || (alone && departed_.empty() && !leaving_), std::memory_order_relaxed);
}

bool Ownership::Serving() const {
  if (fenced_.load(std::memory_order_relaxed)) return false;
  if (!lease_) return true;
  const registry::Lease::State lease = lease_->Now();
  return lease.valid && lease.epoch == servingEpoch_.load(std::memory_order_acquire);
}

void Ownership::lapsed() {
  if (!lease_ || fenced_.load() || dropping_.exchange(true)) return;
  rpc::Detach(dropAll(shared_from_this()));
}

rpc::Task<void> Ownership::dropAll(std::shared_ptr<Ownership> self) {
  const registry::Lease::State lease = self->lease_->Now();
  if (!lease.valid && !self->lapseTold_.exchange(true)) {
    log::Error("ownership: no lease (the registry session of this instance was not renewed in time): every held "
               "user is dropped unwritten, and calls are refused until the lease is held again");
  }
  auto all = self->releaseAll_();
  co_await std::move(all);
  // Users load again, acquired afresh, under this epoch's lease.
  self->servingEpoch_.store(lease.epoch, std::memory_order_release);
  if (lease.valid && self->lapseTold_.exchange(false)) log::Release("ownership: the lease is held again");
  self->dropping_.store(false);
}

const std::string* Ownership::routeLocked(int64_t userId) {
  if (self_.empty()) return nullptr;
  if (!down_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(down_, [&](const auto& d) { return now - d.second > kDownMemory; });
  }
  const std::string* owner = ownerAmong(userId, members_, [&](const std::string& key) {
    return (key != self_ || !leaving_) && (down_.empty() || !down_.count(key));
  });
  return !owner || *owner == self_ ? nullptr : owner;
}

std::string Ownership::Route(int64_t userId) {
  std::lock_guard lock(mu_);
  const std::string* owner = routeLocked(userId);
  return owner ? *owner : std::string();
}

std::shared_ptr<rpc::RelayHop> Ownership::relayTo(int64_t userId) {
  std::shared_ptr<rpc::RelayHop> hop;
  {
    std::lock_guard lock(mu_);
    const std::string* owner = routeLocked(userId);
    if (!owner) return nullptr;
    auto it = hops_.find(*owner);
    if (it == hops_.end()) {
      rpc::RelayOptions options;
      options.callLimit = platform::Settings().PeerCallTimeout;
      options.markKey = kForwardedKey;
      options.markValue = self_;
      options.refusal = refusal_;
      options.onFailed = [] { failedForwards().Inc(); };
      options.onRelayed = [] {
        forwardedCalls().Inc();
        relayedCalls().Inc();
      };
      it = hops_.emplace(*owner, rpc::RelayHop::New(*owner, std::move(options))).first;
    }
    hop = it->second;
  }
  return hop;
}

Ownership::Clients Ownership::clientsFor(const std::string& key) {
  std::lock_guard lock(mu_);
  Clients& clients = clients_[key];
  if (!clients.forward) {
    const auto client = [&](std::chrono::milliseconds limit) {
      rpc::ClientOptions options;
      options.Retries = 0;  // a call that reached the owner is never sent twice
      options.CallTimeout = limit;
      return rpc::Client::New(serviceName_, rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                              rpc::NewFixedDiscovery(key, ""), options);
    };
    clients = Clients{client(platform::Settings().PeerCallTimeout), client(options_.askLimit)};
  }
  return clients;
}

rpc::Task<rpc::Outcome> Ownership::gated(std::string owner, int64_t userId, std::string method,
                                         std::shared_ptr<const rpc::Service::Invoker> inner, rpc::Context& ctx,
                                         uint8_t encoding, std::string payload) {
  std::chrono::milliseconds backoff{50};
  for (int attempt = 1;; ++attempt) {
    bool refused = false;
    auto sent = forward(owner, method, ctx, encoding, payload, &refused);
    rpc::Outcome out = co_await std::move(sent);
    if (!refused || attempt == kForwardAttempts) co_return out;
    // The owner is gone (nothing listens at its address) though its record
    // has not lapsed yet: the owner among the others takes the call, which
    // never reached anyone. Each turn leaves one more member out.
    markDown(owner);
    co_await rpc::Sleep(backoff);
    backoff *= 2;
    owner = Route(userId);
    if (owner.empty()) {
      auto local = (*inner)(ctx, encoding, payload);
      co_return co_await std::move(local);
    }
  }
}

void Ownership::markDown(const std::string& key) {
  std::lock_guard lock(mu_);
  down_[key] = std::chrono::steady_clock::now();
}

rpc::Task<rpc::Outcome> Ownership::forward(std::string owner, std::string method, rpc::Context& ctx, uint8_t encoding,
                                           std::string payload, bool* refused) {
  rpc::Outcome out;
  if (ctx.RequestMetadata().count(kForwardedKey)) {
    // Forwarded here by an instance whose view differs: refused, never bounced.
    out.payload = refusal_(encoding);
    co_return out;
  }
  forwardedCalls().Inc();
  rpc::InvokeOptions options;
  options.encoding = encoding;
  options.metadata = ctx.RequestMetadata();
  {
    std::lock_guard lock(mu_);
    options.metadata[kForwardedKey] = self_;
  }
  std::shared_ptr<rpc::Client> client = clientsFor(owner).forward;
  auto call = client->Invoke(method, std::move(payload), std::move(options));
  rpc::RawReply raw = co_await std::move(call);
  if (raw.error && !raw.serviceError) {
    *refused = raw.refused;
    failedForwards().Inc();
    log::Debug("ownership.forward %s to %s failed: %v", method, owner, raw.error);
    out.payload = refusal_(encoding);
    co_return out;
  }
  // The owner's answer as it gave it: payload, error text, metadata.
  for (auto& [key, value] : raw.message.metadata) {
    if (key != platform::Settings().RpcErrorKey) ctx.ResponseMetadata()[key] = value;
  }
  if (raw.serviceError) out.error = raw.error;
  out.payload = std::move(raw.message.payload);
  co_return out;
}

rpc::Task<bool> Ownership::Acquire(int64_t userId) {
  struct Target {
    std::string key;
    std::optional<std::chrono::steady_clock::time_point> departed;
  };
  std::vector<Target> targets;
  uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    if (self_.empty()) co_return true;
    if (leaving_ || !Serving()) co_return false;
    for (const std::string& key : members_) {
      if (key != self_) targets.push_back({key, std::nullopt});
    }
    for (const auto& [key, when] : departed_) targets.push_back({key, when});
    // Withheld by an instance that left too long ago to be asked, the user
    // stays withheld: a write of it left unresolved there may still land.
    const auto withheld = withheld_.find(userId);
    const bool unasked = withheld != withheld_.end() &&
                         std::none_of(targets.begin(), targets.end(),
                                      [&](const Target& t) { return t.key == withheld->second.by; });
    if (unasked && std::chrono::steady_clock::now() - withheld->second.at < withheldFor()) {
      refusedAcquisitions().Inc();
      co_return false;
    }
    if (targets.empty()) co_return true;
    attempt = ++attempts_;
    acquiring_[userId] = attempt;
  }
  // All at once, each within the ask limit: one slow instance costs one limit.
  std::vector<rpc::Task<Asked>> asks;
  for (const Target& target : targets) asks.push_back(askToRelease(target.key, userId));
  std::vector<Asked> answers;
  for (auto& ask : asks) answers.push_back(co_await std::move(ask));

  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  bool released = true;
  for (size_t k = 0; k < targets.size(); ++k) {
    released = allowsLocked(targets[k].key, targets[k].departed, userId, answers[k], now) && released;
  }
  // Released to another instance meanwhile (the entry went): that one takes the user.
  if (auto it = acquiring_.find(userId); it != acquiring_.end() && it->second == attempt) {
    acquiring_.erase(it);
  } else {
    released = false;
  }
  if (leaving_ || !Serving()) released = false;
  if (!released) refusedAcquisitions().Inc();
  co_return released;
}

bool Ownership::allowsLocked(const std::string& key, std::optional<std::chrono::steady_clock::time_point> departed,
                             int64_t userId, Asked asked, std::chrono::steady_clock::time_point now) {
  auto withheld = withheld_.find(userId);
  const bool withheldHere = withheld != withheld_.end() && withheld->second.by == key &&
                            now - withheld->second.at < withheldFor();
  switch (asked) {
    case Asked::released:
      if (withheldHere) withheld_.erase(withheld);
      return true;
    case Asked::held:
      withheld_[userId] = {key, now};
      return false;
    case Asked::dead:
      // Nothing listens there any more, so it holds nothing; but a user it
      // would not release may have a write of it still unresolved.
      return !withheldHere;
    case Asked::unreachable:
      // Slow, paused or cut off: it may still hold the user, unless it left
      // long enough ago. One whose record lapsed had lost its lease already,
      // and a graceful stop fenced itself kLeaveLimit after it began.
      return departed && now - *departed > kLeaveLimit && !withheldHere;
  }
  return false;
}

rpc::Task<Ownership::Asked> Ownership::askToRelease(std::string key, int64_t userId) {
  std::string self;
  {
    std::lock_guard lock(mu_);
    self = self_;
  }
  std::string payload;
  if (rpc::Encode(rpc::MsgPack, Request_ReleaseUser{userId, self}, payload)) co_return Asked::held;
  std::shared_ptr<rpc::Client> client = clientsFor(key).ask;
  auto call = client->Invoke(kReleaseMethod, std::move(payload));
  rpc::RawReply raw = co_await std::move(call);
  if (raw.error) {
    if (raw.refused) {
      markDown(key);
      co_return Asked::dead;
    }
    if (raw.serviceError) co_return Asked::held;
    // The same line for every user, so a flood of them is rate-limited.
    log::Release("ownership.acquire %s did not answer a release within %dms: %v", key, options_.askLimit.count(),
                 raw.error);
    co_return Asked::unreachable;
  }
  Response_ReleaseUser answer;
  if (rpc::Decode(raw.message.header.Encoding(), raw.message.payload, answer)) co_return Asked::held;
  co_return answer.Released ? Asked::released : Asked::held;
}

rpc::Task<Error> Ownership::ReleaseUser(rpc::Context&, const Request_ReleaseUser& req, Response_ReleaseUser& reply) {
  const int64_t userId = req.UserId;
  bool loaded = true;
  {
    std::lock_guard lock(mu_);
    // Only to an instance this view lists: a release to anyone else would
    // send the user's calls where nobody serves them.
    if (self_.empty() || req.From == self_ || !listedLocked(req.From)) co_return Error();
    // Without the lease (or stopping) nothing here may act on the user: it
    // goes to any member. Otherwise to the owner in this view.
    const bool grant = leaving_ || !Serving() || OwnerOf(userId, members_) == req.From;
    if (!grant) co_return Error();
    loaded = !acquiring_.erase(userId);  // an acquisition under way here loads nothing: it fails
  }
  if (loaded) {
    // A user whose call is unresolved is not released; saying so within the
    // asker's limit lets it tell "held" from "no answer". The release runs
    // on and drops the user once it can.
    auto slot = std::make_shared<rpc::ReplySlot>();
    auto release = rpc::ReplySlot::Within(slot, release_(userId), options_.askLimit / 2, false);
    if (!co_await std::move(release)) co_return Error();
  }
  handOvers().Inc();
  reply.Released = true;
  co_return Error();
}

rpc::Task<void> Ownership::Leave(std::chrono::steady_clock::time_point since) {
  {
    std::lock_guard lock(mu_);
    if (solo_.load(std::memory_order_relaxed)) co_return;  // alone: nobody to hand users to
    leaving_ = true;
    updateSoloLocked();
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + kLeaveLimit -
                                                                          std::chrono::steady_clock::now());
  auto slot = std::make_shared<rpc::ReplySlot>();
  auto all = rpc::ReplySlot::Within(slot, releaseAll_(), std::max(left, std::chrono::milliseconds(1)), false);
  const bool released = co_await std::move(all);
  // The others take this instance's users without asking kLeaveLimit after
  // it left, so from here on nothing is acted on or written for them.
  fenced_.store(true);
  auto told = tellLeft();
  co_await std::move(told);
  if (!released) {
    log::Error("ownership: users still held %ds after the stop began: they stay unreleased, and the others take them "
               "once writes left unresolved here must have settled",
               kLeaveLimit.count());
  }
}

rpc::Task<void> Ownership::tellLeft() {
  Request_InstanceLeft left;
  std::vector<std::string> others;
  {
    std::lock_guard lock(mu_);
    left.From = self_;
    for (const std::string& key : members_) {
      if (key != self_) others.push_back(key);
    }
  }
  left.Held = List<int64_t>(held_());
  std::string payload;
  if (rpc::Encode(rpc::MsgPack, left, payload)) co_return;
  // All at once, each within the ask limit: one that is not told keeps
  // counting the users this instance answered "held" for as held.
  std::vector<rpc::Task<bool>> tells;
  for (const std::string& key : others) tells.push_back(tellLeftTo(key, payload));
  for (size_t k = 0; k < tells.size(); ++k) {
    if (!co_await std::move(tells[k])) log::Release("ownership: %s was not told that this instance left", others[k]);
  }
}

rpc::Task<bool> Ownership::tellLeftTo(std::string key, std::string payload) {
  std::shared_ptr<rpc::Client> client = clientsFor(key).ask;
  auto call = client->Invoke(kLeftMethod, std::move(payload));
  rpc::RawReply raw = co_await std::move(call);
  co_return !raw.error;
}

rpc::Task<Error> Ownership::InstanceLeft(rpc::Context&, const Request_InstanceLeft& req, Response_InstanceLeft& reply) {
  std::lock_guard lock(mu_);
  // Only from an instance this view lists or lately listed.
  if (self_.empty() || req.From == self_ || (!listedLocked(req.From) && !departed_.count(req.From))) {
    co_return Error();
  }
  // What it released is stored and dropped there: nothing of it can still
  // land. What it still holds may have a write unresolved.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(withheld_, [&](const auto& w) { return w.second.by == req.From; });
  for (int64_t userId : req.Held) withheld_[userId] = {req.From, now};
  reply.Noted = true;
  co_return Error();
}

}  // namespace hp::micros_common
