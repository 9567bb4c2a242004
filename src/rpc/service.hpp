#pragma once
// A receiver's operations, callable by method name. An operation takes the
// call context, its argument record and its reply record, and returns an
// error value:
//
//   Task<Error> SayHello(Context&, const Request&, Response&);
//
//   Service s;
//   s.Method("SayHello", handler, &Handler::SayHello);
//   server.Register("highly_profitable", std::move(s), "");

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rpc/buffer_pool.hpp"
#include "rpc/codec.hpp"
#include "rpc/context.hpp"
#include "rpc/task.hpp"
#include "utils/error.hpp"
#include "utils/metrics.hpp"
#include "utils/printf.hpp"
#include "utils/record.hpp"

namespace hp::rpc {

class RelayHop;

// What running an operation gave: the error (if any) and the payload to send.
struct Outcome {
  Error error;
  std::string payload;
  std::optional<int64_t> userId;  // the argument's UserId, where it has one (for call traces)
};

namespace detail {
// Up to 4096 bytes of the current thread's stack, for fault reports.
std::string StackTrace();
}  // namespace detail

class Service {
 public:
  // Decodes the payload (with the request's body encoding), runs the
  // operation and encodes its reply. The payload is read before the first
  // suspension, so it only has to live until the call returns its task.
  using Invoker = std::function<Task<Outcome>(Context&, uint8_t encoding, std::string_view payload)>;
  // Where a call's frame is relayed instead of being run here (null: run
  // here). Reads only the request metadata and what routing needs of the
  // payload; runs on the reading thread for every call, so it must be cheap.
  using Router = std::function<std::shared_ptr<RelayHop>(const Metadata&, uint8_t encoding, std::string_view payload)>;

  struct Operation {
    std::string name;
    Invoker invoke;
    // Served to native callers only; the gateways answer as if it did not exist.
    bool nativeOnly = false;
    // Set by the server when the service is registered under its name.
    metrics::CounterMetric* calls = nullptr;
    metrics::CounterMetric* errors = nullptr;
    metrics::HistogramMetric* latency = nullptr;
    // Set by whatever routes calls between instances; empty: run here.
    Router route = nullptr;
  };

  template <class Obj, class Arg, class Reply>
  Service& Method(std::string name, std::shared_ptr<Obj> obj, Task<Error> (Obj::*fn)(Context&, const Arg&, Reply&)) {
    methods_.push_back({name, [obj, fn, name](Context& ctx, uint8_t encoding, std::string_view payload) {
                          return invoke<Obj, Arg, Reply>(obj.get(), fn, name, ctx, encoding, payload);
                        }});
    return *this;
  }

  // Makes the operation added last native-only.
  Service& NativeOnly() {
    methods_.back().nativeOnly = true;
    return *this;
  }

  const Operation* Find(std::string_view name) const {
    for (const auto& m : methods_)
      if (m.name == name) return &m;
    return nullptr;
  }
  std::vector<Operation>& Operations() { return methods_; }

 private:
  template <class Obj, class Arg, class Reply>
  static Task<Outcome> invoke(Obj* obj, Task<Error> (Obj::*fn)(Context&, const Arg&, Reply&), const std::string& name,
                              Context& ctx, uint8_t encoding, std::string_view payload) {
    Outcome out;
    Arg arg{};
    if (Error err = Decode(encoding, payload, arg)) {
      out.error = std::move(err);
      co_return out;
    }
    if constexpr (requires { arg.UserId; }) out.userId = arg.UserId;
    Reply reply{};
    try {
      out.error = co_await (obj->*fn)(ctx, arg, reply);
    } catch (const std::exception& e) {
      out.error = Error(utils::Sprintf("[service internal error]: %v, method: %s, argv: %+v, stack: %s", e.what(), name,
                                       arg, detail::StackTrace()));
      co_return out;
    } catch (...) {
      out.error = Error(utils::Sprintf("[service internal error]: %v, method: %s, argv: %+v, stack: %s",
                                       "unknown exception", name, arg, detail::StackTrace()));
      co_return out;
    }
    // An operation that failed still sends what it filled of its reply.
    out.payload = TakePayloadString();
    if (Error err = Encode(encoding, reply, out.payload)) {
      out.error = std::move(err);
      out.payload.clear();
    }
    recycleTexts(reply);
    co_return out;
  }

  // A reply's own texts are done with once it is encoded: their room serves
  // the next replies (an operation may start a text with TakePayloadString).
  template <class Reply>
  static void recycleTexts(Reply& reply) {
    if constexpr (requires { Reply::Fields(); }) {
      ForEachField(reply, [](std::string_view, auto& member, auto) {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
          RecyclePayloadString(std::move(member));
        }
      });
    }
  }

  std::vector<Operation> methods_;
};

}  // namespace hp::rpc
