#include "servers/micros/common/ownership.hpp"

#include <algorithm>

#include "log/logger.hpp"
#include "rpc/codec.hpp"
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

Ownership::Ownership(std::string serviceName, ReleaseFn release, ReleaseAllFn releaseAll)
    : serviceName_(std::move(serviceName)), release_(std::move(release)), releaseAll_(std::move(releaseAll)) {}

void Ownership::Gate(rpc::Service& service, const std::set<std::string>& local,
                     std::function<std::string(uint8_t)> refusal) {
  refusal_ = std::move(refusal);
  for (rpc::Service::Operation& op : service.Operations()) {
    if (local.count(op.name)) continue;
    auto inner = std::make_shared<const rpc::Service::Invoker>(std::move(op.invoke));
    op.invoke = [self = shared_from_this(), method = op.name, inner](rpc::Context& ctx, uint8_t encoding,
                                                                     std::string_view payload) -> rpc::Task<rpc::Outcome> {
      // Alone (or not started): one relaxed load and the operation itself.
      if (self->solo_.load(std::memory_order_relaxed)) return (*inner)(ctx, encoding, payload);
      Caller caller;
      if (rpc::Decode(encoding, payload, caller)) return (*inner)(ctx, encoding, payload);  // the operation answers it
      std::string owner = self->Route(caller.UserId);
      if (owner.empty()) return (*inner)(ctx, encoding, payload);
      return self->gated(std::move(owner), caller.UserId, method, inner, ctx, encoding, std::string(payload));
    };
  }
  service.Method(kReleaseMethod, shared_from_this(), &Ownership::ReleaseUser);
}

void Ownership::Start(std::string self, std::shared_ptr<rpc::Discovery> members) {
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
  std::lock_guard lock(mu_);
  for (const std::string& old : members_) {
    if (!std::binary_search(members.begin(), members.end(), old)) departed_[old] = now;
  }
  for (const std::string& key : members) departed_.erase(key);
  std::erase_if(departed_, [&](const auto& d) { return now - d.second > kDepartedMemory; });
  std::erase_if(clients_, [&](const auto& c) {
    return !std::binary_search(members.begin(), members.end(), c.first) && !departed_.count(c.first);
  });
  members_ = std::move(members);
  // A user released to an instance this view did not know yet stays with it
  // until the view knows it: from then on the view decides, as it does for
  // every other instance.
  std::erase_if(releasedTo_, [&](const auto& r) { return knownLocked(r.second.to); });
  updateSoloLocked();
}

bool Ownership::knownLocked(const std::string& key) const {
  return std::binary_search(members_.begin(), members_.end(), key) || departed_.count(key);
}

void Ownership::updateSoloLocked() {
  const bool alone = members_.empty() || (members_.size() == 1 && members_[0] == self_);
  solo_.store(self_.empty() || (alone && departed_.empty() && releasedTo_.empty() && !leaving_),
              std::memory_order_relaxed);
}

const std::string* Ownership::releasedToLocked(int64_t userId) {
  auto it = releasedTo_.find(userId);
  if (it == releasedTo_.end()) return nullptr;
  if (std::chrono::steady_clock::now() - it->second.at > kUnlistedMemory) {
    releasedTo_.erase(it);
    updateSoloLocked();
    return nullptr;
  }
  return &it->second.to;
}

std::string Ownership::Route(int64_t userId) {
  std::lock_guard lock(mu_);
  if (self_.empty()) return {};
  if (const std::string* to = releasedToLocked(userId)) return *to;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(down_, [&](const auto& d) { return now - d.second > kDownMemory; });
  const std::string* owner = ownerAmong(userId, members_, [&](const std::string& key) {
    return (key != self_ || !leaving_) && !down_.count(key);
  });
  return !owner || *owner == self_ ? std::string() : *owner;
}

std::shared_ptr<rpc::Client> Ownership::clientFor(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& client = clients_[key];
  if (!client) {
    rpc::ClientOptions options;
    options.Retries = 0;  // a call that reached the owner is never sent twice
    options.CallTimeout = platform::Settings().PeerCallTimeout;
    client = rpc::Client::New(serviceName_, rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                              rpc::NewFixedDiscovery(key, ""), options);
  }
  return client;
}

rpc::Task<rpc::Outcome> Ownership::gated(std::string owner, int64_t userId, std::string method,
                                         std::shared_ptr<const rpc::Service::Invoker> inner, rpc::Context& ctx,
                                         uint8_t encoding, std::string payload) {
  for (;;) {
    bool refused = false;
    auto sent = forward(owner, method, ctx, encoding, payload, &refused);
    rpc::Outcome out = co_await std::move(sent);
    if (!refused) co_return out;
    // The owner is gone (nothing listens at its address) though its record
    // has not lapsed yet: the owner among the others takes the call, which
    // never reached anyone. Each turn leaves one more member out.
    markDown(owner);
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
  std::shared_ptr<rpc::Client> client = clientFor(owner);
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
  std::vector<std::pair<std::string, bool>> targets;  // key, departed
  uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    if (self_.empty()) co_return true;
    if (leaving_ || releasedToLocked(userId)) co_return false;
    for (const std::string& key : members_) {
      if (key != self_) targets.emplace_back(key, false);
    }
    for (const auto& [key, when] : departed_) targets.emplace_back(key, true);
    if (targets.empty()) co_return true;
    attempt = ++attempts_;
    acquiring_[userId] = attempt;
  }
  bool released = true;
  for (const auto& [key, departed] : targets) {
    auto ask = askToRelease(key, userId, departed);
    if (!co_await std::move(ask)) {
      released = false;
      break;
    }
  }
  std::lock_guard lock(mu_);
  // Released to another instance meanwhile (the entry went): that one takes the user.
  if (auto it = acquiring_.find(userId); it != acquiring_.end() && it->second == attempt) {
    acquiring_.erase(it);
  } else {
    released = false;
  }
  if (releasedToLocked(userId) || leaving_) released = false;
  if (!released) refusedAcquisitions().Inc();
  co_return released;
}

rpc::Task<bool> Ownership::askToRelease(std::string key, int64_t userId, bool departed) {
  std::string self;
  {
    std::lock_guard lock(mu_);
    self = self_;
  }
  std::string payload;
  if (rpc::Encode(rpc::MsgPack, Request_ReleaseUser{userId, self}, payload)) co_return false;
  std::shared_ptr<rpc::Client> client = clientFor(key);
  auto call = client->Invoke(kReleaseMethod, std::move(payload));
  rpc::RawReply raw = co_await std::move(call);
  // An instance that refuses connections (it died; its record may not have
  // lapsed yet), or one that left and cannot be reached, holds nothing.
  if (raw.error) {
    if (raw.refused || (departed && raw.unsent)) {
      markDown(key);
      co_return true;
    }
    log::Release("ownership.acquire userId[%d] %s did not answer: %v", userId, key, raw.error);
    co_return false;
  }
  Response_ReleaseUser answer;
  if (rpc::Decode(raw.message.header.Encoding(), raw.message.payload, answer)) co_return false;
  co_return answer.Released;
}

rpc::Task<Error> Ownership::ReleaseUser(rpc::Context&, const Request_ReleaseUser& req, Response_ReleaseUser& reply) {
  const int64_t userId = req.UserId;
  bool loaded = true;
  {
    std::lock_guard lock(mu_);
    if (self_.empty() || req.From.empty() || req.From == self_) co_return Error();
    bool grant;
    if (leaving_) {
      grant = true;
    } else if (const std::string* to = releasedToLocked(userId); to && *to != req.From) {
      grant = false;  // released to an instance this view does not know yet: only it hands the user on
    } else if (!knownLocked(req.From)) {
      grant = true;  // an instance newer than this view
    } else {
      grant = OwnerOf(userId, members_) == req.From;
    }
    if (!grant) co_return Error();
    // Calls of the user go there from now on; the view routes there already
    // when it knows the instance.
    if (!knownLocked(req.From)) releasedTo_[userId] = {req.From, std::chrono::steady_clock::now()};
    loaded = !acquiring_.erase(userId);  // an acquisition under way here loads nothing: it fails
    updateSoloLocked();
  }
  if (loaded) {
    auto release = release_(userId);
    if (!co_await std::move(release)) {
      std::lock_guard lock(mu_);
      if (auto it = releasedTo_.find(userId); it != releasedTo_.end() && it->second.to == req.From) releasedTo_.erase(it);
      updateSoloLocked();
      co_return Error();
    }
  }
  handOvers().Inc();
  reply.Released = true;
  co_return Error();
}

rpc::Task<void> Ownership::Leave() {
  {
    std::lock_guard lock(mu_);
    if (solo_.load(std::memory_order_relaxed)) co_return;  // alone: nobody to hand users to
    leaving_ = true;
    updateSoloLocked();
  }
  auto all = releaseAll_();
  co_await std::move(all);
}

}  // namespace hp::micros_common
