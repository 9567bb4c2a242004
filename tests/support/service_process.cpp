/*
 * Prepares a run directory with the service's configuration, runs the service there as a child
 * process and works out which registry record is its own. Construction only writes files; Start
 * launches the child and blocks until a record is both attributed to it and answers a call, which
 * sets serverKey_. The other calls act on the child last started. Restarts reuse the directory,
 * the environment and the log.
 */
#include "support/service_process.hpp"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/settings.hpp"
#include "registry/consul_client.hpp"
#include "registry/consul_discovery.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "support/proc_sockets.hpp"
#include "support/rpc_caller.hpp"

namespace hp::testing {
namespace {

namespace fs = std::filesystem;
namespace proto = highly_profitable::proto;
using namespace std::chrono_literals;

constexpr char kServiceName[] = "highly_profitable";
constexpr char kRegistry[] = "127.0.0.1:8500";  // where the service always looks

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each probe opens a connection of its own and takes up to 2 s. A record left by a dead process
// fails here by an error or by the limit.
bool answersHello(const std::string& serverKey) {
  RpcCaller caller(kServiceName, serverKey);
  auto answer = caller.Call<proto::Request, proto::Response>("SayHello", proto::Request{"ready", 0}, 2s);
  return answer.ended && !answer.error;
}

}  // namespace

Result<std::vector<std::string>> RegisteredServers(const std::string& registry, const std::string& service) {
  auto consul = registry::ConsulClient::New(registry);
  if (!consul.ok()) return consul.error();
  std::string prefix = platform::Settings().RegistryBasePath + "/" + service;
  // Registry keys carry no leading slash: a base path "/base" and service "svc" give the prefix
  // "base/svc".
  if (prefix.starts_with('/')) prefix.erase(0, 1);
  auto listed = consul.value()->List(prefix);
  if (!listed.ok()) return listed.error();
  std::vector<std::string> keys;
  for (const auto& server : registry::ServersUnder(prefix, listed.value().Entries)) keys.push_back(server.Key);
  return keys;
}

ServiceProcess::ServiceProcess(std::string runDir, const nlohmann::json& settings,
                               std::vector<std::pair<std::string, std::string>> env)
    : runDir_(std::move(runDir)), env_(std::move(env)) {
  const fs::path sandbox = SourcePath("tools/dev-platform/sandbox/serviceconf");
  const fs::path conf = fs::path(runDir_) / "serviceconf";
  fs::create_directories(conf);
  // Overwriting undoes the settings an earlier use of the same directory wrote into these files.
  fs::copy(sandbox, conf, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  nlohmann::json service = nlohmann::json::parse(readFile(conf / "highly_profitable.json"));
  // Merges top-level keys only: a nested object in `settings` replaces the whole object of that
  // name, including members it does not mention.
  service.update(settings);
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // child can read it.
  std::ofstream(conf / "highly_profitable.json") << service.dump(2);
}

ServiceProcess::~ServiceProcess() {
  if (process_) process_->Kill();
}

void ServiceProcess::Start() {
  if (process_) process_->Kill();
  std::vector<std::string> before;
  // Listed after the old child is killed and before the new one starts, so the new record cannot
  // be among these. If the registry cannot be read, `before` stays empty and every key counts as
  // new.
  if (auto listed = RegisteredServers(kRegistry, kServiceName); listed.ok()) before = listed.value();
  process_ = std::make_unique<ChildProcess>(
      BuildPath(kServiceName), std::vector<std::string>{},
      ProcessOptions{
          .working_dir = runDir_, .stdout_path = runDir_ + "/highly_profitable.log", .append = true, .env = env_});
  // Records of earlier runs may still be listed: the one that answers is this
  // one. A record listed before it started is this one's too when this process
  // listens on its port: a restart after a kill may draw the same port again
  // while the dead process's record has not lapsed yet.
  serverKey_.clear();
  const auto mine = [&](const std::string& key) {
    if (std::find(before.begin(), before.end(), key) == before.end()) return true;
    const uint16_t port = static_cast<uint16_t>(std::stoi(key.substr(key.rfind(':') + 1)));
    return ListensOn(process_->pid(), port);
  };
  // The 30 s are checked between attempts, so a slow last attempt can run past them.
  Eventually(
      [&] {
        // A child that has ended will never register; true stops the polling, and the empty
        // serverKey_ leads to the throw below.
        if (!process_->running()) return true;
        auto servers = RegisteredServers(kRegistry, kServiceName);
        if (!servers.ok()) return false;
        for (const std::string& key : servers.value()) {
          // Ownership is tested first, which spares a call of up to 2 s to a foreign record. If
          // several keys pass, the last one listed is kept.
          if (mine(key) && answersHello(key)) serverKey_ = key;
        }
        return !serverKey_.empty();
      },
      30s);
  if (serverKey_.empty()) {
    // What was seen, so that a start that fails once in a while can be told apart later.
    const auto keys = [](const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); };
    const auto listed = RegisteredServers(kRegistry, kServiceName);
    // process_ is kept on this path, so a child still running lives until Kill, another Start or
    // the destructor.
    throw std::runtime_error(fmt::format(
        "highly_profitable did not come up (see {}/highly_profitable.log); {}; listed: {}; listed before it started: {}",
        runDir_, process_->running() ? "still running" : "ended", listed.ok() ? keys(listed.value()) : "unreadable",
        keys(before)));
  }
}

bool ServiceProcess::running() { return process_ && process_->running(); }

std::optional<int> ServiceProcess::Ended() {
  // A zero timeout polls once without sleeping. Nothing is returned both while the child runs and
  // before the first Start.
  return process_ ? process_->Wait(std::chrono::milliseconds(0)) : std::nullopt;
}

void ServiceProcess::Kill() {
  if (process_) process_->Kill();
}

std::optional<int> ServiceProcess::Stop(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  // The result of Signal can be ignored: if the child has already ended, Wait returns its stored
  // status. After a timeout the child is left running, with no SIGKILL.
  process_->Signal(SIGTERM);
  return process_->Wait(timeout);
}

// The log is opened for appending, so this includes the output of earlier starts in the same
// directory.
std::string ServiceProcess::Output() const { return readFile(fs::path(runDir_) / "highly_profitable.log"); }

}  // namespace hp::testing
