// Several instances of the service on one registry agent and one
// dev-platform: each user is owned by one live instance, calls reaching
// another are forwarded, and users are handed over when an instance starts,
// stops or dies, so no item is ever granted twice.
#include "faults/instances_fixture.hpp"

namespace hp::testing {
namespace {

using boost::asio::ip::tcp;

// A native request frame for `user`, as a caller lays it out.
std::string RequestFrame(const char* method, int64_t user, uint64_t seq) {
  rpc::RpcMessage request;
  request.header.SetEncoding(rpc::MsgPack);
  request.header.SetSeq(seq);
  request.servicePath = "highly_profitable";
  request.serviceMethod = method;
  request.metadata = {{"trace", "relay-check"}};
  EXPECT_FALSE(rpc::Encode(rpc::MsgPack, proto::Request{"", user}, request.payload));
  Result<rpc::PooledBuffer> f = rpc::EncodeFrame(request);
  return std::string(reinterpret_cast<const char*>(f.value().data()), f.value().size());
}

// A connection to the native port of the instance with server key `key`.
void Connect(tcp::socket& socket, const std::string& key) {
  socket.connect({boost::asio::ip::make_address("127.0.0.1"),
                  static_cast<uint16_t>(std::stoi(key.substr(key.rfind(':') + 1)))});
}

// The next whole frame from `socket`, as its bytes.
std::string ReadFrame(tcp::socket& socket) {
  std::string frame(rpc::kFramePrefixSize, '\0');
  boost::asio::read(socket, boost::asio::buffer(frame));
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data()) + rpc::RpcHeader::kSize;
  const size_t total = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  frame.resize(rpc::kFramePrefixSize + total);
  boost::asio::read(socket, boost::asio::buffer(frame.data() + rpc::kFramePrefixSize, total));
  return frame;
}

uint64_t SeqOf(const std::string& frame) {
  return rpc::RpcHeader(std::span<const uint8_t, rpc::RpcHeader::kSize>(
                            reinterpret_cast<const uint8_t*>(frame.data()), rpc::RpcHeader::kSize))
      .Seq();
}

// The same user's first activation sent to all three instances at once:
// one owner acts, once.
TEST_F(Instances, ConcurrentActivationsOfOneUserOnThreeInstancesSucceedOnce) {
  StartInstances(3);
  constexpr int64_t kUser = 80001;
  std::vector<std::future<ServiceAnswer>> calls;
  {
    std::lock_guard lock(callersMu_);
    for (int i = 0; i < 30; ++i) {
      calls.push_back(callers_[i % 3]->Start<proto::Request, proto::Response>(kActivate, proto::Request{"", kUser}));
    }
  }
  int successes = 0, answered = 0;
  for (auto& call : calls) {
    ServiceAnswer a = Await(call, kCallLimit);
    answered += a.ended && !a.error;
    successes += a.ended && !a.error && a.reply.Success;
  }
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(successes, 1);
  ASSERT_TRUE(Eventually([&] { return Rows("item_grant", kUser) >= 1 && Rows("notification", kUser) >= 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Occurrences(PeersLog(), "task.CreateUserTasks userId[80001]"), 1u);
  EXPECT_EQ(Rows("item_grant", kUser), 1);  // stage 1 pays one item
  EXPECT_EQ(Rows("notification", kUser), 1);
  EXPECT_EQ(StoredRecord(kUser), (std::pair<int64_t, int64_t>{1, proto::ClaimStatus_Active}));
  // Every instance shows the one owner's state.
  for (size_t i = 0; i < 3; ++i) {
    ServiceAnswer view = CallAt(i, kGet, kUser);
    ASSERT_TRUE(Loaded(view));
    EXPECT_EQ(view.reply.List.Tasks[0]->Status, proto::ClaimStatus_Active) << "instance " << i;
  }
  Figures("instances-one-user")("calls", calls.size())("successes", successes).Print();
}

// The gateways of an instance that does not own a user forward its calls as
// the native protocol does, and the owner's answer comes back unchanged; a
// call already forwarded once is refused there, never sent on; SayHello
// always runs where it arrives.
TEST_F(Instances, EveryGatewayForwardsOnceAndRelaysTheOwnersAnswer) {
  StartInstances(2);
  const std::vector<std::string> members = {instances_[0]->ServerKey(), instances_[1]->ServerKey()};
  std::vector<int64_t> owned;  // users owned by instance 1
  for (int64_t u = 83001; owned.size() < 2; ++u) {
    if (micros_common::OwnerOf(u, members) == members[1]) owned.push_back(u);
  }
  const int64_t active = owned[0], untouched = owned[1];
  ASSERT_TRUE(CallAt(1, kActivate, active).reply.Success);

  // The answer's body (HTTP) or its JSON-RPC result, without the head.
  const auto body = [](const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  };
  const auto http = [&](size_t i, const char* method, int64_t user, const std::string& meta = "") {
    const std::string content = "{\"UserId\":" + std::to_string(user) + "}";
    return Http(i, 0,
                std::string("POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nRpc-Service-Path: highly_profitable\r\n") +
                    "Rpc-Service-Method: " + method + "\r\nRpc-Serialize-Type: 1\r\n" +
                    (meta.empty() ? "" : "Rpc-Meta: " + meta + "\r\n") +
                    "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content);
  };
  const auto jsonRpc = [&](size_t i, const char* method, int64_t user) {
    const std::string content = "{\"jsonrpc\":\"2.0\",\"method\":\"highly_profitable." + std::string(method) +
                                "\",\"params\":{\"UserId\":" + std::to_string(user) + "},\"id\":7}";
    return Http(i, 0,
                "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nX-JSONRPC-2.0: true\r\nContent-Length: " +
                    std::to_string(content.size()) + "\r\n\r\n" + content);
  };

  const std::string viewAtOwner = body(http(1, kGet, active));
  ASSERT_NE(viewAtOwner.find("\"Status\":1"), std::string::npos) << viewAtOwner;  // the active stage
  const uint64_t forwardedBefore = Metric(0, "hp_ownership_forwarded_calls_total");
  EXPECT_EQ(body(http(0, kGet, active)), viewAtOwner);
  EXPECT_EQ(body(jsonRpc(0, kGet, active)), body(jsonRpc(1, kGet, active)));
  ServiceAnswer native = CallAt(0, kGet, active);
  ASSERT_TRUE(Loaded(native));
  EXPECT_EQ(native.reply.List.Tasks[0]->Status, proto::ClaimStatus_Active);
  EXPECT_EQ(Metric(0, "hp_ownership_forwarded_calls_total"), forwardedBefore + 3);

  // Marked as forwarded already: refused by the instance that does not own
  // the user, and nothing happens to the user anywhere.
  const std::string refused = body(http(0, kActivate, untouched, "__forwarded=tcp@127.0.0.1:1"));
  EXPECT_NE(refused.find("\"Success\":false"), std::string::npos) << refused;
  EXPECT_EQ(Metric(0, "hp_ownership_forwarded_calls_total"), forwardedBefore + 3);
  EXPECT_EQ(Occurrences(PeersLog(), "task.CreateUserTasks userId[" + std::to_string(untouched) + "]"), 0u);
  EXPECT_EQ(Rows("item_grant", untouched), 0);

  auto hello = callers_[0]->Start<proto::Request, proto::Response>("SayHello", proto::Request{"x", active});
  EXPECT_TRUE(Await(hello, kCallLimit).ended);
  EXPECT_EQ(Metric(0, "hp_ownership_forwarded_calls_total"), forwardedBefore + 3);
  EXPECT_EQ(Metric(1, "hp_ownership_forwarded_calls_total"), 0u);
}

// A native call through the non-owner, once its frames are relayed on the
// connection to the owner: every byte of the answer frame, sequence number
// included, is the owner's answer to the same frame.
TEST_F(Instances, ARelayedNativeAnswerIsTheOwnersByteForByte) {
  StartInstances(2);
  const std::vector<std::string> members = {instances_[0]->ServerKey(), instances_[1]->ServerKey()};
  int64_t user = 84001;
  while (micros_common::OwnerOf(user, members) != members[1]) ++user;
  ASSERT_TRUE(CallAt(1, kActivate, user).reply.Success);

  const std::string frame = RequestFrame(kGet, user, 0x0A0B0C0D0E0F1011ull);
  // One request on a fresh connection to instance `i`: the answer frame's bytes.
  const auto exchange = [&](size_t i) {
    try {
      boost::asio::io_context io;
      tcp::socket socket(io);
      Connect(socket, instances_[i]->ServerKey());
      boost::asio::write(socket, boost::asio::buffer(frame));
      return ReadFrame(socket);
    } catch (const std::exception&) {
      return std::string();
    }
  };

  const std::string atOwner = exchange(1);
  ASSERT_GT(atOwner.size(), rpc::kFramePrefixSize);
  // The first calls may take the path that makes the connection to the owner.
  const uint64_t relayedBefore = Metric(0, "hp_ownership_relayed_calls_total");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string relayed;
  while (Metric(0, "hp_ownership_relayed_calls_total") == relayedBefore &&
         std::chrono::steady_clock::now() < deadline) {
    relayed = exchange(0);
    EXPECT_EQ(relayed, atOwner);
  }
  ASSERT_GT(Metric(0, "hp_ownership_relayed_calls_total"), relayedBefore);
  relayed = exchange(0);
  EXPECT_EQ(relayed, atOwner);
  EXPECT_EQ(Metric(1, "hp_ownership_relayed_calls_total"), 0u);  // the owner relays nothing back
}

// A connection holds its replies back for the answers of its calls out at
// another instance, to share a write, but only briefly: a view served here
// goes out long before the answer of a relayed call that waits for the
// owner's slow database.
TEST_F(Instances, AReplyIsNotHeldForARelayedCallThatIsSlow) {
  StartInstances(2);
  const std::vector<std::string> members = {instances_[0]->ServerKey(), instances_[1]->ServerKey()};
  const auto ownedBy = [&](size_t i, int64_t from) {
    while (micros_common::OwnerOf(from, members) != members[i]) ++from;
    return from;
  };
  const int64_t here = ownedBy(0, 85001);  // viewed at its owner
  const int64_t warm = ownedBy(1, 85001);  // relayed until the hop is up
  const int64_t slow = ownedBy(1, warm + 1);  // relayed, and loaded while the database is slow
  ASSERT_TRUE(CallAt(0, kActivate, here).reply.Success);
  ASSERT_TRUE(CallAt(1, kActivate, warm).reply.Success);
  // The hop to the owner is made by the I/O thread that reads the call: warm
  // it on the connection that the test then uses.
  boost::asio::io_context io;
  tcp::socket socket(io);
  Connect(socket, members[0]);
  const uint64_t relayedBefore = Metric(0, "hp_ownership_relayed_calls_total");
  for (uint64_t seq = 100; seq < 200 && Metric(0, "hp_ownership_relayed_calls_total") == relayedBefore; ++seq) {
    boost::asio::write(socket, boost::asio::buffer(RequestFrame(kGet, warm, seq)));
    ASSERT_EQ(SeqOf(ReadFrame(socket)), seq);
  }
  ASSERT_GT(Metric(0, "hp_ownership_relayed_calls_total"), relayedBefore);

  EXPECT_FALSE(peers_->SetFault({"dbengine", "delay", 1500}));
  const std::string both = RequestFrame(kGet, slow, 1) + RequestFrame(kGet, here, 2);
  const auto sent = std::chrono::steady_clock::now();
  boost::asio::write(socket, boost::asio::buffer(both));  // one read, one batch
  std::vector<std::pair<uint64_t, double>> answers;  // sequence number, milliseconds after sending
  for (int i = 0; i < 2; ++i) {
    const std::string frame = ReadFrame(socket);
    answers.emplace_back(SeqOf(frame), Millis(std::chrono::steady_clock::now() - sent));
  }
  EXPECT_FALSE(peers_->ClearFault("dbengine"));
  EXPECT_EQ(answers[0].first, 2u);
  EXPECT_LT(answers[0].second, 500);
  EXPECT_EQ(answers[1].first, 1u);
  EXPECT_GE(answers[1].second, 1000);
  EXPECT_EQ(Metric(0, "hp_ownership_relayed_calls_total"), relayedBefore + 2);  // the warm-up's and this one
}

// 300 users walked by callers choosing an instance at random, while one
// instance is killed and started again: no item is granted twice, and a
// user's stored progress and grants agree, but for grants listed in doubt.
TEST_F(Instances, SoakWithAnInstanceKilledAndRestarted) {
  StartInstances(3);
  constexpr int64_t kFirst = 81001;
  constexpr int kUsers = 300;
  const auto start = std::chrono::steady_clock::now();
  Walk walk;
  std::thread walking([&] { WalkUsers(kFirst, kUsers, start + 120s, walk, 80ms); });

  std::this_thread::sleep_for(4s);
  MarkGone(0);
  instances_[0]->Kill();
  std::this_thread::sleep_for(3s);
  RestartInstance(0);  // it reads its grant journal back
  walking.join();

  EXPECT_EQ(walk.done.load(), kUsers) << "users not through every stage";
  EXPECT_TRUE(Eventually([&] { return Journals().waiting() == 0; }, 30s)) << "grants still waiting";
  const Mismatch found = Mismatches(kFirst, kUsers);
  EXPECT_EQ(found.extra, 0);
  // A grant whose record was stored is in the journal before that; a kill
  // leaves it in doubt, listed for an operator. Any other missing grant is a fault.
  const JournalReading journals = Journals();
  size_t inDoubt = 0;
  for (const auto& [user, absent] : found.missingItems) {
    auto listed = journals.doubtfulGrants.find(user);
    const GrantedItems unlisted =
        Missing(absent, listed == journals.doubtfulGrants.end() ? GrantedItems{} : listed->second);
    inDoubt += absent.size() - unlisted.size();
    EXPECT_EQ(unlisted, GrantedItems{}) << "user " << user << " misses a grant not listed in doubt";
  }
  Figures("instances-soak")("users", kUsers)("calls", walk.calls.load())(
      "forwarded_by_survivors", MetricTotal("hp_ownership_forwarded_calls_total"))(
      "handovers_by_survivors", MetricTotal("hp_ownership_handovers_total"))("refusals", walk.refusals.load())(
      "unreachable", walk.unreachable.load())("completed", walk.done.load())("granted_beyond_record", found.extra)(
      "in_doubt_items_at_kill", inDoubt)
      .Print();
}

// One instance stopped gracefully under load: it leaves the registry, hands
// its users over and exits 0; its users are served by the others at once.
// With `slowDatabase`, every database call waits longer than an ask's limit
// while it stops, so that it answers some asks "held" before it lets the user
// go: once it has exited having released every user, that must not keep the
// others from serving them.
class GracefulStop : public Instances {
 protected:
  void StopUnderLoad(bool slowDatabase);
};

void GracefulStop::StopUnderLoad(bool slowDatabase) {
  StartInstances(3);
  constexpr int64_t kFirst = 82001;
  constexpr int kUsers = 120;
  // Users activated on the instance that will stop.
  const std::vector<std::string> members = {instances_[0]->ServerKey(), instances_[1]->ServerKey(),
                                            instances_[2]->ServerKey()};
  std::vector<int64_t> moving;
  for (int64_t u = kFirst; u < kFirst + kUsers; ++u) {
    if (micros_common::OwnerOf(u, members) == instances_[2]->ServerKey()) moving.push_back(u);
  }
  ASSERT_FALSE(moving.empty());
  for (int64_t u : moving) ASSERT_TRUE(CallAt(2, kActivate, u).reply.Success);

  const auto start = std::chrono::steady_clock::now();
  Walk walk;
  std::thread walking([&] { WalkUsers(kFirst, kUsers, start + 90s, walk, 60ms); });
  std::this_thread::sleep_for(1s);
  std::vector<std::thread> meeting;
  if (slowDatabase) {
    // Its users' completions under way there when it stops.
    EXPECT_FALSE(peers_->SetFault({"dbengine", "delay", 1500}));
    for (int64_t u : moving) {
      meeting.emplace_back([&, u] {
        if (!peers_->FinishUserTasks(u)) CallAt(2, kFinished, u);
      });
    }
    std::this_thread::sleep_for(300ms);
  }
  MarkGone(2);
  const auto stopping = std::chrono::steady_clock::now();
  double stopMs = 0;
  std::thread stop([&] {
    EXPECT_EQ(instances_[2]->Stop(30s), 0);
    stopMs = Millis(std::chrono::steady_clock::now() - stopping);
  });
  if (slowDatabase) {
    // Asked for at the others while it still finishes them: it answers that
    // it holds them.
    std::this_thread::sleep_for(300ms);
    for (int64_t u : moving) meeting.emplace_back([&, u] { CallAt(static_cast<size_t>(u % 2), kGet, u); });
  }
  stop.join();
  for (auto& t : meeting) t.join();
  if (slowDatabase) {
    EXPECT_FALSE(peers_->ClearFault("dbengine"));
  }
  // Every user it held is served by the others, already active.
  size_t served = 0;
  for (int64_t u : moving) {
    ServiceAnswer view = CallAt(static_cast<size_t>(u % 2), kGet, u);
    const bool ok = Loaded(view) && view.reply.List.Tasks[0]->Status != proto::ClaimStatus_NotActive;
    served += ok;
    EXPECT_TRUE(ok) << "user " << u << " at instance " << u % 2 << ": "
                    << (!view.ended ? "no answer" : view.error ? "error" : Refused(view) ? "refused" : "not active");
  }
  const double servedMs = Millis(std::chrono::steady_clock::now() - stopping);
  EXPECT_EQ(served, moving.size());
  walking.join();
  EXPECT_EQ(walk.done.load(), kUsers);
  const Mismatch found = Mismatches(kFirst, kUsers);
  EXPECT_EQ(found.extra, 0);
  EXPECT_TRUE(found.missing.empty()) << found.missing.size() << " users miss a grant";
  Figures("instances-graceful-stop")("slow_database", slowDatabase)("users_moved", moving.size())(
      "stop_ms", stopMs)("all_served_ms", servedMs)("walk_s", Millis(std::chrono::steady_clock::now() - start) / 1000)(
      "forwarded_by_survivors", MetricTotal("hp_ownership_forwarded_calls_total"))(
      "refused_loads", MetricTotal("hp_ownership_refused_acquisitions_total"))("calls", walk.calls.load())(
      "refusals", walk.refusals.load())("unreachable", walk.unreachable.load())
      .Print();
}

TEST_F(GracefulStop, AGracefulStopHandsUsersOver) { StopUnderLoad(false); }
TEST_F(GracefulStop, AGracefulStopHandsUsersOverWhileTheDatabaseIsSlow) { StopUnderLoad(true); }

}  // namespace
}  // namespace hp::testing
