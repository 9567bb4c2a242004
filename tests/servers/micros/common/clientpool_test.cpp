/*
 * Runs the client pool and the registry discovery against real servers on loopback and a
 * development registry agent. A typical test starts servers, lists them in the registry, takes a
 * handle from the pool, and checks which port answers and which log lines appear. List changes and
 * closed connections are noticed in the background, so those checks poll with a time limit instead
 * of looking once.
 */
#include "servers/micros/common/clientpool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "fixtures/log_capture.hpp"
#include "platform/settings.hpp"
#include "registry/consul_client.hpp"
#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "servers/micros/common/discoverypool.hpp"
#include "servers/micros/common/registry_discovery.hpp"
#include "support/dev_registry.hpp"
#include "support/process.hpp"

namespace hp::micros_common {
namespace {

using std::chrono::seconds;
using testing::Eventually;

struct EchoArgs {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field("Name", &EchoArgs::Name)}; }
};

struct EchoReply {
  std::string Data;  // the port of the server that answered
  static constexpr auto Fields() { return std::tuple{Field("Data", &EchoReply::Data)}; }
};

// A peer server answering "Echo" under the given service names with its port.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port. Start stores the one it got, so a Stop followed by a
  // Start comes back under the same address and the same registry key.
  explicit EchoServer(std::vector<std::string> names, uint16_t port = 0) : names_(std::move(names)), port_(port) {
    Start();
  }
  ~EchoServer() { Stop(); }

  // Builds a new rpc::Server, since Stop destroys the old one. The names share one receiver, which
  // outlives restarts, so Calls() counts across names and across restarts.
  void Start() {
    server_ = std::make_unique<rpc::Server>();
    for (const auto& name : names_) {
      rpc::Service s;
      s.Method("Echo", receiver_, &Receiver::Echo);
      server_->Register(name, std::move(s), "");
    }
    thread_ = std::thread([this] { server_->Serve("tcp", "127.0.0.1:" + std::to_string(port_)); });
    // Serve runs on its own thread, so the port is not known at once. Going on too early would
    // store 0, and Key() would then list an address nobody can reach.
    ASSERT_TRUE(Eventually([&] { return server_->Port() != 0; }, seconds(5)));
    port_ = server_->Port();
    receiver_->port = port_;
  }
  // Closes every connection to this server.
  void Stop() {
    // Makes a second Stop harmless: the destructor calls it again after a test has already stopped
    // the server.
    if (!server_) return;
    // The order matters: Shutdown lets Serve return, the join waits for that, and the server is
    // destroyed once no thread is inside it.
    server_->Shutdown();
    thread_.join();
    server_.reset();
  }

  std::string Key() const { return "tcp@127.0.0.1:" + std::to_string(port_); }
  std::string Port() const { return std::to_string(port_); }
  int Calls() const { return receiver_->calls; }

 private:
  struct Receiver {
    // Atomic because Start writes the port while the server is already running, and the test
    // thread reads the call count.
    std::atomic<uint16_t> port{0};
    std::atomic<int> calls{0};
    rpc::Task<Error> Echo(rpc::Context&, const EchoArgs&, EchoReply& reply) {
      ++calls;
      reply.Data = std::to_string(port.load());
      co_return Error();
    }
  };

  const std::vector<std::string> names_;
  uint16_t port_;
  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
  std::unique_ptr<rpc::Server> server_;
  std::thread thread_;
};

// A registry agent that takes connections and never answers, until released:
// then every connection it held is reset.
class SilentAgent {
 public:
  // The address leaves the port at 0, so the system assigns one and getsockname reads it back. The
  // kernel completes handshakes for the backlog, so clients connect normally and then wait for an
  // answer that does not come.
  SilentAgent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 16);  // connections wait in the backlog, never accepted
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentAgent() { Release(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor does not close the same descriptor number a
    // second time.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The port of the server that answered, or the error.
Result<std::string> echo(rpc::Client& client) {
  EchoReply reply;
  // An Error tests true when the call failed and then becomes the failed Result; the reply is not
  // looked at in that case.
  if (Error err = rpc::SyncWait(client.Call("Echo", EchoArgs{"hi"}, reply))) return err;
  return reply.Data;
}

std::string failedLine(const std::string& pool, const std::string& name, const std::string& registry) {
  return "[R]" + pool + ".openConnection [" + name + "] [" + registry + "] failed";
}

class ClientPoolTest : public ::testing::Test {
 protected:
  testing::LogCapture log;
  testing::DevRegistry agent;

  std::shared_ptr<rpc::Client> client(const std::string& name) {
    return rpc::SyncWait(GetClientPool().GetClient(name, agent.Address()));
  }

  // Lists `server` under `name` the way the registry plugin does.
  void announce(const std::string& name, const EchoServer& server) {
    auto writer = registry::ConsulClient::New(agent.Address());
    ASSERT_TRUE(writer.ok());
    std::string base = platform::Settings().RegistryBasePath;
    if (base.starts_with('/')) base.erase(0, 1);
    // The key alone carries the server's address; the value stays empty.
    ASSERT_FALSE(writer.value()->Put(base + "/" + name + "/" + server.Key(), "", registry::kLockFlagValue));
  }
};

// Each test uses peer names of its own: the pools live as long as the process.

TEST_F(ClientPoolTest, OneDiscoveryAndOneHandleUseBothServersOfAPeer) {
  EchoServer a({"task"}), b({"task"});
  announce("task", a);
  announce("task", b);

  // Concurrent first calls share one opening.
  std::vector<std::shared_ptr<rpc::Client>> got(8);
  std::vector<std::thread> callers;
  // Each thread writes its own slot of a vector that is already at full size, so no lock is
  // needed; the slots are read after the joins.
  for (auto& slot : got) callers.emplace_back([&] { slot = client("task"); });
  for (auto& t : callers) t.join();
  const std::shared_ptr<rpc::Client> handle = got.front();
  for (const auto& c : got) EXPECT_EQ(c.get(), handle.get());
  EXPECT_EQ(log.Count("[D]discoverypool openConnection task"), 1);

  std::set<std::string> answeredBy;
  for (int i = 0; i < 100; ++i) answeredBy.insert(echo(*client("task")).value());
  EXPECT_EQ(answeredBy, (std::set<std::string>{a.Port(), b.Port()}));
  // One connection per server. The next hundred calls reuse them, so the count stays at 2 while
  // the servers together reach 200 calls.
  EXPECT_EQ(handle->ConnectionsOpened(), 2u);

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(echo(*client("task")).ok());
  EXPECT_EQ(handle->ConnectionsOpened(), 2u);
  EXPECT_EQ(a.Calls() + b.Calls(), 200);
  EXPECT_EQ(client("task"), handle);
  EXPECT_EQ(log.CountStarting("[R]"), 0);
}

TEST_F(ClientPoolTest, APeerWithoutRecordsHasNoServerUntilOneRegisters) {
  const auto handle = client("notification");
  // A peer without records is not a failed opening: the handle exists, nothing is logged under
  // [R], and it is the call through it that fails.
  EXPECT_TRUE(handle->Servers().empty());
  EXPECT_EQ(echo(*handle).error().message(), "can not found any server");
  EXPECT_EQ(log.Count("[D]discoverypool openConnection notification"), 1);
  EXPECT_EQ(log.CountStarting("[R]"), 0);

  EchoServer server({"notification"});
  announce("notification", server);
  // The watch delivers the new server to the handle already made...
  ASSERT_TRUE(Eventually([&] { return handle->Servers().size() == 1; }, seconds(5)));
  EXPECT_EQ(echo(*handle).value(), server.Port());
  // ...and a handle opened afterwards starts with it, on the same discovery.
  GetClientPool().RemoveClient("notification");
  const auto reopened = client("notification");
  EXPECT_NE(reopened, handle);
  EXPECT_EQ(echo(*reopened).value(), server.Port());
  EXPECT_EQ(log.Count("[D]discoverypool openConnection notification"), 1);

  // The dropped handle's open connection is closed in the background without
  // its close hook, so the newer entry stays.
  ASSERT_TRUE(Eventually([&] { return echo(*handle).error().message() == rpc::kErrClientClosed; }, seconds(5)));
  EXPECT_EQ(log.CountStarting("[D]client_event.ClientConnectionClose"), 0);
  EXPECT_EQ(client("notification"), reopened);
}

TEST_F(ClientPoolTest, AStalledRegistryHoldsUpOnlyThePeerBeingOpened) {
  SilentAgent silent;
  // The pool's fallback address has the fixed port 8600, so this server must listen exactly there.
  EchoServer fallback({"stalled"}, 8600);
  // Neither task is awaited yet, which leaves the test thread free to open another peer while both
  // are pending.
  auto first = GetClientPool().GetClient("stalled", silent.Address());
  auto second = GetClientPool().GetClient("stalled", silent.Address());
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());

  EchoServer other({"unhindered"});
  announce("unhindered", other);
  EXPECT_EQ(echo(*client("unhindered")).value(), other.Port());

  // Must come before the waits below, since both openings hang on this agent. The reset turns the
  // stall into a failure, and the fallback takes over.
  silent.Release();
  const auto handle = rpc::SyncWait(std::move(first));
  // The same handle for both callers, and one failure line per pool, show that the second call
  // joined the first opening.
  EXPECT_EQ(rpc::SyncWait(std::move(second)), handle);
  EXPECT_EQ(echo(*handle).value(), "8600");
  EXPECT_EQ(log.Count(failedLine("discoverypool", "stalled", silent.Address())), 1);
  EXPECT_EQ(log.Count(failedLine("clientpool", "stalled", silent.Address())), 1);
}

TEST_F(ClientPoolTest, WithoutTheRegistryTheFallbackServerIsUsedUntilTheEntryIsDropped) {
  agent.Stop();
  EchoServer fallback({"dbengine"}, 8600);

  const auto handle = client("dbengine");
  EXPECT_EQ(echo(*handle).value(), "8600");
  const std::vector<std::string> failed = {failedLine("discoverypool", "dbengine", agent.Address()),
                                           failedLine("clientpool", "dbengine", agent.Address())};
  // Compares the whole log, so the order counts, discovery before client, and any further line of
  // any level would fail the test.
  EXPECT_EQ(log.Lines(), failed);

  // The fallback handle has no close hook: losing its connection keeps it.
  fallback.Stop();
  EXPECT_FALSE(echo(*handle).ok());
  // Comes back on 8600, because the server keeps its port across a restart; the handle already
  // held can then reach it again.
  fallback.Start();
  EXPECT_EQ(echo(*client("dbengine")).value(), "8600");
  EXPECT_EQ(client("dbengine"), handle);
  EXPECT_EQ(log.CountStarting("[D]client_event.ClientConnectionClose"), 0);

  // Once dropped, the next call asks the registry again.
  agent.Start();
  EchoServer listed({"dbengine"});
  announce("dbengine", listed);
  // Dropped after the agent is back and the server is listed, because the next call opens with
  // what the registry holds at that moment.
  GetClientPool().RemoveClient("dbengine");
  const auto reopened = client("dbengine");
  EXPECT_NE(reopened, handle);
  EXPECT_EQ(echo(*reopened).value(), listed.Port());
  // The failed discovery was not kept: this line appears for the first time now. The two [R] lines
  // are still those of the first opening.
  EXPECT_EQ(log.Count("[D]discoverypool openConnection dbengine"), 1);
  EXPECT_EQ(log.CountStarting("[R]"), 2);
}

TEST_F(ClientPoolTest, AClosedConnectionDropsTheEntryAndTheNextCallOpensANewHandle) {
  EchoServer server({"item_inventory"});
  announce("item_inventory", server);
  const auto handle = client("item_inventory");
  // Opens a connection. Without one, stopping the server would close nothing and the close hook
  // would not run.
  ASSERT_TRUE(echo(*handle).ok());
  // Kept for comparison after the reopening, to show that losing a connection replaces the client
  // handle but not the discovery.
  const auto discovery = rpc::SyncWait(getDiscovery("item_inventory", agent.Address()));

  // Removing a name the pool does not hold changes nothing for the other entries.
  GetClientPool().RemoveClient("no_such_peer");
  EXPECT_EQ(client("item_inventory"), handle);

  server.Stop();
  ASSERT_TRUE(Eventually([&] { return log.Count("[D]client_event.ClientConnectionClose [item_inventory]") == 1; },
                         seconds(5)));
  // The dropped handle is closed in the background; a caller still holding
  // it fails at once from then on.
  ASSERT_TRUE(Eventually([&] { return echo(*handle).error().message() == rpc::kErrClientClosed; }, seconds(5)));

  // Restarts on the same port, so the record already in the registry still fits and need not be
  // announced again.
  server.Start();
  const auto reopened = client("item_inventory");
  EXPECT_NE(reopened, handle);
  EXPECT_EQ(echo(*reopened).value(), server.Port());
  EXPECT_EQ(rpc::SyncWait(getDiscovery("item_inventory", agent.Address())), discovery);
  EXPECT_EQ(log.Count("[D]discoverypool openConnection item_inventory"), 1);
  // Closing the old handle reached no plugin: only one hook line.
  EXPECT_EQ(log.CountStarting("[D]client_event.ClientConnectionClose"), 1);
}

TEST_F(ClientPoolTest, ADroppedSubscriptionReceivesNoMoreLists) {
  auto discovery = NewRegistryDiscovery("watched", agent.Address());
  ASSERT_TRUE(discovery.ok()) << discovery.error().message();
  std::mutex mu;
  std::vector<std::vector<rpc::ServerEntry>> delivered;  // guarded by mu
  // The callback can run while the test thread reads, so both sides take the lock. The returned
  // subscription keeps deliveries coming until it is reset.
  auto subscription = discovery.value()->Subscribe([&](std::vector<rpc::ServerEntry> list) {
    std::lock_guard lock(mu);
    delivered.push_back(std::move(list));
  });
  // Returns a copy made under the lock, so the checks work on a stable snapshot.
  auto deliveries = [&] {
    std::lock_guard lock(mu);
    return delivered;
  };

  EchoServer first({"watched"});
  announce("watched", first);
  ASSERT_TRUE(Eventually([&] { return !deliveries().empty() && deliveries().back().size() == 1; }, seconds(5)));
  EXPECT_EQ(deliveries().back().front(), (rpc::ServerEntry{first.Key(), ""}));

  subscription.reset();
  // Counted after the reset. Once GetServices shows both servers, the discovery has taken in the
  // change, so a list still sent to the callback would raise this count.
  const size_t before = deliveries().size();
  EchoServer second({"watched"});
  announce("watched", second);
  ASSERT_TRUE(Eventually([&] { return discovery.value()->GetServices().size() == 2; }, seconds(5)));
  EXPECT_EQ(deliveries().size(), before);
}

// Handles created while servers are added and removed: a change that arrives
// while a handle is being created reaches it, so every handle ends up on the
// registry's list.
TEST_F(ClientPoolTest, AHandleCreatedDuringAChangeMissesNoList) {
  constexpr int kListed = 300;
  constexpr int kChanges = 40;
  constexpr size_t kMaxHandles = 400;  // per change
  auto writer = registry::ConsulClient::New(agent.Address());
  ASSERT_TRUE(writer.ok());
  std::string prefix = platform::Settings().RegistryBasePath + "/churn/";
  if (prefix.starts_with('/')) prefix.erase(0, 1);
  // These addresses are listed but never called, so nothing has to listen on them.
  auto server = [](int i) { return "tcp@127.0.0.1:" + std::to_string(10000 + i); };
  for (int i = 0; i < kListed; ++i) ASSERT_FALSE(writer.value()->Put(prefix + server(i), "", registry::kLockFlagValue));
  auto discovery = NewRegistryDiscovery("churn", agent.Address());
  ASSERT_TRUE(discovery.ok()) << discovery.error().message();
  ASSERT_EQ(discovery.value()->GetServices().size(), size_t{kListed});

  int missed = 0;
  size_t created = 0;
  for (int change = 0; change < kChanges; ++change) {
    std::atomic<bool> changed{false};
    // Filled by the creator thread alone; the test thread reads it after the join, so it needs no
    // lock.
    std::vector<std::shared_ptr<rpc::Client>> handles;
    std::thread creator([&] {
      while (!changed && handles.size() < kMaxHandles) {
        handles.push_back(rpc::Client::New("churn", rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                                           discovery.value()));
      }
    });
    // Even changes add a server, odd ones remove it again.
    const std::string key = prefix + server(kListed + change / 2);
    ASSERT_FALSE(change % 2 == 0 ? writer.value()->Put(key, "", registry::kLockFlagValue) : writer.value()->Delete(key));
    const size_t want = kListed + (change % 2 == 0 ? 1 : 0);
    EXPECT_TRUE(Eventually([&] { return discovery.value()->GetServices().size() == want; }, seconds(5)));
    // Set once the discovery shows the new list, so handle creation spans the moment of the change
    // unless the cap of 400 ends it earlier.
    changed = true;
    creator.join();
    created += handles.size();
    // Handles may lag a little, so they get half a second. One that missed the change would keep
    // the old size and count this change as missed.
    const bool allCurrent = Eventually(
        [&] {
          return std::all_of(handles.begin(), handles.end(), [&](const auto& h) { return h->Servers().size() == want; });
        },
        std::chrono::milliseconds(500));
    missed += !allCurrent;
  }
  std::cout << "[pool-figures] " << kChanges << " changes with " << kListed << " servers listed, " << created
            << " handles created during them: " << missed << " changes left a handle on the old list\n";
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace hp::micros_common
