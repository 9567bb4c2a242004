// dev-platform: the six peer services of highly_profitable, simulated in one
// process and registered in the registry, for running the service locally.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "faults.hpp"
#include "peers.hpp"
#include "platform/settings.hpp"
#include "registry/consul_plugin.hpp"
#include "registry/server_plugin.hpp"
#include "rpc/server.hpp"
#include "sandbox.hpp"
#include "store.hpp"
#include "utils/stop_signals.hpp"

namespace {

using namespace hp;

// The defaults are spelled out here as text, while Args takes them from platform::Settings(), so
// the two have to be kept in step.
constexpr char kUsage[] =
    "usage: dev-platform --sandbox DIR --db FILE [--addr HOST:PORT] [--registry HOST:PORT]\n"
    "  --sandbox   directory holding tasks.json (task rewards) and products.json (the shop)\n"
    "  --db        SQLite file keeping stage records, configuration entries, tasks, grants\n"
    "              and notifications (created when missing)\n"
    "  --addr      address to serve on (default: the peers' fallback server, 127.0.0.1:8600)\n"
    "  --registry  registry agent to register the six services in (default 127.0.0.1:8500)\n"
    "fault injection, for tests: the service \"devcontrol\", method \"SetFault\", takes\n"
    "{Peer, Fault, Millis, UserId, Method} and switches one peer's fault (one at a time per peer):\n"
    "  none         clears the peer's fault\n"
    "  fail         every call is answered with an error reply (with Millis, after waiting that long)\n"
    "  fail-writes  dbengine answers every stage-record write with an error reply\n"
    "               (with Millis, after each of its calls waited that long)\n"
    "  delay        each call waits Millis before it runs\n"
    "  hang         calls are taken and not answered until the fault is cleared\n"
    "  crash        a call runs, then dev-platform exits (status 3) without answering\n"
    "  A UserId other than 0 narrows the fault to requests carrying that UserId, a Method\n"
    "  to calls of that method.\n";

struct Args {
  std::string sandbox;
  std::string db;
  // Holds unless --addr replaces it. The same goes for the registry address below.
  std::string addr = platform::Settings().PeerFallbackServer;
  std::string registry = platform::Settings().ConsulAgent;
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args args;
  // Walks name and value pairs, and a repeated option keeps its last value. A name without a value
  // is left over by the loop and makes argc even, which the check below refuses: "dev-platform
  // --db x --sandbox" has an argc of 4.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--sandbox") {
      args.sandbox = value;
    } else if (name == "--db") {
      args.db = value;
    } else if (name == "--addr") {
      args.addr = value;
    } else if (name == "--registry") {
      args.registry = value;
    } else {
      return std::nullopt;
    }
  }
  // Peers dial the registered address as it stands, so it needs a host.
  if (argc % 2 == 0 || args.sandbox.empty() || args.db.empty() || args.addr.find(':') == 0 ||
      args.addr.find(':') == std::string::npos) {
    // ":8600" ends here because its colon is at position 0, and "localhost" because it has no
    // colon.
    return std::nullopt;
  }
  return args;
}

// Returns the exit status 1 so that main can report and leave in one statement. Wrong usage exits
// with 2 instead.
int fail(const std::string& message) {
  fmt::print(stderr, "dev-platform: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Only the signal thread below takes SIGINT and SIGTERM; every thread
  // started from here on inherits the mask.
  utils::BlockStopSignals();

  // Loaded before the store is opened, so a bad sandbox directory ends the run before the --db
  // file is touched.
  Result<devplatform::Sandbox> sandbox = devplatform::LoadSandbox(args->sandbox);
  if (!sandbox.ok()) return fail(sandbox.error().message());
  Result<std::shared_ptr<devplatform::PlatformStore>> store = devplatform::PlatformStore::Open(args->db);
  if (!store.ok()) return fail(store.error().message());
  auto peers = std::make_shared<devplatform::Peers>(store.value(), std::move(sandbox.value()));
  auto faults = std::make_shared<devplatform::Faults>();

  registry::ConsulPluginOptions options;
  options.ServiceAddress = "tcp@" + args->addr;
  options.ConsulServers = {args->registry};
  options.BasePath = platform::Settings().RegistryBasePath;
  auto plugin = std::make_unique<registry::ConsulRegisterPlugin>(std::move(options));
  // Started while this function still owns the plugin, since the server takes it over below. A
  // registry that cannot be used ends the run before any service is registered.
  if (Error err = plugin->Start()) return fail(fmt::format("cannot use the registry at {}: {}", args->registry, err));

  rpc::Server server;
  // Added before RegisterAll so that the plugin is in place when the services are registered.
  server.AddPlugin(registry::ServerPlugin(std::move(plugin)));
  if (Error err = devplatform::Peers::RegisterAll(server, peers, faults)) return fail(err.message());

  // Installed before Serve, which holds this thread until the server ends. The handler refers to
  // the local server but shares ownership of the faults.
  utils::OnStopSignal([&server, faults](int) {
    fmt::print("dev-platform: stopping\n");
    std::fflush(stdout);
    faults->Clear();  // held calls answer, so stopping waits for none of them
    server.Shutdown();
  });

  fmt::print("dev-platform: serving dbengine, platformconfig, task, item_inventory, notification and Server on {}, "
             "registered at {}\n",
             args->addr, args->registry);
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for this line
  // would not see it while Serve runs.
  std::fflush(stdout);
  // An error counts as a failed start only while Port() is 0. With a port set, an error from Serve
  // still leads to the "stopped" line and status 0.
  if (Error err = server.Serve("tcp", args->addr); err && server.Port() == 0) return fail(err.message());
  fmt::print("dev-platform: stopped\n");
  return 0;
}
