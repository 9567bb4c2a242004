#pragma once
// The state and HTTP API of the development registry agent: Consul's
// key/value store with its indexes, locks and blocking queries, sessions with
// TTL invalidation and lock delay, the agent's service registrations and the
// leader status. Everything runs on one I/O thread.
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
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "utils/url_query.hpp"

namespace hp::devregistry {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct AgentOptions {
  std::chrono::nanoseconds SessionTTLMin = std::chrono::seconds(10);  // Consul's default minimum
  std::string AclToken;            // when set, every request must carry it
  std::string LeaderAddress;       // answered by /v1/status/leader
  std::string NodeName = "dev-registry";
};

class Agent {
 public:
  Agent(boost::asio::io_context& ioc, AgentOptions options);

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

  boost::asio::awaitable<Response> kvGet(const std::string& key, const utils::QueryValues& params);
  Response kvPut(const std::string& key, const utils::QueryValues& params, const std::string& body);
  Response kvDelete(const std::string& key, const utils::QueryValues& params);
  Response sessionCreate(const std::string& body);
  Response sessionRenew(const std::string& id);
  boost::asio::awaitable<Response> sessionRead(const std::string& id, const utils::QueryValues& params);
  Response serviceRegister(const std::string& body);
  Response serviceDeregister(const std::string& id);

  // Waits while the index of what is asked stays at or below the "index"
  // parameter, for at most the "wait" parameter; an error answer for
  // malformed parameters.
  boost::asio::awaitable<std::optional<Response>> block(const utils::QueryValues& params,
                                                        const std::function<uint64_t()>& index);
  void changed();  // wakes every blocked query

  uint64_t keyIndex(const std::string& key) const;
  uint64_t prefixIndex(const std::string& prefix) const;
  void setEntry(const std::string& key, std::string value, uint64_t flags);
  bool lockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags);
  bool unlockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags);
  void eraseEntry(std::map<std::string, Entry>::iterator it);
  void armExpiry(Session& session);
  void invalidate(const std::string& id);
  nlohmann::json entryJson(const std::string& key, const Entry& entry) const;
  nlohmann::json sessionJson(const Session& session) const;

  boost::asio::io_context& ioc_;
  const AgentOptions options_;

  uint64_t index_ = 1;           // last index handed out; Consul never answers 0
  uint64_t kv_index_ = 1;        // index of the last key/value change
  uint64_t sessions_index_ = 1;  // index of the last session change
  std::map<std::string, Entry> kv_;
  std::map<std::string, uint64_t> tombstones_;  // deleted key -> index of its deletion
  std::map<std::string, std::chrono::steady_clock::time_point> lock_delays_;  // key -> no acquire before
  std::map<std::string, Session> sessions_;
  std::map<std::string, nlohmann::json> services_;  // by service ID
  std::set<boost::asio::steady_timer*> waiters_;     // timers of blocked queries
};

}  // namespace hp::devregistry
