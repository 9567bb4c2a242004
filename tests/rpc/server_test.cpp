/*
 * Runs a real server on a loopback port and checks what it sends back, over raw RPC frames, the
 * HTTP gateway and the JSON-RPC gateway. The fixture registers one service, serves on a thread of
 * its own and stops it after each test; requests are built by a helper and sent through a blocking
 * client that shows every byte or frame. A counting plugin records what the server reports to its
 * plugins. The last tests start further servers to check that a shutdown neither returns too early
 * nor cuts off calls already under way.
 */
#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "fixtures/capture_stdout.hpp"
#include "log/logger.hpp"
#include "raw_conn.hpp"
#include "rpc/codec.hpp"
#include "test_receiver.hpp"

namespace hp::rpc {
namespace {

using testing::EchoArgs;
using testing::EchoReply;
using testing::RawConn;
using testing::TestReceiver;

// The counters are atomic because the server's threads raise them while the test thread reads
// them. The name lists are plain vectors, read only once registering or serving is over. An empty
// Error means success.
class CountingPlugin : public Plugin {
 public:
  Error Register(const std::string& name, const std::string&) override {
    registered.push_back(name);
    return {};
  }
  Error Unregister(const std::string& name) override {
    unregistered.push_back(name);
    return {};
  }
  bool HandleConnAccept() override {
    ++connections;
    // True lets the connection in.
    return true;
  }
  void PreCall(std::string_view, std::string_view) override { ++calls; }

  std::vector<std::string> registered, unregistered;
  std::atomic<int> connections{0}, calls{0};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin has to be added before the service, or it would not hear of the registration that
    // the first test looks for.
    server.AddPlugin(plugin);
    ASSERT_FALSE(server.Register("Echoer", TestReceiver::Service(std::make_shared<TestReceiver>()), ""));
    // Serve blocks until the server is shut down, hence the thread. Port 0 lets the system choose
    // a free port, and Port() stays 0 until it is known, so the loop below waits for it, for about
    // a second at most.
    serving = std::thread([this] { server.Serve("tcp", "127.0.0.1:0"); });
    for (int i = 0; i < 500 && server.Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(server.Port(), 0);
  }
  void TearDown() override {
    // Shutdown comes first because it is what makes Serve return; joining before it would wait
    // forever.
    server.Shutdown();
    serving.join();
  }

  static RpcMessage request(std::string path, std::string method, uint64_t seq, const EchoArgs& args,
                            uint8_t encoding = MsgPack) {
    RpcMessage msg;
    msg.header.SetSeq(seq);
    msg.header.SetEncoding(encoding);
    msg.servicePath = std::move(path);
    msg.serviceMethod = std::move(method);
    // There is no codec 7, so for that case the arguments are packed as MessagePack while the
    // header still says 7. The server then fails on the header's codec, not on the helper.
    EXPECT_FALSE(Encode(encoding == 7 ? uint8_t(MsgPack) : encoding, args, msg.payload));
    return msg;
  }
  // A reply without the error entry gives an empty text, the same as one whose error text is
  // empty.
  static std::string errorOf(const RpcMessage& reply) {
    auto it = reply.metadata.find("__error__");
    return it == reply.metadata.end() ? "" : it->second;
  }

  std::shared_ptr<CountingPlugin> plugin = std::make_shared<CountingPlugin>();
  Server server;
  std::thread serving;
};

TEST_F(ServerTest, AnswersACallWithTheRequestsSequenceAndNames) {
  RawConn conn(server.Port());
  conn.Send(request("Echoer", "Echo", 7, {"abc", 1001}));
  auto reply = conn.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Kind(), MessageKind::Response);
  EXPECT_EQ(reply->header.Seq(), 7u);
  EXPECT_EQ(reply->header.Status(), MessageStatus::Normal);
  EXPECT_EQ(reply->servicePath, "Echoer");
  EXPECT_EQ(reply->serviceMethod, "Echo");
  EchoReply r;
  ASSERT_FALSE(Decode(MsgPack, reply->payload, r));
  EXPECT_EQ(r.Data, "abc");
  EXPECT_EQ(r.UserId, 1001);
  EXPECT_EQ(plugin->connections, 1);
  EXPECT_EQ(plugin->calls, 1);
  EXPECT_EQ(plugin->registered, std::vector<std::string>{"Echoer"});
  const std::string figures = metrics::Render();
  EXPECT_NE(figures.find(R"(hp_rpc_calls_total{method="Echo",service="Echoer"} 1)"), std::string::npos) << figures;
  // The connection is still in scope and open at this point, so the gauge stands at 1.
  EXPECT_NE(figures.find("hp_rpc_open_connections 1"), std::string::npos) << figures;
}

// Every error reply leaves the connection open for the next request.
TEST_F(ServerTest, ErrorRepliesAndTheConnectionSurvivesEach) {
  struct Case {
    const char* what;
    RpcMessage msg;
    std::string error;  // the exact text, or a prefix when it ends in "*"
  } cases[] = {
      {"service names are case-sensitive", request("echoer", "Echo", 1, {}), "rpc: can't find service echoer"},
      {"method names are case-sensitive", request("Echoer", "echo", 2, {}), "rpc: can't find method echo"},
      {"unknown codec", request("Echoer", "Echo", 3, {}, 7), "can not find codec for 7"},
      {"operation throws", request("Echoer", "Throw", 5, {"x", 9}),
       "[service internal error]: boom, method: Throw, argv: {Name:x UserId:9 DelayMs:0}, stack: *"},
      {"operation fails", request("Echoer", "Fail", 6, {"x"}), "failed on purpose"},
  };
  // Built outside the table because the payload can only be cleared after the helper has encoded
  // it.
  RpcMessage empty = request("Echoer", "Echo", 4, {});
  empty.payload.clear();

  RawConn conn(server.Port());
  // A failed ASSERT leaves only this lambda, so the remaining cases still run.
  auto check = [&](const char* what, const RpcMessage& msg, const std::string& error) {
    conn.Send(msg);
    auto reply = conn.Receive();
    ASSERT_TRUE(reply) << what;
    EXPECT_EQ(reply->header.Seq(), msg.header.Seq()) << what;
    EXPECT_EQ(reply->header.Status(), MessageStatus::Error) << what;
    if (error.back() == '*') {
      // Searching backwards from position 0 can match only at the start, so this compares a
      // prefix. The text after it is a stack, which is not fixed.
      EXPECT_EQ(errorOf(*reply).rfind(error.substr(0, error.size() - 1), 0), 0u) << what << ": " << errorOf(*reply);
    } else {
      EXPECT_EQ(errorOf(*reply), error) << what;
    }
    // And the connection still serves.
    conn.Send(request("Echoer", "Echo", 100, {"still here"}));
    auto next = conn.Receive();
    ASSERT_TRUE(next) << what;
    EXPECT_EQ(next->header.Status(), MessageStatus::Normal) << what;
  };
  for (const Case& c : cases) check(c.what, c.msg, c.error);
  check("empty payload", empty, "EOF");
}

TEST_F(ServerTest, AFailedOperationSendsWhatItFilledOfItsReply) {
  RawConn conn(server.Port());
  conn.Send(request("Echoer", "Fail", 1, {"x"}));
  auto reply = conn.Receive();
  ASSERT_TRUE(reply);
  EchoReply r;
  ASSERT_FALSE(Decode(MsgPack, reply->payload, r));
  // The error status does not suppress the payload: the part filled in before the failure is still
  // encoded and sent.
  EXPECT_EQ(r.Data, "partial x");
}

TEST_F(ServerTest, AFailureAfterAWaitIsLoggedUnderItsOwnNames) {
  // A fresh logger: the test before logged the same line within the second.
  log::Export(log::New("debug", "debug", ""));
  testing::CaptureStdout out;
  RawConn conn(server.Port());
  EchoArgs slow{"x"};
  // The wait keeps the first call suspended while the second request is read on the same
  // connection.
  slow.DelayMs = 200;
  conn.Send(request("Echoer", "Fail", 1, slow));
  // Names of the same lengths, decoded over the first request's while it waits.
  conn.Send(request("Echoes", "Fain", 2, {}));
  // Both replies are collected before the output is read, so the failing operation has finished by
  // then. Their order does not matter here.
  auto first = conn.Receive();
  auto second = conn.Receive();
  ASSERT_TRUE(first && second);
  const std::string text = out.Text();
  EXPECT_NE(text.find("rpc: Echoer.Fail failed: failed on purpose"), std::string::npos) << text;
}

TEST_F(ServerTest, OneWayRequestsAreNeverAnswered) {
  RawConn conn(server.Port());
  RpcMessage missing = request("Nobody", "Echo", 1, {});
  missing.header.SetOneway(true);
  RpcMessage fine = request("Echoer", "Echo", 2, {});
  fine.header.SetOneway(true);
  conn.Send(missing);
  conn.Send(fine);
  // An ordinary request sent last acts as a marker: its reply has to be the first thing to arrive.
  conn.Send(request("Echoer", "Echo", 3, {}));
  auto reply = conn.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Seq(), 3u);
  // The extra silence catches an answer to either one-way request that comes late, including an
  // error for the service that does not exist.
  EXPECT_FALSE(conn.Receive(std::chrono::milliseconds(200)));
}

TEST_F(ServerTest, HeartbeatsAreEchoedWholeEvenWhenOneWay) {
  for (bool oneway : {false, true}) {
    RawConn conn(server.Port());
    RpcMessage hb;
    hb.header.SetHeartbeat(true);
    hb.header.SetOneway(oneway);
    hb.header.SetEncoding(MsgPack);
    hb.header.SetSeq(42);
    // No service has this name, so getting the message back shows that a heartbeat is answered
    // without looking up or calling an operation.
    hb.servicePath = "x";
    hb.metadata["k"] = "v";
    hb.payload = std::string("\x01\x02", 2);
    conn.Send(hb);
    auto echo = conn.Receive();
    ASSERT_TRUE(echo) << oneway;
    EXPECT_EQ(echo->header.Kind(), MessageKind::Response);
    EXPECT_TRUE(echo->header.IsHeartbeat());
    EXPECT_EQ(echo->header.IsOneway(), oneway);
    EXPECT_EQ(echo->header.Seq(), 42u);
    EXPECT_EQ(echo->servicePath, "x");
    EXPECT_EQ(echo->metadata, hb.metadata);
    EXPECT_EQ(echo->payload, hb.payload);
  }
}

TEST_F(ServerTest, RequestsOfOneConnectionRunConcurrently) {
  RawConn conn(server.Port());
  EchoArgs slow{"slow"};
  slow.DelayMs = 300;
  conn.Send(request("Echoer", "Slow", 1, slow));
  conn.Send(request("Echoer", "Echo", 2, {"fast"}));
  auto first = conn.Receive();
  auto second = conn.Receive();
  ASSERT_TRUE(first && second);
  // The call that takes 300 ms was sent first but is answered second, so the server does not hold
  // the next request back until the previous one is done. Clients have to match replies by
  // sequence number.
  EXPECT_EQ(first->header.Seq(), 2u);
  EXPECT_EQ(second->header.Seq(), 1u);
}

TEST_F(ServerTest, ServerTimeoutGivesTheOperationADeadline) {
  RawConn conn(server.Port());
  // The operation reports the milliseconds it has left, or -1 without a deadline. With "250" it
  // may report at most 250, and down to 150 to leave room for a slow machine. A value that is not
  // a number counts as no timeout.
  struct Case {
    const char* value;
    int64_t low, high;
  } cases[] = {{"250", 150, 250}, {"abc", -1, -1}, {nullptr, -1, -1}};
  for (const Case& c : cases) {
    RpcMessage msg = request("Echoer", "Deadline", 1, {});
    if (c.value) msg.metadata["__ServerTimeout"] = c.value;
    conn.Send(msg);
    auto reply = conn.Receive();
    ASSERT_TRUE(reply);
    EchoReply r;
    ASSERT_FALSE(Decode(MsgPack, reply->payload, r));
    EXPECT_GE(r.DeadlineMs, c.low) << (c.value ? c.value : "none");
    EXPECT_LE(r.DeadlineMs, c.high) << (c.value ? c.value : "none");
  }
}

TEST_F(ServerTest, UndecodableFramesCloseTheConnectionWithoutReply) {
  RawConn conn(server.Port());
  conn.Send(request("Echoer", "Echo", 1, {}));
  // The first exchange settles that the connection speaks RPC frames, so the bad byte below meets
  // the frame decoder and not the choice of protocol.
  ASSERT_TRUE(conn.Receive());
  conn.SendBytes(std::string("\x09garbage", 8));  // wrong magic after a good frame
  EXPECT_TRUE(conn.PeerClosed());
}

TEST_F(ServerTest, ConnectionsAreClassifiedByTheirFirstBytes) {
  {
    RawConn conn(server.Port());
    // The first byte 'H' is neither the frame magic 0x08 nor the start of an HTTP request the
    // server takes, so the connection is closed.
    conn.SendBytes("HELLO\r\n");
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    // 0x47 'G' and a request line: the HTTP gateway, here missing the method.
    RawConn conn(server.Port());
    conn.SendBytes("GET /Echoer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = conn.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Rpc-Status: Error\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Rpc-Error-Message: empty servicemethod\r\n"), std::string::npos) << answer;
  }
}

// Each extra header has to bring its own line end. Asking for the connection to be closed is what
// lets ReadAll finish promptly, since it reads until the stream ends or the receive timeout
// passes.
std::string httpPost(uint16_t port, const std::string& headers, const std::string& body) {
  RawConn conn(port);
  conn.SendBytes("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return conn.ReadAll();
}

TEST_F(ServerTest, HttpGatewayAnswers) {
  std::string ok = httpPost(server.Port(),
                            "Rpc-Service-Path: Echoer\r\nRpc-Service-Method: Echo\r\nRpc-Serialize-Type: 1\r\n"
                            "Rpc-Message-Id: 12\r\n",
                            R"({"Name":"a<b","UserId":5})");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Rpc-Message-Id: 12\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Rpc-Service-Method: Echo\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find(R"({"Data":"a\u003cb","UserId":5,"DeadlineMs":-1})"), std::string::npos) << ok;

  std::string failed = httpPost(server.Port(),
                                "Rpc-Service-Path: Echoer\r\nRpc-Service-Method: Fail\r\nRpc-Serialize-Type: 1\r\n",
                                R"({"Name":"x"})");
  // An operation that ran and failed gives status 500.
  EXPECT_EQ(failed.rfind("HTTP/1.1 500 ", 0), 0u) << failed;
  EXPECT_NE(failed.find("Rpc-Status: Error\r\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Rpc-Error-Message: failed on purpose\r\n"), std::string::npos) << failed;

  std::string noType = httpPost(server.Port(), "Rpc-Service-Path: Echoer\r\nRpc-Service-Method: Echo\r\n", "{}");
  // A request refused for a missing header still gets status 200; only the Rpc-Status and
  // Rpc-Error-Message headers tell the caller that it failed.
  EXPECT_EQ(noType.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << noType;
  EXPECT_NE(noType.find("Rpc-Error-Message: empty serialized type\r\n"), std::string::npos) << noType;
  EXPECT_NE(noType.find("Rpc-Service-Path: Echoer\r\n"), std::string::npos) << noType;  // echoed
}

TEST_F(ServerTest, JsonRpcGatewayAnswers) {
  // The bodies are compared whole, so the order of the members counts too. The id returns with its
  // own JSON type, 1 as a number and "x" as a string. A method needs a dot between service and
  // operation, so "Echo" alone gives -32601, while an operation that fails gives -32603.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"Echoer.Echo","params":{"Name":"n","UserId":3},"id":1})",
       R"({"jsonrpc":"2.0","id":1,"result":{"Data":"n","UserId":3,"DeadlineMs":-1}})"},
      {R"({"jsonrpc":"2.0","method":"Echoer.Fail","params":{},"id":"x"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"failed on purpose"}})"},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{},"id":2})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"must contains servicepath and method"}})"},
  };
  for (const Case& c : cases) {
    std::string answer = httpPost(server.Port(), "X-JSONRPC-2.0: true\r\n", c.body);
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
    // The body begins four bytes after the start of the blank line that ends the headers.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.expected) << c.body;
  }
  // Text that is not JSON gives -32700, the parse error of JSON-RPC.
  std::string bad = httpPost(server.Port(), "X-JSONRPC-2.0: true\r\n", "{nope");
  EXPECT_NE(bad.find(R"("code":-32700)"), std::string::npos) << bad;
  // Without an id the request is a notification: the HTTP exchange is completed, but the body
  // stays empty.
  std::string notification = httpPost(server.Port(), "X-JSONRPC-2.0: true\r\n",
                                      R"({"jsonrpc":"2.0","method":"Echoer.Echo","params":{}})");
  EXPECT_EQ(notification.substr(notification.find("\r\n\r\n") + 4), "") << notification;
}

TEST_F(ServerTest, HttpGatewayErrorTextsKeepTheResponseWellFormed) {
  // A fault's error text quotes the argument, whose bytes are the caller's.
  EchoArgs args;
  // Seven bytes, with the length given because one of them is zero. The literal is split so that
  // the letters b and c are not read as further digits of the hex escapes.
  args.Name = std::string("a\x01" "b\x7f" "c\0d", 7);
  std::string body;
  ASSERT_FALSE(Encode(MsgPack, args, body));
  std::string answer = httpPost(
      server.Port(), "Rpc-Service-Path: Echoer\r\nRpc-Service-Method: Throw\r\nRpc-Serialize-Type: 3\r\n", body);
  const size_t at = answer.find("Rpc-Error-Message: ");
  ASSERT_NE(at, std::string::npos) << answer;
  // Cuts out the one header line. A raw line break from the argument would end it early or add a
  // header of its own.
  const std::string line = answer.substr(at, answer.find("\r\n", at) - at);
  // The three control bytes have each become a space; the last space is the one that separates the
  // name from the next field.
  EXPECT_NE(line.find("Name:a b c d "), std::string::npos) << line;
  for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << line;
}

TEST_F(ServerTest, JsonRpcGatewayRefusesBodiesNestedTooDeep) {
  // Copying or writing a JSON value recurses once per level: these bodies
  // would exhaust the stack of the thread that handles them.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Each body puts the nesting in a different member, params, id and method, since each of them is
  // handled as a JSON value of its own.
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","method":"Echoer.Echo","params":)" + deep + R"(,"id":1})",
      R"({"jsonrpc":"2.0","method":"Echoer.Echo","params":{},"id":)" + deep + "}",
      R"({"jsonrpc":"2.0","method":)" + deep + R"(,"params":{},"id":1})",
  };
  for (const std::string& body : bodies) {
    std::string answer = httpPost(server.Port(), "X-JSONRPC-2.0: true\r\n", body);
    EXPECT_NE(answer.find(R"("code":-32700)"), std::string::npos) << answer.substr(0, 300);
  }
  // Moderate nesting passes the depth check. The call then fails because Name has to be a string,
  // and the nested id is still returned as it came.
  std::string fine = httpPost(server.Port(), "X-JSONRPC-2.0: true\r\n",
                              R"({"jsonrpc":"2.0","method":"Echoer.Echo","params":{"Name":[[[[1]]]]},"id":[[2]]})");
  EXPECT_NE(fine.find(R"("id":[[2]],"error")"), std::string::npos) << fine;  // read, then refused by the record
}

TEST_F(ServerTest, ShutdownUnregistersThroughThePlugins) {
  // The fixture's TearDown calls Shutdown again after this, so a second call has to be harmless.
  server.Shutdown();
  serving.join();
  EXPECT_EQ(plugin->unregistered, std::vector<std::string>{"Echoer"});
  // TearDown joins this thread once more, and joining one that has already been joined throws, so
  // an empty thread takes its place.
  serving = std::thread([] {});
}

// A service stops from a signal thread while its main thread owns the server
// and ends it as soon as Serve returns.
TEST_F(ServerTest, ServeReturnsOnlyOnceAShutdownFromAnotherThreadIsDone) {
  auto owned = std::make_unique<Server>();
  // The test keeps a plain pointer because the owner thread resets the unique_ptr at a moment of
  // its own choosing. The pointer may be used only while Serve has not returned.
  Server* other = owned.get();
  auto counter = std::make_shared<CountingPlugin>();
  other->AddPlugin(counter);
  ASSERT_FALSE(other->Register("Echoer", TestReceiver::Service(std::make_shared<TestReceiver>()), ""));
  std::thread owner([&owned] {
    owned->Serve("tcp", "127.0.0.1:0");
    owned.reset();
  });
  for (int i = 0; i < 500 && other->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  RawConn conn(other->Port());
  EchoArgs slow{"slow"};
  slow.DelayMs = 200;
  conn.Send(request("Echoer", "Slow", 1, slow));
  // Waits until the call has reached the plugin, so that the shutdown below finds it in progress
  // and not still on the wire.
  for (int i = 0; i < 500 && counter->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // If Serve returned before this call was finished, the owner would destroy the server while this
  // thread was still inside it.
  std::thread signal([other] { other->Shutdown(); });  // waits for the slow call
  owner.join();
  signal.join();
  // The server is gone by now, but the reply was sent before its connection closed and is still
  // waiting in the client's socket.
  auto reply = conn.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Seq(), 1u);
}

// Holds each call for a moment just before its operation starts, so that a
// shutdown can come between the reader taking a request and the operation
// running.
class HoldingPlugin : public Plugin {
 public:
  // The count goes up only after the pause, so it tells that the hold is over, not that the
  // request has just arrived.
  void PreCall(std::string_view, std::string_view) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ++started;
  }
  std::atomic<int> started{0};
};

// Shutdown on one thread while a request is being dispatched on another, at
// offsets spread over the dispatch: the operation either never starts or is
// answered before its connection closes, never started and then cut off.
TEST_F(ServerTest, AShutdownDuringDispatchNeverCutsOffAStartedOperation) {
  constexpr int kRounds = 24;
  int answered = 0, refused = 0, lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Hides the fixture's server of the same name, which stays up without traffic; every round
    // needs a fresh one because a shutdown ends it.
    Server server;
    auto holding = std::make_shared<HoldingPlugin>();
    server.AddPlugin(holding);
    ASSERT_FALSE(server.Register("Echoer", TestReceiver::Service(std::make_shared<TestReceiver>()), ""));
    std::thread serving([&] { server.Serve("tcp", "127.0.0.1:0"); });
    for (int i = 0; i < 500 && server.Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(server.Port(), 0);
    RawConn conn(server.Port());
    EchoArgs slow{"slow"};
    slow.DelayMs = 100;  // longer than the shutdown's grace for the last replies
    conn.Send(request("Echoer", "Slow", 1, slow));
    // The shutdown comes 0 to 11.5 ms after the send, in steps of half a millisecond, which covers
    // the plugin's 10 ms hold and a little beyond. Round 10, for example, waits 5 ms and aims at
    // the middle of the hold.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
    server.Shutdown();
    serving.join();
    // Serving has ended, so a reply that was sent is already on its way or in the socket; a closed
    // connection gives an empty result without waiting the full second.
    const bool replied = conn.Receive(std::chrono::milliseconds(1000)).has_value();
    if (replied) {
      ++answered;
    } else if (holding->started > 0) {
      ++lost;
    } else {
      ++refused;
    }
  }
  std::cout << "[server-figures] shutdown during dispatch, " << kRounds << " rounds: " << answered << " answered, "
            << refused << " never started, " << lost << " started and cut off\n";
  // Only this count is fixed. How the other rounds divide between answered and never started
  // depends on the timing of the machine, so it is printed and not checked.
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace hp::rpc
