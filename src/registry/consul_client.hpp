#pragma once
// A client of a Consul agent's HTTP API: the key/value, session and agent
// requests the registry records need. One keep-alive connection, one request
// at a time; when CONSUL_HTTP_TOKEN is set every request carries it in
// X-Consul-Token (the token is never logged).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace hp::registry {

// Flags of every registry write: the lock flag value of Consul's lock
// convention, so a session may acquire the key.
constexpr uint64_t kLockFlagValue = 0x2DDCCBC058A50C18ULL;

// One key/value entry as Consul answers it; Value is decoded.
struct KvEntry {
  std::string Key;
  std::string Value;
  uint64_t Flags = 0;
  std::string Session;  // the session holding the key; empty when none
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
  uint64_t LockIndex = 0;
};

// The entries under a prefix and the X-Consul-Index of the answer.
struct KvList {
  std::vector<KvEntry> Entries;
  uint64_t Index = 0;
};

struct SessionRequest {
  std::chrono::milliseconds TTL{0};        // 0: none
  std::string Behavior = "release";        // "release" or "delete"
  std::chrono::milliseconds LockDelay{0};  // 0: Consul's default
};

class ConsulClient {
 public:
  // `address` is "host:port", optionally after "http://". Makes no request.
  static Result<std::unique_ptr<ConsulClient>> New(std::string_view address);
  ~ConsulClient();
  ConsulClient(const ConsulClient&) = delete;
  ConsulClient& operator=(const ConsulClient&) = delete;

  // The entry of `key`, or nothing when there is none.
  Result<std::optional<KvEntry>> Get(std::string_view key, bool consistent = false);
  // Every entry whose key begins with `prefix` (none is not a failure). With
  // a `waitIndex`, a blocking query that answers once the index has moved
  // past it or after `wait`.
  Result<KvList> List(std::string_view prefix, std::optional<uint64_t> waitIndex = std::nullopt,
                      std::chrono::seconds wait = std::chrono::seconds(0));
  Error Put(std::string_view key, std::string_view value, uint64_t flags);
  // Acquires `key` for `session` and sets its value (creating the key if
  // need be); false when another session holds it.
  Result<bool> Acquire(std::string_view key, std::string_view session, uint64_t flags, std::string_view value = {});
  Error Delete(std::string_view key);

  // The new session's id.
  Result<std::string> CreateSession(const SessionRequest& request);
  // Renews a session: false when the registry no longer knows it (it
  // lapsed or was destroyed), an error when the request failed.
  Result<bool> Renew(std::string_view id);

  // PUT /v1/agent/service/register with `body` (JSON).
  Error RegisterService(const std::string& body);
  // PUT /v1/agent/service/deregister/<id>.
  Error DeregisterService(std::string_view id);

  // Ends the request in progress at once and fails every later one. Safe to
  // call from any thread.
  void Close();

 private:
  struct Impl;
  explicit ConsulClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hp::registry
