#pragma once
// Health checks: their definitions, read and validated as Consul does, and
// the probes of the kinds this agent runs (TCP and plain-HTTP checks every
// interval; TTL checks are set through the API).
#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace hp::devregistry {

inline constexpr const char* kPassing = "passing";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kCritical = "critical";

enum class CheckKind { TCP, HTTP, TTL };

struct CheckDefinition {
  std::string id;          // "" when the registration leaves it to the agent
  std::string name;        // likewise
  std::string notes;
  std::string service_id;  // given on a check's own registration
  std::string status;      // the initial status; "" for critical
  CheckKind kind = CheckKind::TTL;
  std::string target;  // "host:port" of a TCP check, URL of an HTTP check
  std::string method = "GET";
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds ttl{0};
  std::chrono::nanoseconds deregister_after{0};  // 0: never
};

// The check described by `object`, or the text of Consul's 400 answer.
std::variant<CheckDefinition, std::string> ParseCheck(const nlohmann::json& object);

// "tcp", "http" or "ttl" as the API shows a check's type.
const char* KindName(CheckKind kind);

struct CheckResult {
  std::string status;
  std::string output;
};

// One run of a TCP or HTTP check.
boost::asio::awaitable<CheckResult> Probe(const CheckDefinition& check);

}  // namespace hp::devregistry
