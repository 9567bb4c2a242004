#pragma once
// Several instances of the service on one registry agent and one
// dev-platform, called by walkers that pick an instance at random for every
// call, and the checks of what they were granted against their records.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "faults/entitlement.hpp"
#include "faults/platform_fixture.hpp"
#include "rpc/codec.hpp"
#include "rpc/frame.hpp"
#include "servers/micros/common/ownership.hpp"
#include "support/registry_cut.hpp"

namespace hp::testing {

class Instances : public PlatformTest {
 protected:
  // The registry agent, dev-platform and `n` instances, started one after another.
  // With `cut`, the agent listens on 8501 behind a RegistryCut on the fixed
  // 8500, so that one instance can be cut off from it.
  void StartInstances(int n, bool cut = false) {
    registry_ = std::make_unique<DevRegistry>(std::vector<std::string>{}, cut ? 8501 : 8500);
    if (cut) cut_ = std::make_unique<RegistryCut>(8501);
    peers_ = std::make_unique<DevPlatform>(dir_ / "dev-platform.sqlite", dir_ / "dev-platform.log");
    for (int i = 0; i < n; ++i) StartInstance();
    std::this_thread::sleep_for(1s);  // every instance's view lists the others
  }

  size_t StartInstance() {
    const size_t i = instances_.size();
    nlohmann::json settings{{"PeerCallTimeout", 3}};
    settings.update(settings_);
    instances_.push_back(std::make_unique<ServiceProcess>(dir_ / ("run-" + std::to_string(i)), settings));
    instances_.back()->Start();
    std::lock_guard lock(callersMu_);
    callers_.push_back(std::make_shared<RpcCaller>("highly_profitable", instances_.back()->ServerKey()));
    alive_.push_back(true);
    return i;
  }

  // Whether each instance still runs, or how it ended, and the end of its
  // output: an instance that died during a test shows how.
  std::string Logs() override {
    std::string text;
    for (size_t i = 0; i < instances_.size(); ++i) {
      const std::optional<int> ended = instances_[i]->Ended();
      text += "--- instance " + std::to_string(i) + " (pid " + std::to_string(instances_[i]->pid()) + ", " +
              (ended ? "ended with status " + std::to_string(*ended) : std::string("running")) + "), end:\n" +
              Tail(instances_[i]->Output()) + "\n";
    }
    return text + PlatformTest::Logs();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << Logs();
    {
      std::lock_guard lock(callersMu_);
      callers_.clear();
    }
    instances_.clear();
    cut_.reset();
    StopPlatform();
  }

  // `method` for `user` at instance `i`.
  ServiceAnswer CallAt(size_t i, const char* method, int64_t user) {
    std::shared_ptr<RpcCaller> caller;
    {
      std::lock_guard lock(callersMu_);
      caller = callers_[i];
    }
    auto call = caller->Start<proto::Request, proto::Response>(method, proto::Request{"", user});
    return Await(call, kCallLimit);
  }

  // An instance still running, at random.
  size_t AnyAlive(std::mt19937& random) {
    std::lock_guard lock(callersMu_);
    for (;;) {
      const size_t i = random() % alive_.size();
      if (alive_[i]) return i;
    }
  }
  void MarkGone(size_t i) {
    std::lock_guard lock(callersMu_);
    alive_[i] = false;
  }

  // Starts instance `i` again in its own directory (after a kill: a crashed
  // instance restarted), and calls go to it again.
  void RestartInstance(size_t i) {
    instances_[i]->Start();
    std::lock_guard lock(callersMu_);
    callers_[i] = std::make_shared<RpcCaller>("highly_profitable", instances_[i]->ServerKey());
    alive_[i] = true;
  }

  // Every instance's grant journal, read together.
  JournalReading Journals() const {
    JournalReading all;
    for (size_t i = 0; i < instances_.size(); ++i) {
      const JournalReading one =
          JournalReading::Read(dir_ / ("run-" + std::to_string(i)) / "data/grant_journal.sqlite");
      for (const auto& [state, n] : one.states) all.states[state] += n;
      for (const auto& [user, items] : one.doubtfulGrants) {
        GrantedItems& to = all.doubtfulGrants[user];
        to.insert(to.end(), items.begin(), items.end());
        to = Sorted(std::move(to));
      }
    }
    return all;
  }

  // One HTTP/1.0 exchange with `port` of instance `i` (its service port plus
  // `offset`): the whole answer, head and body; empty when it cannot be had.
  std::string Http(size_t i, int offset, const std::string& request) {
    const std::string& key = instances_[i]->ServerKey();
    const int port = std::stoi(key.substr(key.rfind(':') + 1)) + offset;
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
      boost::asio::write(socket, boost::asio::buffer(request));
      std::string text;
      boost::system::error_code ec;
      boost::asio::read(socket, boost::asio::dynamic_buffer(text), ec);
      return text;
    } catch (const std::exception&) {
      return {};
    }
  }

  // The counter `name` in instance `i`'s /metrics (0 when it is not there).
  uint64_t Metric(size_t i, const std::string& name) {
    const std::string text = Http(i, 1000, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 2));
  }

  // The sum of the counter `name` over the running instances.
  uint64_t MetricTotal(const std::string& name) {
    uint64_t total = 0;
    for (size_t i = 0; i < instances_.size(); ++i) {
      if (instances_[i]->running()) total += Metric(i, name);
    }
    return total;
  }

  int64_t Rows(const std::string& table, int64_t user) {
    auto db = database::Database::Open(dir_ / "dev-platform.sqlite");
    if (!db.ok()) return -1;
    auto rows = db.value()->Query("SELECT COUNT(*) FROM " + table + " WHERE UserId = ?1", {user});
    return rows.ok() ? std::get<int64_t>(rows.value().values[0][0]) : -1;
  }

  // Users walked through every stage by callers choosing an instance at
  // random for every call, until all are through or `until`.
  struct Walk {
    std::atomic<int> calls{0}, refusals{0}, unreachable{0}, done{0};
    // Told of every call and its answer, from the thread walking the user.
    std::function<void(int64_t user, size_t instance, std::string_view method, const ServiceAnswer&)> record;
    std::mutex mu;
    std::set<int64_t> notAnswered;  // guarded by mu: users with an activation or claim not answered success
  };
  void WalkUsers(int64_t first, int count, std::chrono::steady_clock::time_point until, Walk& walk,
                 std::chrono::milliseconds pace) {
    const int64_t stages = static_cast<int64_t>(entitled_.stages());
    std::vector<std::thread> walkers;
    for (int w = 0; w < 16; ++w) {
      walkers.emplace_back([&, w] {
        std::mt19937 random(w);
        std::vector<int64_t> mine;
        for (int64_t u = first + w; u < first + count; u += 16) mine.push_back(u);
        while (!mine.empty() && std::chrono::steady_clock::now() < until) {
          for (auto it = mine.begin(); it != mine.end();) {
            const auto call = [&](const char* method) {
              const size_t instance = AnyAlive(random);
              ServiceAnswer a = CallAt(instance, method, *it);
              ++walk.calls;
              if (walk.record) walk.record(*it, instance, method, a);
              if (!a.ended || a.error) ++walk.unreachable;
              const bool changes = method == std::string_view(kActivate) || method == std::string_view(kClaim);
              if (changes && !(a.ended && !a.error && a.reply.Success)) {
                std::lock_guard lock(walk.mu);
                walk.notAnswered.insert(*it);
              }
              return a;
            };
            if (WalkStep(*peers_, *it, stages, call, walk.refusals)) {
              it = mine.erase(it);
              ++walk.done;
            } else {
              ++it;
            }
            std::this_thread::sleep_for(pace);
          }
        }
      });
    }
    for (auto& w : walkers) w.join();
  }

  // Users whose grants differ from what their stored records entitle them
  // to: (granted beyond the entitlement, entitled but missing).
  struct Mismatch {
    int extra = 0;
    std::vector<int64_t> missing;
    std::map<int64_t, GrantedItems> missingItems;  // of the users in `missing`
  };
  Mismatch Mismatches(int64_t first, int count) {
    Mismatch found;
    for (int64_t user = first; user < first + count; ++user) {
      auto stored = StoredRecord(user);
      const GrantedItems expected = stored ? entitled_.For(stored->first, stored->second) : GrantedItems{};
      const GrantedItems granted = Entitlement::Granted(dir_ / "dev-platform.sqlite", user);
      if (!Missing(granted, expected).empty()) {
        ++found.extra;
        ADD_FAILURE() << "user " << user << " was granted more than its record entitles it to";
      }
      if (GrantedItems absent = Missing(expected, granted); !absent.empty()) {
        found.missing.push_back(user);
        found.missingItems[user] = std::move(absent);
      }
    }
    return found;
  }

  const Entitlement entitled_;
  nlohmann::json settings_ = nlohmann::json::object();  // merged into every instance's settings
  std::vector<std::unique_ptr<ServiceProcess>> instances_;
  std::unique_ptr<RegistryCut> cut_;
  std::mutex callersMu_;
  std::vector<std::shared_ptr<RpcCaller>> callers_;  // guarded by callersMu_; one per instance
  std::vector<bool> alive_;                          // guarded by callersMu_
};

}  // namespace hp::testing
