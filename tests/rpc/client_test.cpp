/*
 * Runs a real client against loopback servers and checks how calls, connections and closing
 * behave. TestServer serves an echo receiver on its own thread and counts the calls reaching it,
 * while ListDiscovery hands the client a list the test controls. Call returns a task that gets
 * under way without being awaited, and the helper call() blocks on it through SyncWait. Two tests
 * play a refusing or hanging-up peer with plain sockets instead. Error texts, the server's call
 * count, ConnectionsOpened and the close hook together tell a single attempt from a retry or a
 * reconnect.
 */
#include "rpc/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "test_receiver.hpp"

namespace hp::rpc {
namespace {

using testing::EchoArgs;
using testing::EchoReply;
using testing::TestReceiver;

class CallCounter : public Plugin {
 public:
  void PreCall(std::string_view, std::string_view) override { ++calls; }
  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> calls{0};
};

// A server with the test receiver under "Echoer", on a port of its own.
class TestServer {
 public:
  TestServer() {
    server.AddPlugin(counter);
    server.Register("Echoer", TestReceiver::Service(std::make_shared<TestReceiver>()), "");
    // Port 0 lets the system choose. Port() stays 0 until the server listens, so the constructor
    // waits for it; otherwise Key() could name port 0.
    thread = std::thread([this] { server.Serve("tcp", "127.0.0.1:0"); });
    while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    // Serve occupies the thread until Shutdown, so joining first would wait forever.
    server.Shutdown();
    thread.join();
  }
  std::string Key() const { return "tcp@127.0.0.1:" + std::to_string(server.Port()); }

  Server server;
  std::shared_ptr<CallCounter> counter = std::make_shared<CallCounter>();
  std::thread thread;
};

// A discovery whose list the test sets.
class ListDiscovery : public Discovery {
 public:
  explicit ListDiscovery(std::vector<ServerEntry> list) : list_(std::move(list)) {}
  std::vector<ServerEntry> GetServices() override { return list_; }
  std::shared_ptr<void> Subscribe(std::function<void(std::vector<ServerEntry>)> onChange) override {
    onChange_ = std::move(onChange);
    // The token is only a non-null placeholder: releasing it does not clear onChange_, so Deliver
    // goes on working.
    return std::make_shared<int>(0);
  }
  void Close() override {}
  // Needs an earlier Subscribe, since calling an empty std::function throws. GetServices still
  // returns the list given at construction.
  void Deliver(std::vector<ServerEntry> list) { onChange_(std::move(list)); }

 private:
  std::vector<ServerEntry> list_;
  std::function<void(std::vector<ServerEntry>)> onChange_;
};

std::shared_ptr<Client> clientFor(std::shared_ptr<Discovery> d) {
  return Client::New("Echoer", FailMode::Failtry, SelectMode::RandomSelect, std::move(d));
}

Error call(Client& c, const std::string& method, const EchoArgs& args, EchoReply& reply) {
  return SyncWait(c.Call(method, args, reply));
}

class HookCounter : public ClientPlugin {
 public:
  Error ClientConnectionClose(ClientConnection&) override {
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};
};

TEST(Client, CallsAndKeepsOneConnectionPerServer) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  for (int i = 0; i < 3; ++i) {
    EchoReply reply;
    ASSERT_FALSE(call(*client, "Echo", {"abc", 1001}, reply));
    EXPECT_EQ(reply.Data, "abc");
    EXPECT_EQ(reply.UserId, 1001);
  }
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
}

TEST(Client, AnErrorReplyEndsTheCallAfterOneAttemptAndKeepsTheConnection) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  EchoReply reply;
  Error err = call(*client, "Fail", {"x"}, reply);
  EXPECT_EQ(err.message(), "failed on purpose");
  EXPECT_EQ(reply.Data, "partial x");  // the error reply's body is decoded too
  // Failtry allows further attempts, so a count of 1 shows that an error answered by the server is
  // not retried.
  EXPECT_EQ(server.counter->calls, 1);
  EXPECT_EQ(call(*client, "Missing", {}, reply).message(), "rpc: can't find method Missing");
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
}

TEST(Client, RepliesAreMatchedBySequenceNotOrder) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  EchoArgs slowArgs{"slow"};
  slowArgs.DelayMs = 300;
  EchoReply slowReply, fastReply;
  Task<Error> slow = client->Call("Slow", slowArgs, slowReply);
  EXPECT_FALSE(SyncWait(client->Call("Echo", EchoArgs{"fast"}, fastReply)));
  // Slow was sent first and is still waiting out its 300 ms when Echo has its answer. Pairing
  // replies by arrival would have given this task the text "fast".
  EXPECT_FALSE(slow.done());
  EXPECT_FALSE(SyncWait(std::move(slow)));
  EXPECT_EQ(slowReply.Data, "slow");
  EXPECT_EQ(fastReply.Data, "fast");
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
}

TEST(Client, ACallPastItsTimeLimitFailsOnceAndTheConnectionGoesOn) {
  TestServer server;
  auto client = Client::New("Echoer", FailMode::Failtry, SelectMode::RandomSelect, NewFixedDiscovery(server.Key(), ""),
                            ClientOptions{.CallTimeout = std::chrono::milliseconds(100)});
  EchoArgs slowArgs{"slow"};
  slowArgs.DelayMs = 600;
  EchoReply reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*client, "Slow", slowArgs, reply).message(), "call timed out after 100 ms");
  // Under the server's 600 ms delay, so the limit ended the call and not the reply; the 450 ms
  // above the limit is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  EXPECT_EQ(server.counter->calls, 1);  // not retried: the server may have acted on it

  // The late reply is dropped; answered calls on the same connection are not limited.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // At least 700 ms have passed since the slow call began, so its 600 ms reply should be in by
  // now. Handing it to this call would leave "slow" in Data.
  EXPECT_FALSE(call(*client, "Echo", {"after"}, reply));
  EXPECT_EQ(reply.Data, "after");
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
}

TEST(Client, AKeyWithAnEmptyHostCallsThisHost) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery("tcp@:" + std::to_string(server.server.Port()), ""));
  EchoReply reply;
  EXPECT_FALSE(call(*client, "Echo", {"here"}, reply));
  EXPECT_EQ(reply.Data, "here");
}

TEST(Client, OneWayCallsCompleteOnceWritten) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  EXPECT_FALSE(SyncWait(client->Send("Echo", EchoArgs{"x"})));
  // Success of Send only means the request was written, so the server may not have seen it yet;
  // poll for up to about a second (200 times 5 ms).
  for (int i = 0; i < 200 && server.counter->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.counter->calls, 1);
}

TEST(Client, FailsAtOnceWithoutServersOrAfterClose) {
  EchoReply reply;
  auto empty = clientFor(std::make_shared<ListDiscovery>(std::vector<ServerEntry>{}));
  EXPECT_EQ(call(*empty, "Echo", {}, reply).message(), "can not found any server");

  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  client->Close();
  EXPECT_EQ(call(*client, "Echo", {}, reply).message(), kErrClientClosed);
  // Neither a call nor a connection was made: the closed client refuses before dialling.
  EXPECT_EQ(server.counter->calls, 0);
  EXPECT_EQ(client->ConnectionsOpened(), 0u);
}

TEST(Client, ARefusingServerFailsWithTheConnectError) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so bind gets port 0 and picks a free one, which getsockname reads back. Closing the
  // socket without listening leaves a port that refuses connections.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto client = clientFor(NewFixedDiscovery("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), ""));
  EchoReply reply;
  Error err = call(*client, "Echo", {}, reply);
  EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  EXPECT_EQ(client->ConnectionsOpened(), 0u);
}

// A server that reads one request and hangs up, then stops listening.
TEST(Client, APeerThatHangsUpFailsTheCallWithUnexpectedEofAndRunsTheHookOnce) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread peer([listener] {
    // The listener is closed as soon as one connection is in, so a second attempt by the client
    // would be refused and end in a different error than the expected EOF.
    int conn = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    char buf[256];
    (void)::recv(conn, buf, sizeof buf, 0);
    ::close(conn);
  });

  auto client = clientFor(NewFixedDiscovery("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), ""));
  auto hook = std::make_shared<HookCounter>();
  client->AddPlugin(hook);
  EchoReply reply;
  EXPECT_EQ(call(*client, "Echo", {}, reply).message(), "unexpected EOF");
  peer.join();
  EXPECT_EQ(hook->closes, 1);
  // This counts connections ever opened: still 1 although the peer ended it, and not 2, so nothing
  // was dialled again.
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
}

TEST(Client, ClosingTheHandleRunsTheHookAndFailsWaitingCalls) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  auto hook = std::make_shared<HookCounter>();
  client->AddPlugin(hook);
  EchoArgs slowArgs{"slow"};
  slowArgs.DelayMs = 400;
  EchoReply reply;
  // Not awaited yet. The loop below waits until the server has counted the call, so that Close
  // meets a request really under way and not one still to be sent.
  Task<Error> waiting = client->Call("Slow", slowArgs, reply);
  while (server.counter->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client->Close();
  EXPECT_EQ(SyncWait(std::move(waiting)).message(), "connection is shut down");
  // Read without polling, so this relies on the hook having run by the time the waiting call
  // fails.
  EXPECT_EQ(hook->closes, 1);
}

TEST(Client, CloseWhenIdleLetsCallsUnderWayFinishThenCloses) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  auto hook = std::make_shared<HookCounter>();
  client->AddPlugin(hook);
  EchoArgs slowArgs{"slow"};
  slowArgs.DelayMs = 300;
  EchoReply slowReply, reply;
  Task<Error> waiting = client->Call("Slow", slowArgs, slowReply);
  while (server.counter->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client->CloseWhenIdle();
  EXPECT_FALSE(call(*client, "Echo", {"meanwhile"}, reply));  // still usable until idle
  EXPECT_FALSE(SyncWait(std::move(waiting)));
  EXPECT_EQ(slowReply.Data, "slow");
  // The slow call was the last one under way, so its end closed the client and new calls are
  // refused.
  EXPECT_EQ(call(*client, "Echo", {}, reply).message(), kErrClientClosed);
  // The connection ends on its I/O thread, after the handle has closed.
  for (int i = 0; i < 500 && hook->closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(hook->closes, 1);

  auto idle = clientFor(NewFixedDiscovery(server.Key(), ""));
  idle->CloseWhenIdle();  // nothing under way: closed at once
  EXPECT_EQ(call(*idle, "Echo", {}, reply).message(), kErrClientClosed);
}

TEST(Client, SpreadsCallsOverServersAndFollowsTheDiscovery) {
  TestServer a, b;
  auto discovery = std::make_shared<ListDiscovery>(
      std::vector<ServerEntry>{{b.Key(), ""}, {a.Key(), ""}, {"tcp@127.0.0.1:1", "state=inactive&x=1"}});
  auto client = clientFor(discovery);
  std::vector<ServerEntry> expected{{a.Key(), ""}, {b.Key(), ""}};
  // The system chose both ports, so which key sorts first differs from run to run.
  if (b.Key() < a.Key()) std::swap(expected[0], expected[1]);
  EXPECT_EQ(client->Servers(), expected);  // sorted by key, inactive left out

  EchoReply reply;
  // With even random picks, the chance that one server gets all 60 calls is 2 in 2^60, so the two
  // checks below do not fail by bad luck.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(call(*client, "Echo", {}, reply));
  EXPECT_GT(a.counter->calls, 0);
  EXPECT_GT(b.counter->calls, 0);
  EXPECT_EQ(client->ConnectionsOpened(), 2u);

  discovery->Deliver({{a.Key(), ""}});
  // Earlier calls were awaited one by one, so none is still on its way to b and the count can only
  // rise if the client picks b again.
  const int before = b.counter->calls;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(call(*client, "Echo", {}, reply));
  EXPECT_EQ(b.counter->calls, before);
  EXPECT_EQ(client->ConnectionsOpened(), 2u);
}

TEST(Client, ConcurrentFirstCallsShareOneConnectAttempt) {
  TestServer server;
  auto client = clientFor(NewFixedDiscovery(server.Key(), ""));
  // Sized up front because each call keeps a reference to its reply; growing the vector while
  // calls are under way would leave those references dangling.
  std::vector<EchoReply> replies(32);
  std::vector<Task<Error>> calls;
  for (auto& r : replies) calls.push_back(client->Call("Echo", EchoArgs{"x"}, r));
  for (auto& c : calls) EXPECT_FALSE(SyncWait(std::move(c)));
  EXPECT_EQ(client->ConnectionsOpened(), 1u);
}

}  // namespace
}  // namespace hp::rpc
