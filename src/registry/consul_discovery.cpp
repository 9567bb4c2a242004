/*
 * Keeps the list of servers under one Consul prefix current and hands new lists to watchers. New
 * fetches the first list itself, so a failure there reaches the caller, then starts a thread whose
 * watchLoop repeats blocking queries, stores each new list for GetServices and offers it to the
 * queues given out by WatchService. Separate mutexes guard the list, the queues and the closed
 * flag. Close stops the thread before it closes the queues, unless it is called on that very
 * thread.
 */
#include "registry/consul_discovery.hpp"

#include <algorithm>

#include "registry/report.hpp"

namespace hp::registry {
namespace {

constexpr std::chrono::seconds kWaitTime{15};  // longest wait of one blocking query

}  // namespace

// Consul matches by bare prefix, so a query for "services/Foo" also returns "services/Foobar/x";
// the added slash drops it. The key "services/Foo/" is dropped too, and "services/Foo/a" gives the
// name "a".
ServerList ServersUnder(std::string_view prefix, const std::vector<KvEntry>& entries) {
  const std::string dir = std::string(prefix) + "/";
  ServerList servers;
  for (const KvEntry& e : entries) {
    if (e.Key.size() > dir.size() && e.Key.starts_with(dir)) servers.push_back({e.Key.substr(dir.size()), e.Value});
  }
  return servers;
}

Result<std::shared_ptr<ConsulDiscovery>> ConsulDiscovery::New(std::string_view basePath, std::string_view servicePath,
                                                              const std::vector<std::string>& consulAddrs,
                                                              DiscoveryOptions options) {
  if (consulAddrs.size() != 1) {
    return ReportedError(utils::Sprintf(
        "cannot create store: %s", consulAddrs.empty() ? "no registry address" : "consul does not support multiple endpoints"));
  }
  auto client = ConsulClient::New(consulAddrs.front());
  if (!client.ok()) return ReportedError(utils::Sprintf("cannot create store: %v", client.error()));

  std::string prefix = std::string(basePath) + "/" + std::string(servicePath);
  // Consul keys have no leading slash: "/services" and "Foo" become "services/Foo".
  if (prefix.starts_with('/')) prefix.erase(0, 1);
  if (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();

  auto listed = client.value()->List(prefix);
  if (!listed.ok()) {
    return ReportedError(utils::Sprintf("cannot get services of from registry: %v, err: %v", prefix, listed.error()));
  }
  std::shared_ptr<ConsulDiscovery> discovery(new ConsulDiscovery(prefix, std::move(client.value()), options));
  // Needs no lock, as the watch thread is not running yet.
  discovery->servers_ = ServersUnder(prefix, listed.value().Entries);
  discovery->watch_thread_ = std::thread([d = discovery.get()] { d->watchLoop(); });
  return discovery;
}

ConsulDiscovery::ConsulDiscovery(std::string prefix, std::unique_ptr<ConsulClient> client, DiscoveryOptions options)
    : prefix_(std::move(prefix)), options_(options), client_(std::move(client)) {}

ConsulDiscovery::~ConsulDiscovery() { Close(); }

ServerList ConsulDiscovery::GetServices() const {
  std::shared_lock lock(servers_mu_);
  return servers_;
}

std::shared_ptr<ServerListQueue> ConsulDiscovery::WatchService() {
  auto queue = std::make_shared<ServerListQueue>();
  std::lock_guard lock(watchers_mu_);
  // close_mu_ stays held to the end of the else branch. A queue is thus either added before
  // closed_ is set, and closed later by Close, or closed right here; none is left open.
  if (std::lock_guard closeLock(close_mu_); closed_) {
    queue->Close();
  } else {
    watchers_.push_back(queue);
  }
  return queue;
}

void ConsulDiscovery::RemoveWatcher(const std::shared_ptr<ServerListQueue>& queue) {
  {
    std::lock_guard lock(watchers_mu_);
    std::erase(watchers_, queue);
  }
  queue->Close();
}

void ConsulDiscovery::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  close_cv_.notify_all();
  client_->Close();
  if (watch_thread_.joinable() && watch_thread_.get_id() != std::this_thread::get_id()) watch_thread_.join();
  std::vector<std::shared_ptr<ServerListQueue>> watchers;
  {
    std::lock_guard lock(watchers_mu_);
    watchers.swap(watchers_);
  }
  for (auto& queue : watchers) queue->Close();
}

// True means closed. A delay of zero makes this a plain check of the flag; a longer one ends early
// when Close notifies.
bool ConsulDiscovery::pauseUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock lock(close_mu_);
  return close_cv_.wait_for(lock, delay, [this] { return closed_; });
}

void ConsulDiscovery::watchLoop() {
  std::optional<uint64_t> lastIndex;  // none: the watch's first query, which answers at once
  std::chrono::milliseconds delay = options_.RewatchDelay;
  while (!pauseUnlessClosed(std::chrono::milliseconds(0))) {
    auto listed = client_->List(prefix_, lastIndex, kWaitTime);
    if (pauseUnlessClosed(std::chrono::milliseconds(0))) break;
    if (!listed.ok()) {
      Report("chan is closed and will rewatch");
      // Without an index the next query answers at once, so changes missed during the failure are
      // picked up.
      lastIndex.reset();
      if (pauseUnlessClosed(delay)) break;
      // With a first delay of 1 s and a limit of 5 s, failures in a row pause for 1, 2, 4, 5 and 5
      // s; one success starts over.
      delay = std::min(delay * 2, options_.MaxRewatchDelay);
      continue;
    }
    delay = options_.RewatchDelay;
    if (lastIndex == listed.value().Index) {
      for (auto& queue : watchers()) queue->DropExpired();  // nothing new, but reports lists waiting too long
      continue;
    }
    lastIndex = listed.value().Index;
    ServerList servers = ServersUnder(prefix_, listed.value().Entries);
    {
      std::unique_lock lock(servers_mu_);
      servers_ = servers;
    }
    for (auto& queue : watchers()) queue->Offer(servers);
  }
  Report("discovery has been closed");
}

// Returns a copy, so that lists are offered to the queues without watchers_mu_ held.
std::vector<std::shared_ptr<ServerListQueue>> ConsulDiscovery::watchers() {
  std::lock_guard lock(watchers_mu_);
  return watchers_;
}

}  // namespace hp::registry
