// Users wait only for themselves: while one user's load hangs on the
// database, that user's other calls wait for it and every other user is
// served. The database gateway here holds one user's read until released.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "servers/micros/dbengine/proto/records.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"

namespace hp::highly_profitable {
namespace {

constexpr int64_t kHeldUser = 1;

// "dbengine" and "platformconfig" on the peers' fallback server. Reads of
// kHeldUser wait until Release(); every other batch answers [] at once.
class HoldingPeers {
 public:
  HoldingPeers() {
    rpc::Service dbengine, platformconfig;
    dbengine.Method("Execute", state_, &State::Execute);
    platformconfig.Method("GetConfig", state_, &State::GetConfig);
    server_.Register("dbengine", std::move(dbengine), "");
    server_.Register("platformconfig", std::move(platformconfig), "");
    thread_ = std::thread([this] { server_.Serve("tcp", "127.0.0.1:8600"); });
    while (server_.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HoldingPeers() {
    Release();
    server_.Shutdown();
    thread_.join();
  }
  int HeldReads() {
    std::lock_guard lock(state_->mu);
    return state_->heldReads;
  }
  void Release() {
    std::vector<std::function<void(bool)>> waiting;
    {
      std::lock_guard lock(state_->mu);
      waiting.swap(state_->held);
      state_->holding = false;
    }
    for (auto& resume : waiting) resume(true);
  }

 private:
  struct State {
    std::mutex mu;
    bool holding = true;                           // guarded by mu
    int heldReads = 0;                             // guarded by mu
    std::vector<std::function<void(bool)>> held;  // guarded by mu

    rpc::Task<Error> Execute(rpc::Context&, const dbengine::proto::Request& req, dbengine::proto::Response& reply) {
      const bool heldRead = req.Name.find("set @UserID=" + std::to_string(kHeldUser) + ";") != std::string::npos &&
                            req.Name.find("GetUserStageInfo") != std::string::npos;
      if (heldRead) {
        auto gate = rpc::Suspend<bool>([this](std::function<void(bool)> done) {
          std::unique_lock lock(mu);
          ++heldReads;
          if (!holding) {
            lock.unlock();
            done(true);
            return;
          }
          held.push_back(std::move(done));
        });
        co_await gate;
      }
      reply.Data = "[]";
      co_return Error();
    }
    rpc::Task<Error> GetConfig(rpc::Context&, const platformconfig::proto::Request&,
                               platformconfig::proto::Response& reply) {
      reply.Data = "[]";
      co_return Error();
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  rpc::Server server_;
  std::thread thread_;
};

// Runs `task` to its end in the background; the future tells when.
template <class T>
std::future<T> start(rpc::Task<T> task) {
  return std::async(std::launch::async, [t = std::move(task)]() mutable { return rpc::SyncWait(std::move(t)); });
}

TEST(ActivityConcurrency, OtherUsersAreServedWhileOneUserLoads) {
  HoldingPeers peers;
  auto mgr = manager::Create();

  std::vector<std::future<bool>> heldCalls;
  heldCalls.push_back(start(mgr->activationHighlyProfitableNotification(kHeldUser)));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && peers.HeldReads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return peers.HeldReads() == 1;
  }());
  for (int i = 0; i < 29; ++i) heldCalls.push_back(start(mgr->activationHighlyProfitableNotification(kHeldUser)));

  // Enough other users that some share the held user's cache shard.
  auto others = std::async(std::launch::async, [&] {
    for (int64_t userId = 2; userId < 300; ++userId) {
      if (rpc::SyncWait(mgr->getHighlyProfitableActivity(userId)).Schedule != 1) return false;
    }
    return true;
  });
  ASSERT_EQ(others.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(others.get());
  for (auto& call : heldCalls) EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  peers.Release();
  for (auto& call : heldCalls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(call.get());  // no stages configured: nothing to activate
  }
  EXPECT_EQ(peers.HeldReads(), 1);  // the waiting calls shared the one load
  EXPECT_TRUE(mgr->Drain(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace hp::highly_profitable
