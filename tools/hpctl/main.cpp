// hpctl: calls the highly_profitable service (and the simulated peers of
// dev-platform) from the command line and prints the answers as JSON.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin_records.hpp"
#include "platform/settings.hpp"
#include "registry/consul_client.hpp"
#include "registry/consul_discovery.hpp"
#include "rpc/client.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/common/ownership.hpp"
#include "servers/micros/highly_profitable/journal/operator_view.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "utils/json.hpp"

namespace {

using namespace hp;
using nlohmann::ordered_json;
namespace proto = highly_profitable::proto;

constexpr char kServiceName[] = "highly_profitable";

constexpr char kUsage[] =
    "usage: hpctl [--addr HOST:PORT] [--registry HOST:PORT] [--timeout SECONDS] COMMAND ARG\n"
    "commands:\n"
    "  hello NAME       SayHello\n"
    "  get USER         the user's view of the activity: current stage and every stage\n"
    "  activate USER    activates the current stage, as buying its product does\n"
    "  finish USER      finishes the user's tasks in the simulated task service, then\n"
    "                   reports it with OnUserFinishedRelativeTask\n"
    "  claim USER       claims the current stage's award\n"
    "  inventory USER   what the simulated item inventory granted the user\n"
    "  owner USER       which registered instance owns the user (the others forward its calls)\n"
    "  grants           the grant journal's grants and notifications not yet delivered, with\n"
    "                   their history (run it where the service runs, or give --journal)\n"
    "  grants resolve ID delivered|resend|cancel\n"
    "                   settles an entry in doubt once the inventory (or the notification\n"
    "                   service) was checked: delivered when it landed, resend when it did\n"
    "                   not (the service sends it again within a second), cancel when\n"
    "                   nothing is owed (the user's stored record does not show the stage)\n"
    "options:\n"
    "  --addr      the service's address (default: found through the registry)\n"
    "  --registry  the registry agent (default 127.0.0.1:8500)\n"
    "  --timeout   seconds to wait for each answer (default 10)\n"
    "  --journal   the grant journal (default data/grant_journal.sqlite)\n";

// For a well-formed command that could not be carried out; kExitUsage is for arguments that do not
// parse, where the usage text is printed.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Each command and the service method it calls.
constexpr std::pair<std::string_view, const char*> kCommands[] = {
    {"hello", "SayHello"},
    {"get", "GetHighlyProfitableActivity"},
    {"activate", "ActivationHighlyProfitableNotification"},
    {"finish", "OnUserFinishedRelativeTask"},
    {"claim", "ClaimHighlyProfitableAward"},
    {"inventory", nullptr},  // asks the simulated inventory only
    {"owner", nullptr},      // reads the registry only
};

// What parseArgs hands to run. An empty addr means the service is looked up in the registry,
// method is null for commands that do not call the service, and user stays 0 for hello, whose
// argument is a name.
struct Args {
  std::string addr;
  std::string registry = platform::Settings().ConsulAgent;
  std::chrono::seconds timeout{10};
  std::string command;
  const char* method = nullptr;
  std::string arg;
  int64_t user = 0;
};

std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "12x" stops at index 2 and is refused, as are an empty
  // text, a leading plus sign or a value beyond 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Accepts options before, between or after the two positional words. Any none it returns makes
// main print the usage text, so no reason is passed along.
std::optional<Args> parseArgs(int argc, char** argv) {
  Args args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last, with no value after it, fails this test and falls to the "--" branch,
    // which refuses it like an unknown option.
    if ((a == "--addr" || a == "--registry" || a == "--timeout") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (a == "--addr") args.addr = value;
      if (a == "--registry") args.registry = value;
      if (a == "--timeout") {
        const auto seconds = parseInteger(value);
        // Zero and negative timeouts are refused here, so call always has a positive time to wait.
        if (!seconds || *seconds <= 0) return std::nullopt;
        args.timeout = std::chrono::seconds(*seconds);
      }
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return std::nullopt;
  args.command = positional[0];
  args.arg = positional[1];
  const auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const auto& c) { return c.first == args.command; });
  if (known == std::end(kCommands)) return std::nullopt;
  args.method = known->second;
  // Every other command takes a user id, so its argument must be an integer. For hello, "42" stays
  // a name.
  if (args.command != "hello") {
    const auto user = parseInteger(args.arg);
    if (!user) return std::nullopt;
    args.user = *user;
  }
  return args;
}

// The servers it was made with; they never change.
class ListedDiscovery final : public rpc::Discovery {
 public:
  explicit ListedDiscovery(std::vector<rpc::ServerEntry> servers) : servers_(std::move(servers)) {}
  std::vector<rpc::ServerEntry> GetServices() override { return servers_; }
  // The list is fixed at construction, so there is no change to report: the callback is dropped
  // and the subscription handle is null.
  std::shared_ptr<void> Subscribe(std::function<void(std::vector<rpc::ServerEntry>)>) override { return nullptr; }
  void Close() override {}

 private:
  const std::vector<rpc::ServerEntry> servers_;
};

// A server registered from a host with no IPv4 address but loopback (a
// private network namespace) has no host in its key: it is on this host.
std::string dialable(std::string key) {
  if (key.starts_with("tcp@:")) key.insert(4, "127.0.0.1");
  return key;
}

// The servers of `service` listed in the registry, keys as registered. One
// listing, no watch.
Result<std::vector<rpc::ServerEntry>> listed(const Args& args, const std::string& service) {
  auto consul = registry::ConsulClient::New(args.registry);
  if (!consul.ok()) return consul.error();
  std::string prefix = platform::Settings().RegistryBasePath + "/" + service;
  // Consul keys carry no leading slash: a base path of "/base" and a service "task" give
  // "/base/task", listed as "base/task". The same trimmed prefix goes to ServersUnder, so both
  // work on one form.
  if (prefix.starts_with('/')) prefix.erase(0, 1);
  auto listed = consul.value()->List(prefix);
  if (!listed.ok()) return listed.error();
  std::vector<rpc::ServerEntry> servers;
  for (const registry::KVPair& kv : registry::ServersUnder(prefix, listed.value().Entries)) {
    servers.push_back({kv.Key, kv.Value});
  }
  return servers;
}

// The same, with keys that can be dialled.
Result<std::vector<rpc::ServerEntry>> registered(const Args& args, const std::string& service) {
  auto servers = listed(args, service);
  if (servers.ok()) {
    // Rewriting is kept apart from listed because the owner command needs the keys exactly as
    // registered.
    for (rpc::ServerEntry& s : servers.value()) s.key = dialable(s.key);
  }
  return servers;
}

// A client together with the words that error messages need: which service was called and where
// its address came from.
struct Target {
  std::string name;
  std::shared_ptr<rpc::Client> client;
  std::string where;  // for messages
};

// Failtry and random selection apply to the fixed list given here; a server registered later is
// not noticed during the run.
Target connect(const std::string& name, std::vector<rpc::ServerEntry> servers, std::string where) {
  auto client = rpc::Client::New(name, rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                                 std::make_shared<ListedDiscovery>(std::move(servers)));
  return {name, std::move(client), std::move(where)};
}

// The service: at --addr, else as the registry lists it.
Result<Target> service(const Args& args) {
  // An explicit address skips the registry entirely, so the command works even when the registry
  // is down.
  if (!args.addr.empty()) return connect(kServiceName, {{"tcp@" + args.addr, ""}}, args.addr);
  auto servers = registered(args, kServiceName);
  if (!servers.ok()) {
    return Error(fmt::format("cannot read the registry at {}: {} (is ./run.sh running? or give --addr HOST:PORT)",
                             args.registry, servers.error()));
  }
  // A registry that answers with no servers is told apart from one that cannot be read, since the
  // two need different remedies.
  if (servers.value().empty()) {
    return Error(fmt::format("{} is not registered at {} (is ./run.sh running? or give --addr HOST:PORT)",
                             kServiceName, args.registry));
  }
  return connect(kServiceName, servers.value(), "the registry at " + args.registry);
}

// A simulated peer: as the registry lists it, else at the peers' fallback server.
Target peer(const Args& args, const std::string& name) {
  auto servers = registered(args, name);
  // Unlike service, a registry failure is not reported here: an error and an empty list both lead
  // to the fallback server, and a problem there shows up when the call is made.
  if (servers.ok() && !servers.value().empty()) {
    return connect(name, servers.value(), "the registry at " + args.registry);
  }
  const std::string fallback = platform::Settings().PeerFallbackServer;
  return connect(name, {{"tcp@" + fallback, ""}}, fallback);
}

// Calls `method` and waits at most the timeout for the answer.
template <class Req, class Reply>
Error call(const Target& target, const std::string& method, const Req& request, Reply& reply,
           std::chrono::seconds timeout) {
  // Shared between this function and the coroutine, because after a timeout this function returns
  // while the coroutine may still have to set the answer.
  auto answer = std::make_shared<std::promise<std::pair<Error, Reply>>>();
  auto future = answer->get_future();
  // The lambda captures nothing and takes everything as by-value parameters. Those are copied into
  // the coroutine frame, whereas captures would live in the temporary closure, which is gone once
  // this statement ends.
  rpc::Detach([](std::shared_ptr<rpc::Client> client, std::string method, Req request,
                 std::shared_ptr<std::promise<std::pair<Error, Reply>>> answer) -> rpc::Task<void> {
    Reply reply{};
    Error err = co_await client->Call(method, request, reply);
    answer->set_value({std::move(err), std::move(reply)});
  }(target.client, method, request, answer));
  // A timeout only stops the waiting; the call itself is not cancelled and may still take effect
  // on the server.
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Error(fmt::format("no answer from {} ({}) within {}s", target.name, target.where, timeout.count()));
  }
  auto [err, got] = future.get();
  // The caller's reply is assigned only after this check, so on a timeout or a failed call it
  // keeps its old contents.
  if (err) return Error(fmt::format("{}.{} via {} failed: {}", target.name, method, target.where, err));
  reply = std::move(got);
  return Error();
}

// Goes through the project's own JSON writer and parses the text back, so records keep that
// writer's field names; ordered_json keeps their order too.
template <class T>
ordered_json toJSON(const T& value) {
  std::string text;
  utils::WriteJSON(value, text, utils::JSONEscape::None);
  return ordered_json::parse(text);
}

// Calls the command's method of the service.
Error callService(const Args& args, proto::Response& reply) {
  Result<Target> target = service(args);
  if (!target.ok()) return target.error();
  // One request type serves all commands: hello sends the name with user 0, the others an empty
  // name with the user id. args.method must not be null here, which holds because run returns
  // earlier for inventory and owner.
  const proto::Request request{args.command == "hello" ? args.arg : "", args.user};
  return call(target.value(), args.method, request, reply, args.timeout);
}

// Indented JSON in which an array or object holding only plain values stays on
// one line ([101, 102], {"ItemId": 1001, "Count": 100}), so records read at a glance.
void writePretty(const ordered_json& j, std::string& out, int indent) {
  if (!j.is_structured()) {
    // The replace handler puts a substitution character in place of invalid UTF-8, where the
    // default handler would throw.
    out += j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return;
  }
  // {"A": 1, "B": [2, 3]} holds an array, so A and B get lines of their own indented by 2, while
  // [2, 3] stays on one line. An empty array or object holds nothing structured and prints as []
  // or {}.
  const bool oneLine = std::none_of(j.begin(), j.end(), [](const ordered_json& v) { return v.is_structured(); });
  const std::string separator = oneLine ? ", " : ",\n" + std::string(indent + 2, ' ');
  out += j.is_object() ? '{' : '[';
  if (!oneLine) out += "\n" + std::string(indent + 2, ' ');
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it != j.begin()) out += separator;
    if (j.is_object()) out += ordered_json(it.key()).dump() + ": ";
    writePretty(*it, out, indent + 2);
  }
  if (!oneLine) out += "\n" + std::string(indent, ' ');
  out += j.is_object() ? '}' : ']';
}

void print(const ordered_json& j) {
  std::string out;
  writePretty(j, out, 0);
  std::cout << out << std::endl;
}

// The owner and inventory commands finish in their own branches. The rest share one call to the
// service, with finish first doing a step at the task peer.
Error run(const Args& args) {
  if (args.command == "owner") {
    auto servers = listed(args, kServiceName);
    if (!servers.ok()) return Error(fmt::format("cannot read the registry at {}: {}", args.registry, servers.error()));
    std::vector<std::string> keys;
    for (const rpc::ServerEntry& s : servers.value()) keys.push_back(s.key);
    if (keys.empty()) return Error(fmt::format("{} is not registered at {}", kServiceName, args.registry));
    print(ordered_json{{"UserId", args.user},
                       {"Owner", dialable(micros_common::OwnerOf(args.user, keys)).substr(4)},
                       {"Instances", keys.size()}});
    return Error();
  }
  if (args.command == "inventory") {
    devplatform::Response_GetUserItems items;
    if (Error err = call(peer(args, "item_inventory"), "GetUserItems", devplatform::Request_GetUserItems{args.user},
                         items, args.timeout)) {
      return err;
    }
    // Repeats the grants as item packs so that GroupItems can total them; the grants themselves
    // are printed as received, beside the totals.
    auto totals = item_inventory::proto::GroupItems([&] {
      List<item_inventory::proto::ItemPack> packs = List<item_inventory::proto::ItemPack>::MakeEmpty();
      for (const devplatform::Grant& g : items.Grants) packs.push_back({g.ItemId, g.Count, 0});
      return packs;
    }());
    // Sorting by item id gives the totals a fixed order whatever order GroupItems returns.
    std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.ItemId < b.ItemId; });
    print(ordered_json{{"UserId", args.user}, {"Grants", toJSON(items.Grants)}, {"Totals", toJSON(totals)}});
    return Error();
  }

  ordered_json finished;
  // Must come before callService: the tasks are finished at the peer first and only then reported
  // to the service. If the peer fails, nothing is reported.
  if (args.command == "finish") {
    devplatform::Response_FinishUserTasks reply;
    if (Error err = call(peer(args, "task"), "FinishUserTasks", devplatform::Request_FinishUserTasks{args.user, {}},
                         reply, args.timeout)) {
      return err;
    }
    finished = toJSON(reply.Finished);
  }

  proto::Response reply;
  if (Error err = callService(args, reply)) {
    // By now the peer has finished the tasks and this is not undone, so the message names them
    // along with the service's error.
    if (args.command == "finish") return Error(fmt::format("tasks {} finished, but {}", finished.dump(), err));
    return err;
  }

  // At most one of these matches. They read different fields of the same reply, so each command
  // prints only the fields it is about.
  if (args.command == "hello") print({{"Data", reply.Data}});
  if (args.command == "get") print(toJSON(reply.List));
  if (args.command == "activate") print({{"Success", reply.Success}});
  if (args.command == "finish") print({{"FinishedTasks", finished}});
  if (args.command == "claim") print({{"Success", reply.Success}, {"Items", toJSON(reply.Items)}});
  return Error();
}

}  // namespace

// "hpctl [--journal PATH] grants [resolve ID delivered|resend|cancel]": works on the
// journal file itself, so settling an entry needs the rights on that file.
// Returns none when the command is not a grants command.
std::optional<int> grants(int argc, char** argv) {
  std::string path = highly_profitable::journal::kServiceFile;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Only --journal is taken out; other options stay in words. With "--addr X grants" the first
    // word is "--addr", so this returns none and parseArgs then refuses the command.
    if (a == "--journal" && i + 1 < argc) {
      path = argv[++i];
    } else {
      words.push_back(a);
    }
  }
  if (words.empty() || words[0] != "grants") return std::nullopt;
  const bool list = words.size() == 1;
  std::optional<int64_t> id;
  // "grants resolve 7 delivered" is four words with the id at index 2. Any other count, another
  // second word or a non-integer id leaves id empty and ends in the usage text below.
  if (words.size() == 4 && words[1] == "resolve") id = parseInteger(words[2]);
  if (!list && !id) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // Checked before opening so that running in the wrong directory gives a hint about the path.
  if (!std::filesystem::exists(path)) {
    fmt::print(stderr, "hpctl: no grant journal at {} (run it in the service's directory, or give --journal)\n", path);
    return kExitFailed;
  }
  auto file = highly_profitable::journal::journalFile::Open(path);
  if (!file.ok()) {
    fmt::print(stderr, "hpctl: {}\n", file.error());
    return kExitFailed;
  }
  if (list) {
    auto text = highly_profitable::journal::describeUnfinished(*file.value(), SIZE_MAX);
    if (!text.ok()) {
      fmt::print(stderr, "hpctl: {}\n", text.error());
      return kExitFailed;
    }
    std::fputs(text.value().c_str(), stdout);
    return 0;
  }
  // Reached only with an id, which also means four words, so words[3] exists. Its spelling is not
  // checked here but passed on to settle, whose error is printed.
  if (Error err = highly_profitable::journal::settle(*file.value(), id.value_or(0), words[3])) {
    fmt::print(stderr, "hpctl: {}\n", err);
    return kExitFailed;
  }
  fmt::print("entry {} settled: {}\n", *id, words[3]);
  return 0;
}

int main(int argc, char** argv) {
  // Tried before parseArgs, which knows neither grants nor --journal and would refuse both. A
  // status of 0 still counts as handled, because the test is whether the optional holds a value.
  if (const std::optional<int> status = grants(argc, argv)) return *status;
  const std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (Error err = run(*args)) {
    fmt::print(stderr, "hpctl: {}\n", err);
    // _Exit need not flush the stdio buffers, so pending output is written out here first.
    std::fflush(nullptr);
    // A call may still be waiting on an I/O thread: leave without tearing anything down under it.
    std::_Exit(kExitFailed);
  }
  return 0;
}
