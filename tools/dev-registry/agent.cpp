#include "agent.hpp"

#include <cctype>
#include <random>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "duration.hpp"
#include "registry/base64.hpp"

namespace hp::devregistry {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;
using utils::QueryValues;

constexpr size_t kMaxValueSize = 512 * 1024;
constexpr auto kDefaultWait = std::chrono::minutes(5);
constexpr auto kMaxWait = std::chrono::minutes(10);
constexpr auto kMaxSessionTTL = std::chrono::hours(24);
constexpr auto kDefaultLockDelay = std::chrono::seconds(15);
// Consul invalidates a session this many TTLs after its last renewal.
constexpr int kTTLMultiplier = 2;

Response answer(http::status status, std::string body, const char* contentType = "text/plain; charset=utf-8") {
  Response response{status, 11};
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  return response;
}

Response jsonAnswer(const json& body) { return answer(http::status::ok, body.dump(), "application/json"); }

// The metadata of an answer to a read.
Response withIndex(Response response, uint64_t index) {
  response.set("X-Consul-Index", std::to_string(index));
  response.set("X-Consul-KnownLeader", "true");
  response.set("X-Consul-LastContact", "0");
  return response;
}

Response badRequest(std::string message) { return answer(http::status::bad_request, std::move(message)); }

const std::string* param(const QueryValues& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() || it->second.empty() ? nullptr : &it->second.front();
}

bool has(const QueryValues& params, const std::string& name) { return params.count(name) > 0; }

std::optional<uint64_t> parseUint(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// Consul decodes request bodies with field names matched regardless of case.
const json* field(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

std::string newId() {
  static std::mt19937_64 random{std::random_device{}()};
  const uint64_t a = random(), b = random();
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, a >> 16 & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

bool underPrefix(const std::string& key, const std::string& prefix) { return key.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Agent::Agent(asio::io_context& ioc, AgentOptions options) : ioc_(ioc), options_(std::move(options)) {}

asio::awaitable<Response> Agent::Handle(const Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  const size_t question = target.find('?');
  const auto path = utils::PathUnescape(target.substr(0, question));
  if (!path) co_return badRequest("Invalid URL path");
  const QueryValues params =
      utils::ParseQuery(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));

  if (!options_.AclToken.empty()) {
    std::string token(request["X-Consul-Token"]);
    if (const std::string* p = param(params, "token"); token.empty() && p) token = *p;
    if (token != options_.AclToken) co_return answer(http::status::forbidden, "ACL not found");
  }

  const http::verb method = request.method();
  const auto rest = [&](std::string_view route) -> std::optional<std::string> {
    if (!path->starts_with(route)) return std::nullopt;
    return path->substr(route.size());
  };
  const auto notAllowed = [&] {
    return answer(http::status::method_not_allowed, fmt::format("method {} not allowed", std::string(request.method_string())));
  };

  if (auto key = rest("/v1/kv/")) {
    switch (method) {
      case http::verb::get: co_return co_await kvGet(*key, params);
      case http::verb::put: co_return kvPut(*key, params, request.body());
      case http::verb::delete_: co_return kvDelete(*key, params);
      default: co_return notAllowed();
    }
  }
  if (auto id = rest("/v1/session/renew/")) co_return method == http::verb::put ? sessionRenew(*id) : notAllowed();
  if (auto id = rest("/v1/session/destroy/")) {
    if (method != http::verb::put) co_return notAllowed();
    if (sessions_.count(*id)) invalidate(*id);
    co_return jsonAnswer(true);
  }
  // (GCC 12 miscompiles co_await inside a conditional expression.)
  if (auto id = rest("/v1/session/info/")) {
    if (method != http::verb::get) co_return notAllowed();
    co_return co_await sessionRead(*id, params);
  }
  if (*path == "/v1/session/list") {
    if (method != http::verb::get) co_return notAllowed();
    co_return co_await sessionRead("", params);
  }
  if (*path == "/v1/session/create") co_return method == http::verb::put ? sessionCreate(request.body()) : notAllowed();
  if (*path == "/v1/agent/services") {
    if (method != http::verb::get) co_return notAllowed();
    json services = json::object();
    for (const auto& [id, service] : services_) services[id] = service;
    co_return jsonAnswer(services);
  }
  if (*path == "/v1/agent/service/register") {
    co_return method == http::verb::put ? serviceRegister(request.body()) : notAllowed();
  }
  if (auto id = rest("/v1/agent/service/deregister/")) {
    co_return method == http::verb::put ? serviceDeregister(*id) : notAllowed();
  }
  if (*path == "/v1/status/leader") co_return method == http::verb::get ? jsonAnswer(options_.LeaderAddress) : notAllowed();
  co_return answer(http::status::not_found, "404 page not found\n");
}

// --- key/value ---

asio::awaitable<Response> Agent::kvGet(const std::string& key, const QueryValues& params) {
  for (const char* unsupported : {"keys", "separator", "raw"}) {
    if (has(params, unsupported)) co_return badRequest(fmt::format("dev-registry does not support \"{}\"", unsupported));
  }
  const bool recurse = has(params, "recurse");
  auto bad = co_await block(params, [&] { return recurse ? prefixIndex(key) : keyIndex(key); });
  if (bad) co_return std::move(*bad);

  json entries = json::array();
  if (recurse) {
    for (auto it = kv_.lower_bound(key); it != kv_.end() && underPrefix(it->first, key); ++it) {
      entries.push_back(entryJson(it->first, it->second));
    }
  } else if (auto it = kv_.find(key); it != kv_.end()) {
    entries.push_back(entryJson(key, it->second));
  }
  const uint64_t index = recurse ? prefixIndex(key) : keyIndex(key);
  if (entries.empty()) co_return withIndex(answer(http::status::not_found, ""), index);
  co_return withIndex(jsonAnswer(entries), index);
}

Response Agent::kvPut(const std::string& key, const QueryValues& params, const std::string& body) {
  if (key.empty()) return badRequest("Missing key name");
  if (has(params, "cas")) return badRequest("dev-registry does not support \"cas\"");
  uint64_t flags = 0;
  if (const std::string* text = param(params, "flags")) {
    auto parsed = parseUint(*text);
    if (!parsed) return badRequest("Invalid flags");
    flags = *parsed;
  }
  if (body.size() > kMaxValueSize) {
    return answer(http::status::payload_too_large, fmt::format("Value exceeds {} byte limit", kMaxValueSize));
  }
  const std::string* acquire = param(params, "acquire");
  const std::string* release = param(params, "release");
  if (acquire && release) return badRequest("Conflicting flags: acquire and release");
  const std::string* session = acquire ? acquire : release;
  if (session && !sessions_.count(*session)) {
    return answer(http::status::internal_server_error, fmt::format("invalid session \"{}\"", *session));
  }
  bool done = true;
  if (acquire) {
    done = lockEntry(key, *acquire, body, flags);
  } else if (release) {
    done = unlockEntry(key, *release, body, flags);
  } else {
    setEntry(key, body, flags);
  }
  if (done) changed();
  return jsonAnswer(done);
}

Response Agent::kvDelete(const std::string& key, const QueryValues& params) {
  if (has(params, "cas")) return badRequest("dev-registry does not support \"cas\"");
  const bool recurse = has(params, "recurse");
  bool any = false;
  for (auto it = kv_.lower_bound(key); it != kv_.end() && (recurse ? underPrefix(it->first, key) : it->first == key);) {
    if (!any) ++index_;
    any = true;
    eraseEntry(it++);
  }
  if (any) changed();
  return jsonAnswer(true);
}

uint64_t Agent::keyIndex(const std::string& key) const {
  auto it = kv_.find(key);
  return it != kv_.end() ? it->second.modify_index : kv_index_;
}

uint64_t Agent::prefixIndex(const std::string& prefix) const {
  if (prefix.empty()) return kv_index_;
  uint64_t index = 0;
  for (auto it = kv_.lower_bound(prefix); it != kv_.end() && underPrefix(it->first, prefix); ++it) {
    index = std::max(index, it->second.modify_index);
  }
  for (auto it = tombstones_.lower_bound(prefix); it != tombstones_.end() && underPrefix(it->first, prefix); ++it) {
    index = std::max(index, it->second);
  }
  return index != 0 ? index : kv_index_;
}

void Agent::setEntry(const std::string& key, std::string value, uint64_t flags) {
  kv_index_ = ++index_;
  auto [it, created] = kv_.try_emplace(key);
  Entry& e = it->second;
  if (created) e.create_index = index_;
  e.modify_index = index_;
  e.value = std::move(value);
  e.flags = flags;
}

bool Agent::lockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags) {
  auto it = kv_.find(key);
  if (it != kv_.end() && !it->second.session.empty() && it->second.session != session) return false;
  if (auto delay = lock_delays_.find(key); delay != lock_delays_.end()) {
    if (std::chrono::steady_clock::now() < delay->second) return false;
    lock_delays_.erase(delay);
  }
  setEntry(key, std::move(value), flags);
  Entry& e = kv_[key];
  if (e.session != session) {
    e.session = session;
    ++e.lock_index;
  }
  return true;
}

bool Agent::unlockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags) {
  auto it = kv_.find(key);
  if (it == kv_.end() || it->second.session != session) return false;
  setEntry(key, std::move(value), flags);
  it->second.session.clear();
  return true;
}

void Agent::eraseEntry(std::map<std::string, Entry>::iterator it) {
  tombstones_[it->first] = index_;
  kv_index_ = index_;
  kv_.erase(it);
}

json Agent::entryJson(const std::string& key, const Entry& e) const {
  json out = {
      {"LockIndex", e.lock_index},
      {"Key", key},
      {"Flags", e.flags},
      {"Value", e.value.empty() ? json(nullptr) : json(registry::Base64Encode(e.value))},
      {"CreateIndex", e.create_index},
      {"ModifyIndex", e.modify_index},
  };
  if (!e.session.empty()) out["Session"] = e.session;
  return out;
}

// --- blocking queries ---

asio::awaitable<std::optional<Response>> Agent::block(const QueryValues& params, const std::function<uint64_t()>& index) {
  const std::string* minText = param(params, "index");
  if (!minText) co_return std::nullopt;
  const auto minIndex = parseUint(*minText);
  if (!minIndex) co_return badRequest("Invalid index");
  std::chrono::nanoseconds wait = kDefaultWait;
  if (const std::string* waitText = param(params, "wait")) {
    auto parsed = ParseDuration(*waitText);
    if (!parsed) co_return badRequest("Invalid wait time");
    wait = std::min<std::chrono::nanoseconds>(*parsed, kMaxWait);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(ioc_);
  while (index() <= *minIndex && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    waiters_.insert(&timer);
    boost::system::error_code ignored;  // cancelled on a change, or the wait is over
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    waiters_.erase(&timer);
  }
  co_return std::nullopt;
}

void Agent::changed() {
  for (asio::steady_timer* timer : waiters_) timer->cancel();
}

// --- sessions ---

Response Agent::sessionCreate(const std::string& body) {
  json request = json::object();
  if (!body.empty()) {
    request = json::parse(body, nullptr, false);
    if (!request.is_object()) return badRequest("Request decode failed: invalid JSON object");
  }
  Session session;
  session.id = newId();
  if (const json* name = field(request, "Name"); name && name->is_string()) session.name = name->get<std::string>();

  session.behavior = "release";
  if (const json* behavior = field(request, "Behavior"); behavior && behavior->is_string() && !behavior->get<std::string>().empty()) {
    session.behavior = behavior->get<std::string>();
  }
  if (session.behavior != "release" && session.behavior != "delete") {
    return badRequest(fmt::format("Invalid Behavior setting '{}'", session.behavior));
  }

  if (const json* ttl = field(request, "TTL"); ttl && ttl->is_string() && !ttl->get<std::string>().empty()) {
    session.ttl = ttl->get<std::string>();
    auto parsed = ParseDuration(session.ttl);
    if (!parsed) return badRequest(fmt::format("Request decode failed: time: invalid duration \"{}\"", session.ttl));
    if (*parsed != std::chrono::nanoseconds(0) && (*parsed < options_.SessionTTLMin || *parsed > kMaxSessionTTL)) {
      return badRequest(fmt::format("Invalid Session TTL '{}', must be between [{}={}]", FormatDuration(*parsed),
                                    FormatDuration(options_.SessionTTLMin), FormatDuration(kMaxSessionTTL)));
    }
    session.ttl_value = *parsed;
  }

  session.lock_delay = kDefaultLockDelay;
  if (const json* delay = field(request, "LockDelay")) {
    if (delay->is_string()) {
      auto parsed = ParseDuration(delay->get<std::string>());
      if (!parsed) return badRequest("Request decode failed: invalid LockDelay");
      session.lock_delay = *parsed;
    } else if (delay->is_number()) {
      // Small numbers are seconds, large ones nanoseconds.
      const double value = delay->get<double>();
      session.lock_delay = std::chrono::nanoseconds(static_cast<int64_t>(value < 1000 ? value * 1e9 : value));
    }
  }

  sessions_index_ = ++index_;
  session.create_index = index_;
  const std::string id = session.id;
  Session& stored = sessions_.emplace(id, std::move(session)).first->second;
  if (stored.ttl_value.count() > 0) armExpiry(stored);
  changed();
  return jsonAnswer({{"ID", id}});
}

Response Agent::sessionRenew(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return answer(http::status::not_found, fmt::format("Session id '{}' not found", id));
  if (it->second.expiry) armExpiry(it->second);
  return jsonAnswer(json::array({sessionJson(it->second)}));
}

asio::awaitable<Response> Agent::sessionRead(const std::string& id, const QueryValues& params) {
  auto bad = co_await block(params, [this] { return sessions_index_; });
  if (bad) co_return std::move(*bad);
  json out = json::array();
  for (const auto& [sid, session] : sessions_) {
    if (id.empty() || sid == id) out.push_back(sessionJson(session));
  }
  co_return withIndex(jsonAnswer(out), sessions_index_);
}

void Agent::armExpiry(Session& session) {
  if (!session.expiry) session.expiry = std::make_unique<asio::steady_timer>(ioc_);
  session.expiry->expires_after(session.ttl_value * kTTLMultiplier);  // cancels the previous wait
  session.expiry->async_wait([this, id = session.id](boost::system::error_code ec) {
    // A renewal may have come between the expiry and this call.
    auto it = sessions_.find(id);
    if (!ec && it != sessions_.end() && it->second.expiry->expiry() <= std::chrono::steady_clock::now()) invalidate(id);
  });
}

void Agent::invalidate(const std::string& id) {
  auto node = sessions_.extract(id);  // its expiry timer goes with it
  const Session& session = node.mapped();
  sessions_index_ = ++index_;
  const auto delayUntil = std::chrono::steady_clock::now() + session.lock_delay;
  for (auto it = kv_.begin(); it != kv_.end();) {
    if (it->second.session != id) {
      ++it;
      continue;
    }
    if (session.lock_delay.count() > 0) lock_delays_[it->first] = delayUntil;
    if (session.behavior == "delete") {
      eraseEntry(it++);
    } else {
      it->second.session.clear();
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

// --- agent services ---

Response Agent::serviceRegister(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object()) return badRequest("Request decode failed: invalid JSON object");
  const json* name = field(request, "Name");
  if (!name || !name->is_string() || name->get<std::string>().empty()) return badRequest("Missing service name");
  std::string id = name->get<std::string>();
  if (const json* given = field(request, "ID"); given && given->is_string() && !given->get<std::string>().empty()) {
    id = given->get<std::string>();
  }
  const auto value = [&](std::string_view key, json fallback) {
    const json* v = field(request, key);
    return v && !v->is_null() ? *v : fallback;
  };
  services_[id] = {
      {"ID", id},
      {"Service", *name},
      {"Tags", value("Tags", json::array())},
      {"Meta", value("Meta", json::object())},
      {"Port", value("Port", 0)},
      {"Address", value("Address", "")},
      {"Weights", {{"Passing", 1}, {"Warning", 1}}},
      {"EnableTagOverride", value("EnableTagOverride", false)},
      {"Datacenter", "dc1"},
  };
  return answer(http::status::ok, "");
}

Response Agent::serviceDeregister(const std::string& id) {
  if (services_.erase(id) == 0) {
    return answer(http::status::not_found,
                  fmt::format("Unknown service ID \"{}\". Ensure that the service ID is passed, not the service name.", id));
  }
  return answer(http::status::ok, "");
}

}  // namespace hp::devregistry
