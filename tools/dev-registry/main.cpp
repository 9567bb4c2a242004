// dev-registry: a development agent answering the subset of Consul's HTTP API
// that the platform's services use, for machines without Consul.
#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "agent.hpp"
#include "duration.hpp"
#include "utils/stop_signals.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using hp::devregistry::Agent;

constexpr char kUsage[] =
    "usage: dev-registry [--addr HOST:PORT] [--verbose] [--session-ttl-min DURATION]\n"
    "                    [--check-deregister-min DURATION] [--acl-token TOKEN]\n"
    "  --addr                  address to serve on (default 127.0.0.1:8500)\n"
    "  --verbose               print one line per request\n"
    "  --session-ttl-min       smallest session TTL accepted (default 10s, as Consul)\n"
    "  --check-deregister-min  floor of a check's DeregisterCriticalServiceAfter\n"
    "                          (default 1m, as Consul; lower it only in tests)\n"
    "  --acl-token             refuse requests that do not carry this token\n";

// Bodies beyond this are refused with 413 before they are read; the key/value
// store has its own, smaller limit.
constexpr uint64_t kMaxBody = 4 * 1024 * 1024;

struct Args {
  std::string host = "127.0.0.1";
  std::string port = "8500";
  bool verbose = false;
  hp::devregistry::AgentOptions agent;
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--verbose") {
      args.verbose = true;
    } else if (arg == "--addr" && hasValue) {
      const std::string addr = argv[++i];
      const size_t colon = addr.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return std::nullopt;
      args.host = addr.substr(0, colon);
      args.port = addr.substr(colon + 1);
    } else if (arg == "--session-ttl-min" && hasValue) {
      auto ttl = hp::devregistry::ParseDuration(argv[++i]);
      if (!ttl) return std::nullopt;
      args.agent.SessionTTLMin = *ttl;
    } else if (arg == "--check-deregister-min" && hasValue) {
      auto floor = hp::devregistry::ParseDuration(argv[++i]);
      if (!floor) return std::nullopt;
      args.agent.CheckDeregisterMin = *floor;
    } else if (arg == "--acl-token" && hasValue) {
      args.agent.AclToken = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  args.agent.LeaderAddress = args.host + ":8300";  // where a Consul server would take RPC
  args.agent.NodeAddress = args.host == "0.0.0.0" || args.host == "::" ? "127.0.0.1" : args.host;
  return args;
}

asio::awaitable<void> serve(tcp::socket socket, Agent& agent, bool verbose) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool unread = false;  // a refused body is still coming
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    boost::system::error_code ec;
    // The limit applies to a declared length once the header is in, else
    // while the body comes.
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) break;  // the client went away or sent garbage
    const hp::devregistry::Request request = parser.release();
    hp::devregistry::Response response;
    if (tooLarge) {
      // The rest of the body is not read, so the connection cannot go on.
      response = hp::devregistry::Answer(http::status::payload_too_large,
                                         fmt::format("Request body too large, max size: {} bytes.", kMaxBody));
    } else {
      try {
        auto handled = agent.Handle(request);
        response = co_await std::move(handled);
      } catch (const std::exception& e) {
        response = hp::devregistry::ServerError(e.what());
      }
    }
    response.version(request.version());
    response.keep_alive(!tooLarge && request.keep_alive());
    response.prepare_payload();
    if (verbose) {
      const std::string_view target(request.target().data(), request.target().size());
      fmt::print("{} {} {}\n", std::string(request.method_string()), target.substr(0, target.find('?')),
                 response.result_int());
      std::fflush(stdout);
    }
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    unread = tooLarge;
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread) {
    // Closing with unread data would reset the connection, and the client
    // could lose the answer; take in what it still sends, for a while.
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> scratch;
    for (uint64_t total = 0; total < 2 * kMaxBody && !ignored;) {
      total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Agent& agent, bool verbose) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // for example out of descriptors; keep serving the others
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), agent, verbose), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  const auto args = parseArgs(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  hp::utils::BlockStopSignals();
  asio::io_context ioc(1);
  Agent agent(ioc, args->agent);

  tcp::acceptor acceptor(ioc);
  try {
    const auto endpoint = *tcp::resolver(ioc).resolve(args->host, args->port).begin();
    acceptor = tcp::acceptor(ioc, endpoint);  // reuses the address, so a restart binds at once
  } catch (const std::exception& e) {
    std::cerr << fmt::format("dev-registry: cannot listen on {}:{}: {}\n", args->host, args->port, e.what());
    return 1;
  }
  hp::utils::OnStopSignal([&ioc](int) { ioc.stop(); });
  asio::co_spawn(ioc, acceptLoop(acceptor, agent, args->verbose), asio::detached);

  fmt::print("dev-registry listening on {}:{}\n", args->host, args->port);
  std::fflush(stdout);
  ioc.run();
  return 0;
}
