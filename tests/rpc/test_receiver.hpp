/*
 * Supplies coroutine handlers that share one argument type and one reply type, and a builder that
 * binds them by name to a shared receiver, ready to be registered with a server. Handlers write
 * their answer through the reply reference and report the outcome in the returned Error, where a
 * default-constructed one means success. The receiver holds no state, so calls cannot influence
 * one another.
 */
#pragma once
// A small receiver for exercising the server and the client: an echo, a slow
// echo, one that throws, one that fails (after a delay, if asked), and one that
// reports its deadline.
#include <chrono>
#include <stdexcept>

#include "rpc/runtime.hpp"
#include "rpc/service.hpp"
#include "utils/record.hpp"

namespace hp::testing {

struct EchoArgs {
  std::string Name;
  int64_t UserId = 0;
  int64_t DelayMs = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &EchoArgs::Name), Field("UserId", &EchoArgs::UserId),
                      Field("DelayMs", &EchoArgs::DelayMs)};
  }
};

struct EchoReply {
  std::string Data;
  int64_t UserId = 0;
  int64_t DeadlineMs = -1;  // -1: the call had no deadline
  static constexpr auto Fields() {
    return std::tuple{Field("Data", &EchoReply::Data), Field("UserId", &EchoReply::UserId),
                      Field("DeadlineMs", &EchoReply::DeadlineMs)};
  }
};

class TestReceiver {
 public:
  rpc::Task<Error> Echo(rpc::Context&, const EchoArgs& args, EchoReply& reply) {
    reply.Data = args.Name;
    reply.UserId = args.UserId;
    co_return Error();
  }
  rpc::Task<Error> Slow(rpc::Context& ctx, const EchoArgs& args, EchoReply& reply) {
    co_await rpc::Sleep(std::chrono::milliseconds(args.DelayMs));
    co_return co_await Echo(ctx, args, reply);
  }
  rpc::Task<Error> Throw(rpc::Context&, const EchoArgs&, EchoReply&) {
    throw std::runtime_error("boom");
    // Never reached, but co_return is what makes this function a coroutine; without it the
    // exception would leave the plain call instead of going through the task.
    co_return Error();
  }
  rpc::Task<Error> Fail(rpc::Context&, const EchoArgs& args, EchoReply& reply) {
    if (args.DelayMs > 0) co_await rpc::Sleep(std::chrono::milliseconds(args.DelayMs));
    // Data is filled in although the call fails, so the failure has a body too: Name "x" gives
    // "partial x".
    reply.Data = "partial " + args.Name;
    co_return Error("failed on purpose");
  }
  rpc::Task<Error> Deadline(rpc::Context& ctx, const EchoArgs&, EchoReply& reply) {
    if (auto d = ctx.Deadline()) {
      // Reports the time left, cut to whole milliseconds: 250.9 ms gives 250.
      reply.DeadlineMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
    }
    co_return Error();
  }

  static rpc::Service Service(std::shared_ptr<TestReceiver> r) {
    rpc::Service s;
    s.Method("Echo", r, &TestReceiver::Echo)
        .Method("Slow", r, &TestReceiver::Slow)
        .Method("Throw", r, &TestReceiver::Throw)
        .Method("Fail", r, &TestReceiver::Fail)
        .Method("Deadline", r, &TestReceiver::Deadline);
    return s;
  }
};

}  // namespace hp::testing
