#pragma once
// The local platform for fault-injection tests: the registry agent, the
// simulated peers and the service as real processes on loopback, in the
// test's own network namespace and directory, with a client connected to the
// service. Every call is waited for within a limit, so a fault that hangs
// the service fails the test instead of stalling it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "database/sqlite.hpp"
#include "support/dev_platform.hpp"
#include "support/dev_registry.hpp"
#include "support/rpc_caller.hpp"
#include "support/service_process.hpp"

namespace hp::testing {

using namespace std::chrono_literals;
namespace proto = highly_profitable::proto;

inline constexpr char kGet[] = "GetHighlyProfitableActivity";
inline constexpr char kActivate[] = "ActivationHighlyProfitableNotification";
inline constexpr char kFinished[] = "OnUserFinishedRelativeTask";
inline constexpr char kClaim[] = "ClaimHighlyProfitableAward";
inline constexpr size_t kStages = 3;  // in the sandbox's configuration
// Longest wait for any one answer of the service.
inline constexpr auto kCallLimit = 10s;

using ServiceAnswer = Answer<proto::Response>;

// A view of a loaded user: its current stage and every configured stage.
// A user the service could not load is answered with an empty view.
inline bool Loaded(const ServiceAnswer& a) {
  return a.ended && !a.error && a.reply.List.Schedule >= 1 && a.reply.List.Tasks.size() == kStages;
}
inline bool Refused(const ServiceAnswer& a) {
  return a.ended && !a.error && a.reply.List.Schedule == 0 && a.reply.List.Tasks.empty();
}

// One line of figures, "[fault-figures] <test> key=value ...", for the record.
class Figures {
 public:
  explicit Figures(std::string test) { line_ << "[fault-figures] " << test; }
  template <class V>
  Figures& operator()(const std::string& key, const V& value) {
    line_ << ' ' << key << '=' << value;
    return *this;
  }
  void Print() const { std::cout << line_.str() << std::endl; }

 private:
  std::ostringstream line_;
};

// How often `what` occurs in `text` (log lines, for instance).
inline size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Milliseconds at the given quantile (0 to 1) of `ms`; 0 for none.
inline double Quantile(std::vector<double> ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
}

// One step of a user's walk through the stages: a look with `call(kGet)`,
// then what the current stage needs (activate, finish its tasks, claim).
// Refused activations and claims are counted in `refusals`. True once the user
// has claimed every one of `stages`.
template <class Call>
bool WalkStep(DevPlatform& peers, int64_t user, int64_t stages, const Call& call, std::atomic<int>& refusals) {
  ServiceAnswer view = call(kGet);
  if (!Loaded(view)) return false;
  const int64_t schedule = view.reply.List.Schedule;
  if (schedule > stages) return true;
  switch (view.reply.List.Tasks[schedule - 1]->Status) {
    case proto::ClaimStatus_Active:
      if (!peers.FinishUserTasks(user)) call(kFinished);
      break;
    case proto::ClaimStatus_Complete:
      if (!call(kClaim).reply.Success) ++refusals;
      break;
    default:
      if (!call(kActivate).reply.Success) ++refusals;
      break;
  }
  return false;
}

class PlatformTest : public ::testing::Test {
 protected:
  // Starts the registry agent, dev-platform and the service (with `settings`
  // in its configuration file and `env` added to its environment) and
  // connects to the service. `beforeService` runs once the peers are up,
  // before the service starts (to switch faults that its start-up should
  // meet, for instance).
  void StartPlatform(const nlohmann::json& settings = nlohmann::json::object(),
                     const std::function<void()>& beforeService = {},
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    registry_ = std::make_unique<DevRegistry>();
    peers_ = std::make_unique<DevPlatform>(dir_ / "dev-platform.sqlite", dir_ / "dev-platform.log");
    if (beforeService) beforeService();
    service_ = std::make_unique<ServiceProcess>(dir_ / "run", settings, std::move(env));
    RestartService();
  }

  // Starts the service (SIGKILL first if it runs: a crash) and connects to it.
  void RestartService() {
    caller_.reset();
    service_->Start();
    caller_ = std::make_unique<RpcCaller>("highly_profitable", service_->ServerKey());
  }

  // Stops the service with SIGTERM (its drain included) and starts it again.
  void RestartServiceGracefully() {
    caller_.reset();
    ASSERT_EQ(service_->Stop(60s), std::optional<int>(0)) << "the stopping service did not end within 60 s";
    service_->Start();
    caller_ = std::make_unique<RpcCaller>("highly_profitable", service_->ServerKey());
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << Logs();
    StopPlatform();
  }

  void StopPlatform() {
    caller_.reset();
    service_.reset();
    peers_.reset();
    registry_.reset();
  }

  std::future<ServiceAnswer> Start(const char* method, int64_t userId) {
    return caller_->Start<proto::Request, proto::Response>(method, proto::Request{"", userId});
  }
  ServiceAnswer Call(const char* method, int64_t userId) {
    auto call = Start(method, userId);
    return Await(call, kCallLimit);
  }

  // `method` for each of `users` at once; their answers in the same order.
  std::vector<ServiceAnswer> CallAll(const char* method, const std::vector<int64_t>& users) {
    std::vector<std::future<ServiceAnswer>> calls;
    for (int64_t user : users) calls.push_back(Start(method, user));
    std::vector<ServiceAnswer> answers;
    for (auto& call : calls) answers.push_back(Await(call, kCallLimit));
    return answers;
  }

  // The stored (Schedule, Status) of `userId`, read from dev-platform's file; none without a row.
  std::optional<std::pair<int64_t, int64_t>> StoredRecord(int64_t userId) {
    auto db = database::Database::Open(dir_ / "dev-platform.sqlite");
    if (!db.ok()) return std::nullopt;
    auto rows = db.value()->Query("SELECT Schedule, Status FROM stage_record WHERE UserID = ?1", {userId});
    if (!rows.ok() || rows.value().values.empty()) return std::nullopt;
    const auto& row = rows.value().values[0];
    return std::pair{std::get<int64_t>(row[0]), std::get<int64_t>(row[1])};
  }

  std::string PeersLog() const { return dir_.Read("dev-platform.log"); }

  // The last 40 lines of `text`.
  static std::string Tail(const std::string& text) {
    size_t at = text.size();
    for (int lines = 0; lines < 40 && at > 0 && at != std::string::npos; ++lines) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at);
  }

  // The end of each process's output, for a failed test.
  virtual std::string Logs() {
    std::string text;
    if (service_) text += "--- highly_profitable (end):\n" + Tail(service_->Output()) + "\n";
    return text + "--- dev-platform (end):\n" + Tail(PeersLog()) + "\n";
  }

  TempDir dir_;
  std::unique_ptr<DevRegistry> registry_;
  std::unique_ptr<DevPlatform> peers_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<RpcCaller> caller_;  // one connection to the service, open for the whole test
};

}  // namespace hp::testing
