#pragma once
// Calls from a test to one server of one service, all over one connection,
// each answer waited for within a time limit: a server that never answers
// fails the test instead of hanging it.
//
//   RpcCaller service("highly_profitable", "127.0.0.1:6123");
//   auto answer = service.Call<proto::Request, proto::Response>("SayHello", {"x", 0}, 5s);
//   EXPECT_TRUE(answer.ended && !answer.error);
//
// Start() puts a call in flight and returns at once, for many calls at a time.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "rpc/client.hpp"
#include "rpc/runtime.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"

namespace hp::testing {

template <class Reply>
struct Answer {
  bool ended = false;  // false: the call had not ended within the limit
  Error error;         // the call's error (an error reply, a transport failure)
  Reply reply{};
  std::chrono::steady_clock::duration took{};  // from the start of the call to its answer
};

// The answer of a started call, or one with ended false when it does not come within `limit`.
template <class Reply>
Answer<Reply> Await(std::future<Answer<Reply>>& call, std::chrono::steady_clock::duration limit) {
  if (call.wait_for(limit) != std::future_status::ready) return {};
  return call.get();
}

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class RpcCaller {
 public:
  // `serverKey`: "host:port" or a registry key ("tcp@127.0.0.1:6123"; an empty host is this host).
  RpcCaller(std::string service, const std::string& serverKey)
      : client_(rpc::Client::New(std::move(service), rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                                 rpc::NewFixedDiscovery(serverKey, ""))) {}
  // Calls still waiting fail, which ends their tasks.
  ~RpcCaller() { client_->Close(); }
  RpcCaller(const RpcCaller&) = delete;
  RpcCaller& operator=(const RpcCaller&) = delete;

  template <class Req, class Reply>
  std::future<Answer<Reply>> Start(std::string method, Req request) {
    auto answer = std::make_shared<std::promise<Answer<Reply>>>();
    auto future = answer->get_future();
    rpc::Detach(run<Req, Reply>(client_, std::move(method), std::move(request), std::move(answer)));
    return future;
  }

  template <class Req, class Reply>
  Answer<Reply> Call(std::string method, Req request, std::chrono::steady_clock::duration limit) {
    auto call = Start<Req, Reply>(std::move(method), std::move(request));
    return Await(call, limit);
  }

 private:
  template <class Req, class Reply>
  static rpc::Task<void> run(std::shared_ptr<rpc::Client> client, std::string method, Req request,
                             std::shared_ptr<std::promise<Answer<Reply>>> answer) {
    Answer<Reply> got;
    const auto start = std::chrono::steady_clock::now();
    got.error = co_await client->Call(std::move(method), request, got.reply);
    got.took = std::chrono::steady_clock::now() - start;
    got.ended = true;
    answer->set_value(std::move(got));
  }

  std::shared_ptr<rpc::Client> client_;
};

}  // namespace hp::testing
