/*
 * Writes one server's records to Consul and renews the session-bound ones before they lapse. Start
 * creates the client, writes the base record and launches the threads; Register needs that client,
 * and adds a name to services_, the list each Update round walks. Node records go through putNode
 * to putWithTTL, which binds the value to a session, and putNode then extends the lease if there
 * is one. Between those rounds the lease thread renews the stored session, and runs Update itself
 * when the registry has forgotten it. Where both locks are needed, records_mu_ is taken before
 * session_mu_.
 */
#include "registry/consul_plugin.hpp"

#include "platform/settings.hpp"
#include "registry/report.hpp"
#include "utils/metrics.hpp"
#include "utils/printf.hpp"
#include "utils/url_query.hpp"

namespace hp::registry {
using utils::EncodeQuery;
using utils::ParseQuery;
using utils::PathEscape;
using utils::QueryValues;
namespace {

// An attempt that fails at any request starts over by reading the key again, without a pause.
constexpr int kSessionAttempts = 5;
// Consul refuses new locks on a key for this long after its session was invalidated. Its default
// of 15 seconds would hold up the re-creation of a lapsed record.
constexpr std::chrono::milliseconds kLockDelay{1};
constexpr const char* kLeaseHeldMetric = "hp_registry_lease_held";

// An empty text counts as blank too, since the search finds nothing in it.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

}  // namespace

ConsulRegisterPlugin::ConsulRegisterPlugin(ConsulPluginOptions options) : options_(std::move(options)) {
  if (!options_.lease) return;
  // The read holds the lease itself, not the plugin: a render may still run
  // it after the plugin is gone.
  metrics::GaugeFunc(kLeaseHeldMetric, "1 while this instance holds its registry lease and may act on its users.", {},
                     [lease = options_.lease] { return lease->Valid() ? 1.0 : 0.0; });
}

// Destroying a std::thread that is still joinable terminates the process, so Stop must have joined
// both before the members go.
ConsulRegisterPlugin::~ConsulRegisterPlugin() {
  Stop();
  if (options_.lease) metrics::GaugeFunc(kLeaseHeldMetric, "", {}, {});
}

Error ConsulRegisterPlugin::Start() {
  if (client_) return Error("registry plugin already started");
  if (options_.ConsulServers.size() != 1) {
    return ReportedError(utils::Sprintf("cannot create consul registry: %s",
                                   options_.ConsulServers.empty() ? "no registry address"
                                                                  : "consul does not support multiple endpoints"));
  }
  auto client = ConsulClient::New(options_.ConsulServers.front());
  if (!client.ok()) return ReportedError(utils::Sprintf("cannot create consul registry: %v", client.error()));
  client_ = std::move(client.value());

  // Must come before the first write, because nodeKey and putPaths build on this path: "/services"
  // gives keys such as "services/task".
  if (options_.BasePath.starts_with('/')) options_.BasePath.erase(0, 1);
  if (Error err = putWithTTL(options_.BasePath, platform::Settings().BaseRecordMarker)) {
    return ReportedError(utils::Sprintf("cannot create consul path %s: %v", options_.BasePath, err));
  }
  // The threads read client_ and options_ without a lock, so both must be final before this point.
  update_thread_ = std::thread([this] { updateLoop(); });
  if (options_.lease) lease_thread_ = std::thread([this] { leaseLoop(); });
  return {};
}

// The joins wait for a round in progress, including its requests to the agent. A second call finds
// nothing to join, so the destructor may follow an explicit Stop.
void ConsulRegisterPlugin::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (update_thread_.joinable()) update_thread_.join();
  if (lease_thread_.joinable()) lease_thread_.join();
}

Error ConsulRegisterPlugin::Register(const std::string& name, const std::string& metadata) {
  if (blank(name)) return Error("Register service `name` can't be empty");
  if (!client_) return Error("registry plugin not started");
  std::lock_guard lock(records_mu_);
  if (Error err = putPaths(name)) return err;
  const std::string key = nodeKey(name);
  if (Error err = putNode(key, metadata)) return ReportedError(utils::Sprintf("cannot create consul path %s: %v", key, err));

  // Reached only once the node record is written, so a failed first registration is never renewed.
  // A repeated name replaces its metadata, which keeps one entry per name.
  for (auto& [known, knownMetadata] : services_) {
    if (known == name) {
      knownMetadata = metadata;
      return {};
    }
  }
  services_.emplace_back(name, metadata);
  return {};
}

Error ConsulRegisterPlugin::Unregister(const std::string& name) {
  std::lock_guard lock(records_mu_);
  // With nothing registered this succeeds, even for a blank name. It also guards client_ below: a
  // name gets into the list only after Register has found the client set.
  if (services_.empty()) return {};
  if (blank(name)) return Error("Unregister service `name` can't be empty");
  // Forgotten first, whatever follows: a server being stopped is not
  // announced again, and a record the delete misses lapses unrenewed.
  std::erase_if(services_, [&](const auto& service) { return service.first == name; });
  if (Error err = putPaths(name)) return err;

  const std::string key = nodeKey(name);
  // The lookup turns a record that is already gone into a reported failure.
  auto entry = client_->Get(key);
  if (!entry.ok()) return ReportedError(utils::Sprintf("cannot remove consul path %s: %v", key, entry.error()));
  if (!entry.value()) return ReportedError(utils::Sprintf("cannot remove consul path %s: %s", key, "key not found"));
  if (Error err = client_->Delete(key)) return ReportedError(utils::Sprintf("cannot remove consul path %s: %v", key, err));
  return {};
}

void ConsulRegisterPlugin::HandleConnAccept() { connections_.Mark(); }

void ConsulRegisterPlugin::PreCall() { calls_.Mark(); }

void ConsulRegisterPlugin::Update() {
  if (!client_) return;
  // The meters count for the whole plugin, so every name gets the same rates: 30 calls in 20
  // seconds give "1.50".
  const std::string calls = utils::Sprintf("%.2f", calls_.RateMean());
  const std::string connections = utils::Sprintf("%.2f", connections_.RateMean());
  std::lock_guard lock(records_mu_);
  for (const auto& [name, metadata] : services_) {
    const std::string key = nodeKey(name);
    auto entry = client_->Get(key, true);
    if (!entry.ok() || !entry.value()) {
      const Error reason = entry.ok() ? Error("key not found") : entry.error();
      Reportf("can't get data of node: %s, will re-create, because of %v", key, reason);
      if (Error err = putNode(key, metadata)) Reportf("cannot re-create consul path %s: %v", key, err);
      continue;
    }
    // Starts from the value in the registry, not from the remembered metadata, so other fields
    // changed there survive the round; only the two rates are replaced.
    QueryValues values = ParseQuery(entry.value()->Value);
    values["calls"] = {calls};
    values["connections"] = {connections};
    (void)putNode(key, EncodeQuery(values));  // the next round tries again
  }
}

// Takes over the key's session or creates and binds a new one, renews it, and writes the value
// last. The outputs are set only on success.
Error ConsulRegisterPlugin::putWithTTL(const std::string& key, const std::string& value, std::string* sessionOut,
                                       std::chrono::steady_clock::time_point* renewedAt) {
  for (int attempt = 0; attempt < kSessionAttempts; ++attempt) {
    auto entry = client_->Get(key);
    if (!entry.ok()) continue;
    std::string session;
    if (entry.value() && !entry.value()->Session.empty()) {
      // A key bound to one session cannot be acquired by another, so the existing one is reused.
      // For a base path shared by several servers, that may be a session another server created.
      session = entry.value()->Session;
    } else {
      auto created = client_->CreateSession({options_.SessionTTL, "delete", kLockDelay});
      if (!created.ok()) continue;
      auto acquired = client_->Acquire(key, created.value(), kLockFlagValue);
      // False means another session took the key after the read; the next attempt reads the key
      // again and can take up that session.
      if (!acquired.ok() || !acquired.value()) continue;
      session = created.value();
    }
    // Read before the request leaves: the registry restarts the TTL later than this, so a lease
    // counted from here ends early, not late.
    const auto sent = std::chrono::steady_clock::now();
    auto renewed = client_->Renew(session);
    if (!renewed.ok() || !renewed.value()) continue;
    // The value goes in through the session: a key deleted meanwhile comes
    // back bound to it, and one another session took fails the attempt.
    auto written = client_->Acquire(key, session, kLockFlagValue, value);
    if (written.ok() && written.value()) {
      if (sessionOut) *sessionOut = std::move(session);
      if (renewedAt) *renewedAt = sent;
      return {};
    }
  }
  return Error("cannot set or renew session for ttl, unable to operate on sessions");
}

Error ConsulRegisterPlugin::putPaths(const std::string& name) {
  const std::string serviceKey = options_.BasePath + "/" + name;
  const std::pair<const std::string&, const std::string&> records[] = {
      {options_.BasePath, platform::Settings().BaseRecordMarker},
      {serviceKey, name},
  };
  for (const auto& [key, value] : records) {
    if (Error err = client_->Put(key, value, kLockFlagValue)) {
      return ReportedError(utils::Sprintf("cannot create consul path %s: %v", key, err));
    }
  }
  return {};
}

std::string ConsulRegisterPlugin::nodeKey(const std::string& name) const {
  return options_.BasePath + "/" + name + "/" + options_.ServiceAddress;
}

Error ConsulRegisterPlugin::putNode(const std::string& key, const std::string& value) {
  std::string session;
  std::chrono::steady_clock::time_point renewedAt;
  if (Error err = putWithTTL(key, value, &session, &renewedAt)) return err;
  if (options_.lease) {
    std::lock_guard lock(session_mu_);
    leaseSession_ = std::move(session);
    options_.lease->Renewed(renewedAt);
  }
  return {};
}

void ConsulRegisterPlugin::renewLease(ConsulClient& client) {
  std::string session;
  {
    std::lock_guard lock(session_mu_);
    session = leaseSession_;
  }
  if (session.empty()) return;  // no node record yet, or it lapsed: the update round writes it again
  // A failed renewal is tried again at once: one lost request must not cost the lease.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto sent = std::chrono::steady_clock::now();
    auto renewed = client.Renew(session);
    if (renewed.ok() && renewed.value()) {
      options_.lease->Renewed(sent);
      return;
    }
    if (renewed.ok()) {  // the registry no longer knows the session: it lapsed, and the record with it
      options_.lease->Lost();
      {
        std::lock_guard lock(session_mu_);
        // An update round may have stored a new session while the request ran; that one must stay.
        // The lock is released before Update, because putNode takes it again.
        if (leaseSession_ == session) leaseSession_.clear();
      }
      Update();  // the record written again at once, under a new session and lease
      return;
    }
  }
}

// A client serialises its requests, hence a second one here. A TTL of 10 seconds gives a round
// every 3333 ms, so after one failed round the next is still due before the TTL runs out.
void ConsulRegisterPlugin::leaseLoop() {
  auto client = ConsulClient::New(options_.ConsulServers.front());
  if (!client.ok()) {
    Reportf("cannot renew the lease: %v", client.error());
    return;
  }
  while (waitFor(options_.SessionTTL / 3)) renewLease(*client.value());
}

// The predicate is checked under stop_mu_, where Stop sets the flag, so a stop just before the
// wait is not missed and a spurious wakeup does not end it early.
bool ConsulRegisterPlugin::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void ConsulRegisterPlugin::updateLoop() {
  while (waitFor(options_.UpdateInterval)) Update();
}

}  // namespace hp::registry
