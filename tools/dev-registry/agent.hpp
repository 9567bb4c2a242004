#pragma once
// The state and HTTP API of the development registry agent: Consul's
// key/value store with its indexes, locks and blocking queries (kv.cpp),
// sessions with TTL invalidation and lock delay (sessions.cpp), the agent's
// services and health checks with the catalog and health views fed by them
// (services.cpp), and the leader status. Everything runs on one I/O thread,
// so the state needs no lock.
#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "checks.hpp"

namespace hp::devregistry {

// Shorthands for the agent's own sources (agent, kv, sessions, services).
namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;
using utils::QueryValues;

struct AgentOptions {
  std::chrono::nanoseconds SessionTTLMin = std::chrono::seconds(10);  // Consul's default minimum
  // Consul's floor for DeregisterCriticalServiceAfter; lowered only by tests.
  std::chrono::nanoseconds CheckDeregisterMin = std::chrono::minutes(1);
  std::string AclToken;       // when set, every request must carry it
  std::string LeaderAddress;  // answered by /v1/status/leader
  std::string NodeName = "dev-registry";
  std::string NodeAddress = "127.0.0.1";
};

// A random identifier in the UUID form Consul gives sessions and nodes.
std::string NewUuid();

class Agent {
 public:
  Agent(boost::asio::io_context& ioc, AgentOptions options);
  ~Agent();

  // Answers one request; blocking queries wait here.
  boost::asio::awaitable<Response> Handle(const Request& request);

 private:
  struct Entry {
    std::string value;
    uint64_t flags = 0;
    std::string session;
    uint64_t create_index = 0;
    uint64_t modify_index = 0;
    uint64_t lock_index = 0;
  };
  struct Session {
    std::string id;
    std::string name;
    std::string behavior;
    std::string ttl;  // as given
    std::chrono::nanoseconds ttl_value{0};
    std::chrono::nanoseconds lock_delay{0};
    uint64_t create_index = 0;
    std::unique_ptr<boost::asio::steady_timer> expiry;  // set when the session has a TTL
  };
  struct Service {
    nlohmann::json definition;  // as /v1/agent/services shows it
    uint64_t create_index = 0;
    uint64_t modify_index = 0;
  };
  // Shared with the coroutine that runs it, which ends once `removed` is set.
  struct Check {
    explicit Check(boost::asio::io_context& ioc) : timer(ioc), reap(ioc) {}
    CheckDefinition definition;  // id and name filled in
    std::string service_id;      // "" for a check of the node
    std::string status;
    std::string output;
    uint64_t create_index = 0;
    uint64_t modify_index = 0;
    bool removed = false;
    boost::asio::steady_timer timer;  // the next run, or a TTL check's expiry
    boost::asio::steady_timer reap;   // removes the service once critical for too long
  };

  // --- key/value (kv.cpp) ---
  boost::asio::awaitable<Response> kvGet(const std::string& key, const utils::QueryValues& params);
  Response kvPut(const std::string& key, const utils::QueryValues& params, const std::string& body);
  Response kvDelete(const std::string& key, const utils::QueryValues& params);
  uint64_t keyIndex(const std::string& key) const;
  uint64_t prefixIndex(const std::string& prefix) const;
  void setEntry(const std::string& key, std::string value, uint64_t flags);
  bool lockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags);
  bool unlockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags);
  void eraseEntry(std::map<std::string, Entry>::iterator it);
  nlohmann::json entryJson(const std::string& key, const Entry& entry) const;

  // --- sessions (sessions.cpp) ---
  Response sessionCreate(const std::string& body);
  Response sessionDestroy(const std::string& id);
  Response sessionRenew(const std::string& id);
  boost::asio::awaitable<Response> sessionRead(const std::string& id, const utils::QueryValues& params);
  void armExpiry(Session& session);
  void invalidate(const std::string& id);
  nlohmann::json sessionJson(const Session& session) const;

  // --- services, checks, catalog and health (services.cpp) ---
  Response serviceRegister(const std::string& body);
  Response serviceDeregister(const std::string& id);
  Response checkRegister(const std::string& body);
  Response checkDeregister(const std::string& id);
  Response checkUpdate(const std::string& id, std::string status, std::string output);
  Response agentServices() const;
  Response agentChecks() const;
  boost::asio::awaitable<Response> catalogServices(const utils::QueryValues& params);
  boost::asio::awaitable<Response> catalogService(const std::string& name, const utils::QueryValues& params);
  boost::asio::awaitable<Response> healthService(const std::string& name, const utils::QueryValues& params);
  void addCheck(CheckDefinition definition, const std::string& serviceId, std::string status, std::string output);
  void removeCheck(const std::string& id);
  void removeService(const std::string& id);
  boost::asio::awaitable<void> runChecks(std::shared_ptr<Check> check);
  void armTTL(const std::shared_ptr<Check>& check);
  void setStatus(const std::shared_ptr<Check>& check, std::string status, std::string output);
  void catalogChanged();
  bool matchesTags(const Service& service, const utils::QueryValues& params) const;
  nlohmann::json nodeJson() const;
  nlohmann::json checkJson(const Check& check) const;

  // Waits while the index of what is asked stays at or below the "index"
  // parameter, for at most the "wait" parameter; an error answer for
  // malformed parameters.
  boost::asio::awaitable<std::optional<Response>> block(const utils::QueryValues& params,
                                                        const std::function<uint64_t()>& index);
  void changed();  // wakes every blocked query

  boost::asio::io_context& ioc_;
  const AgentOptions options_;
  const std::string node_id_;

  uint64_t index_ = 1;           // last index handed out; Consul never answers 0
  uint64_t kv_index_ = 1;        // index of the last key/value change
  uint64_t sessions_index_ = 1;  // index of the last session change
  uint64_t catalog_index_ = 1;   // index of the last change of a service or a check's status
  std::map<std::string, Entry> kv_;
  std::map<std::string, uint64_t> tombstones_;  // deleted key -> index of its deletion
  std::map<std::string, std::chrono::steady_clock::time_point> lock_delays_;  // key -> no acquire before
  std::map<std::string, Session> sessions_;
  std::map<std::string, Service> services_;              // by service ID
  std::map<std::string, std::shared_ptr<Check>> checks_;  // by check ID
  std::set<boost::asio::steady_timer*> waiters_;          // timers of blocked queries
};

}  // namespace hp::devregistry
