// Sessions: creation with Consul's validation, renewal, TTL invalidation and
// what invalidation does to the locks a session holds.
#include <fmt/format.h>

#include "agent.hpp"
#include "duration.hpp"

namespace hp::devregistry {
namespace {

// Upper end of the TTL range in sessionCreate; the lower end comes from the agent's options.
constexpr auto kMaxSessionTTL = std::chrono::hours(24);
constexpr auto kDefaultLockDelay = std::chrono::seconds(15);
// Consul keeps what a session asks for but enforces no longer lock delay.
constexpr auto kMaxLockDelay = std::chrono::seconds(60);
// Consul reads lock delays below this many nanoseconds as seconds: callers
// often send 5 meaning five seconds.
constexpr int64_t kLockDelaySecondsBelow = 1000;
// Consul invalidates a session this many TTLs after its last renewal.
constexpr int kTTLMultiplier = 2;

// The LockDelay field, or the answer refusing it.
std::variant<std::chrono::nanoseconds, Response> lockDelay(const json& request) {
  const json* delay = Field(request, "LockDelay");
  // An absent field and an explicit null both take the default. An explicit 0 does not: it stays
  // 0, and invalidate then sets no delay.
  if (!delay || delay->is_null()) return std::chrono::nanoseconds(kDefaultLockDelay);
  std::chrono::nanoseconds value;
  if (delay->is_string()) {
    const std::string text = delay->get<std::string>();
    auto parsed = ParseDuration(text);
    if (!parsed) return DecodeFailed(fmt::format("time: invalid duration \"{}\"", text));
    value = *parsed;
  } else if (delay->is_number()) {
    auto number = DurationFromNumber(delay->get<double>());
    if (!number || number->count() < 0) return DecodeFailed("LockDelay out of range");
    value = *number;
  } else {
    return DecodeFailed(TypeError(*delay, "Session.LockDelay", "time.Duration"));
  }
  // Applies to parsed strings and plain numbers alike: 5 becomes 5 s and 999 becomes 999 s, while
  // 1000 stays 1000 ns.
  if (value.count() < kLockDelaySecondsBelow) value = std::chrono::seconds(value.count());
  return value;
}

}  // namespace

Response Agent::sessionCreate(const std::string& body) {
  json request = json::object();
  if (!body.empty()) {
    // With exceptions off, a syntax error gives a discarded value, which is not an object either,
    // so the one test below refuses both broken JSON and valid JSON such as an array.
    request = json::parse(body, nullptr, false);
    if (!request.is_object()) return DecodeFailed("invalid JSON object");
  }
  Session session;
  session.id = NewUuid();
  session.behavior = "release";
  const std::pair<const char*, std::string*> strings[] = {
      {"Name", &session.name}, {"Behavior", &session.behavior}, {"TTL", &session.ttl}};
  for (const auto& [name, into] : strings) {
    const json* value = Field(request, name);
    // Skipping null keeps what was set before the loop, so Behavior stays "release".
    if (!value || value->is_null()) continue;
    if (!value->is_string()) return DecodeFailed(TypeError(*value, fmt::format("Session.{}", name), "string"));
    *into = value->get<std::string>();
  }
  auto delay = lockDelay(request);
  if (auto* refused = std::get_if<Response>(&delay)) return std::move(*refused);
  session.lock_delay = std::get<std::chrono::nanoseconds>(delay);

  // Consul's servers check the rest, answering 500 when they refuse.
  if (session.behavior.empty()) session.behavior = "release";
  if (session.behavior != "release" && session.behavior != "delete") {
    return ServerError(fmt::format("Invalid Behavior setting '{}'", session.behavior));
  }
  if (!session.ttl.empty()) {
    auto ttl = ParseDuration(session.ttl);
    if (!ttl) {
      return ServerError(
          fmt::format("Session TTL '{}' invalid: time: invalid duration \"{}\"", session.ttl, session.ttl));
    }
    // Zero skips the range check and means no expiry. With a minimum of 10s, both 10s and 24h pass
    // and 25h is refused.
    if (ttl->count() != 0 && (*ttl < options_.SessionTTLMin || *ttl > kMaxSessionTTL)) {
      return ServerError(fmt::format("Invalid Session TTL '{}', must be between [{}={}]", ttl->count(),
                                     FormatDuration(options_.SessionTTLMin), FormatDuration(kMaxSessionTTL)));
    }
    session.ttl_value = *ttl;
  }

  sessions_index_ = ++index_;
  session.create_index = index_;
  // Copied first because the session that holds it is moved from on the next line.
  const std::string id = session.id;
  Session& stored = sessions_.emplace(id, std::move(session)).first->second;
  // The timer belongs to the stored session, not the local one. Without a positive TTL there is no
  // timer, and renewing does not add one.
  if (stored.ttl_value.count() > 0) armExpiry(stored);
  changed();
  return JsonAnswer({{"ID", id}});
}

Response Agent::sessionDestroy(const std::string& id) {
  if (id.empty()) return BadRequest("Missing session");
  // invalidate uses the extracted node without testing it, so the id must exist. An unknown id
  // still gets true, so destroying twice succeeds.
  if (sessions_.count(id)) invalidate(id);
  return JsonAnswer(true);
}

Response Agent::sessionRenew(const std::string& id) {
  if (id.empty()) return BadRequest("Missing session");
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Answer(http::status::not_found, fmt::format("Session id '{}' not found", id));
  // Restarts the full wait from now: with a TTL of 10s, a renewal 15s after creation moves the
  // expiry from 20s to 35s. No index changes.
  if (it->second.expiry) armExpiry(it->second);
  return JsonAnswer(json::array({sessionJson(it->second)}));
}

// The parameters are references and id is read after the wait, so the caller must keep them alive
// until the coroutine ends.
asio::awaitable<Response> Agent::sessionRead(const std::string& id, const QueryValues& params) {
  auto bad = co_await block(params, [this] { return sessions_index_; });
  if (bad) co_return std::move(*bad);
  json out = json::array();
  // Walked after the wait, so the list matches the index sent with it. An id that matches nothing
  // gives an empty array, not an error.
  for (const auto& [sid, session] : sessions_) {
    if (id.empty() || sid == id) out.push_back(sessionJson(session));
  }
  co_return WithIndex(JsonAnswer(out), sessions_index_);
}

void Agent::armExpiry(Session& session) {
  if (!session.expiry) session.expiry = std::make_unique<asio::steady_timer>(ioc_);
  session.expiry->expires_after(session.ttl_value * kTTLMultiplier);  // cancels the previous wait
  // Captures the id rather than the session, which may be gone when the handler runs. A cancelled
  // wait arrives here with an error code and does nothing.
  session.expiry->async_wait([this, id = session.id](boost::system::error_code ec) {
    // A renewal may have come between the expiry and this call.
    auto it = sessions_.find(id);
    if (!ec && it != sessions_.end() && it->second.expiry->expiry() <= std::chrono::steady_clock::now()) invalidate(id);
  });
}

void Agent::invalidate(const std::string& id) {
  // The node keeps the session alive to the end of the function, so the loop can still read its
  // behavior after it has left the map.
  auto node = sessions_.extract(id);  // its expiry timer goes with it
  const Session& session = node.mapped();
  sessions_index_ = ++index_;
  // A session that asked for 5 minutes gets 60 s here, while sessionJson goes on reporting the 5
  // minutes.
  const auto delay = std::min<std::chrono::nanoseconds>(session.lock_delay, kMaxLockDelay);
  const auto delayUntil = std::chrono::steady_clock::now() + delay;
  for (auto it = kv_.begin(); it != kv_.end();) {
    if (it->second.session != id) {
      ++it;
      continue;
    }
    // Recorded before the entry may be erased, because the key goes with it.
    if (delay.count() > 0) lock_delays_[it->first] = delayUntil;
    if (session.behavior == "delete") {
      // The iterator steps on first, since erasing the entry would invalidate it.
      eraseEntry(it++);
    } else {
      it->second.session.clear();
      // Keys released together share the one index taken above.
      it->second.modify_index = kv_index_ = index_;
      ++it;
    }
  }
  changed();
}

json Agent::sessionJson(const Session& s) const {
  return {
      {"ID", s.id},
      {"Name", s.name},
      {"Node", options_.NodeName},
      {"LockDelay", s.lock_delay.count()},
      {"Behavior", s.behavior},
      {"TTL", s.ttl},
      {"NodeChecks", json::array({"serfHealth"})},
      {"ServiceChecks", nullptr},
      {"CreateIndex", s.create_index},
      {"ModifyIndex", s.create_index},
  };
}

}  // namespace hp::devregistry
