/*
 * Serves a Consul-style HTTP API for keys, sessions, services and health checks. Handle splits and
 * decodes the target, checks the token and the datacenter, and then tries the routes in turn,
 * answering 404 when none fits. Blocking queries go through block, which parks the request on a
 * timer listed in waiters_ until the index it watches moves on or the wait ends. Code that changes
 * the state wakes those requests through changed. waiters_ has no lock, so waiting requests and
 * changed must not run in parallel.
 */
#include "agent.hpp"

#include <random>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "duration.hpp"

namespace hp::devregistry {
namespace {

constexpr auto kDefaultWait = std::chrono::minutes(5);
// Longer waits are cut to this and not refused.
constexpr auto kMaxWait = std::chrono::minutes(10);
constexpr const char* kDatacenter = "dc1";

// The request's ACL token as Consul looks for it: the "token" parameter, then
// the X-Consul-Token header, then an "Authorization: Bearer" header.
std::string requestToken(const Request& request, const QueryValues& params) {
  // A "token" parameter wins by being present, even when it is empty; the headers are then not
  // looked at.
  if (const std::string* token = Param(params, "token")) return *token;
  if (auto header = request["X-Consul-Token"]; !header.empty()) return std::string(header);
  const std::string authorization(request[http::field::authorization]);
  const size_t space = authorization.find(' ');
  if (space == std::string::npos) return "";
  std::string scheme = authorization.substr(0, space);
  // The scheme is compared without regard to case. The cast to unsigned char is needed because
  // std::tolower is undefined for negative values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer") return "";
  const size_t begin = authorization.find_first_not_of(' ', space);
  if (begin == std::string::npos) return "";
  // For "Bearer  abc def", `space` is 6, `begin` is 8 and the next blank is at 11, which gives the
  // three characters "abc". With no further blank, find returns npos and substr stops at the end
  // of the string.
  return authorization.substr(begin, authorization.find(' ', begin) - begin);  // a bearer token has no blanks
}

}  // namespace

// Formats two 64-bit random numbers as 8-4-4-4-12 hex digits: `a` fills the first three groups,
// `b` the last two. The generator is shared between calls and has no lock, so calls must not
// overlap.
std::string NewUuid() {
  static std::mt19937_64 random{std::random_device{}()};
  const uint64_t a = random(), b = random();
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, a >> 16 & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

Agent::Agent(asio::io_context& ioc, AgentOptions options)
    : ioc_(ioc), options_(std::move(options)), node_id_(NewUuid()) {}

Agent::~Agent() {
  // Coroutines running checks hold them; tell those to stop.
  for (auto& [id, check] : checks_) check->removed = true;
}

// Suspends while a query blocks, so `request` must stay alive until the coroutine has finished.
asio::awaitable<Response> Agent::Handle(const Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  const size_t question = target.find('?');
  // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
  // path.
  const auto path = utils::PathUnescape(target.substr(0, question));
  if (!path) co_return BadRequest("Invalid URL path");
  // The test for npos matters: npos + 1 wraps to 0, and the whole target would be parsed as
  // parameters.
  const QueryValues params =
      utils::ParseQuery(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));

  // An empty AclToken in the options turns the check off. The check stands before the routing, so
  // it covers every route below.
  if (!options_.AclToken.empty()) {
    if (requestToken(request, params) != options_.AclToken) co_return Answer(http::status::forbidden, "ACL not found");
  }
  if (const std::string* dc = Param(params, "dc"); dc && *dc != kDatacenter) {
    co_return ServerError("No path to datacenter");
  }

  const http::verb method = request.method();
  // Gives what follows the route, or nullopt when the path does not start with it. For
  // "/v1/kv/app/x" and "/v1/kv/" that is "app/x". A path equal to the route gives an empty string,
  // which still counts as a match, so routes that need a name test for it themselves.
  const auto rest = [&](std::string_view route) -> std::optional<std::string> {
    if (!path->starts_with(route)) return std::nullopt;
    return path->substr(route.size());
  };
  const auto notAllowed = [&] {
    return Answer(http::status::method_not_allowed,
                  fmt::format("method {} not allowed", std::string(request.method_string())));
  };
  const bool get = method == http::verb::get;
  const bool put = method == http::verb::put;

  // (GCC 12 miscompiles co_await inside a conditional expression, hence the
  // if statements around each.)
  if (auto key = rest("/v1/kv/")) {
    switch (method) {
      case http::verb::get: co_return co_await kvGet(*key, params);
      case http::verb::put: co_return kvPut(*key, params, request.body());
      case http::verb::delete_: co_return kvDelete(*key, params);
      default: co_return notAllowed();
    }
  }

  if (*path == "/v1/session/create") co_return put ? sessionCreate(request.body()) : notAllowed();
  if (auto id = rest("/v1/session/destroy/")) co_return put ? sessionDestroy(*id) : notAllowed();
  if (auto id = rest("/v1/session/renew/")) co_return put ? sessionRenew(*id) : notAllowed();
  if (auto id = rest("/v1/session/info/")) {
    if (!get) co_return notAllowed();
    // The list route below passes an empty id to the same sessionRead, so an empty id let through
    // here would be the same call as a list.
    if (id->empty()) co_return BadRequest("Missing session");
    co_return co_await sessionRead(*id, params);
  }
  if (*path == "/v1/session/list") {
    if (!get) co_return notAllowed();
    co_return co_await sessionRead("", params);
  }

  if (*path == "/v1/agent/services") co_return get ? agentServices() : notAllowed();
  if (*path == "/v1/agent/service/register") co_return put ? serviceRegister(request.body()) : notAllowed();
  if (auto id = rest("/v1/agent/service/deregister/")) co_return put ? serviceDeregister(*id) : notAllowed();
  if (*path == "/v1/agent/checks") co_return get ? agentChecks() : notAllowed();
  if (*path == "/v1/agent/check/register") co_return put ? checkRegister(request.body()) : notAllowed();
  if (auto id = rest("/v1/agent/check/deregister/")) co_return put ? checkDeregister(*id) : notAllowed();
  const std::pair<const char*, const char*> ttlUpdates[] = {
      {"/v1/agent/check/pass/", kPassing}, {"/v1/agent/check/warn/", kWarning}, {"/v1/agent/check/fail/", kCritical}};
  // The three TTL routes differ just in the status they set, which the path decides; the note is
  // optional and defaults to empty.
  for (const auto& [route, status] : ttlUpdates) {
    if (auto id = rest(route)) {
      const std::string* note = Param(params, "note");
      co_return put ? checkUpdate(*id, status, note ? *note : "") : notAllowed();
    }
  }
  if (auto id = rest("/v1/agent/check/update/")) {
    if (!put) co_return notAllowed();
    // With exceptions turned off, malformed text gives a discarded value, which is_object rejects
    // below.
    const json update = json::parse(request.body(), nullptr, false);
    const json* status = Field(update, "Status");
    const json* output = Field(update, "Output");
    if (!update.is_object() || (status && !status->is_string()) || (output && !output->is_string())) {
      co_return BadRequest("Request decode failed: invalid JSON object");
    }
    // A missing Status becomes an empty string and is refused by the next test, while a missing
    // Output is accepted.
    const std::string newStatus = status ? status->get<std::string>() : "";
    if (newStatus != kPassing && newStatus != kWarning && newStatus != kCritical) {
      co_return BadRequest(fmt::format("Invalid check status: '{}'", newStatus));
    }
    co_return checkUpdate(*id, newStatus, output ? output->get<std::string>() : "");
  }

  if (*path == "/v1/catalog/services") {
    if (!get) co_return notAllowed();
    co_return co_await catalogServices(params);
  }
  if (auto name = rest("/v1/catalog/service/")) {
    if (!get) co_return notAllowed();
    if (name->empty()) co_return BadRequest("Missing service name");
    co_return co_await catalogService(*name, params);
  }
  if (auto name = rest("/v1/health/service/")) {
    if (!get) co_return notAllowed();
    if (name->empty()) co_return BadRequest("Missing service name");
    co_return co_await healthService(*name, params);
  }

  if (*path == "/v1/status/leader") co_return get ? JsonAnswer(options_.LeaderAddress) : notAllowed();
  co_return Answer(http::status::not_found, "404 page not found\n");
}

// --- blocking queries ---

asio::awaitable<std::optional<Response>> Agent::block(const QueryValues& params, const std::function<uint64_t()>& index) {
  // nullopt tells the caller to go on and answer with the current data, whether the index moved,
  // the wait ran out or no "index" was given. A Response is returned just for a malformed
  // parameter.
  const std::string* minText = Param(params, "index");
  if (!minText) co_return std::nullopt;
  const auto minIndex = ParseUint(*minText);
  if (!minIndex) co_return BadRequest("Invalid index");
  std::chrono::nanoseconds wait = kDefaultWait;
  if (const std::string* waitText = Param(params, "wait")) {
    auto parsed = ParseDuration(*waitText);
    if (!parsed) co_return BadRequest("Invalid wait time");
    wait = std::min<std::chrono::nanoseconds>(*parsed, kMaxWait);
  }
  // Fixed once before the loop, so that being woken early does not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(ioc_);
  // changed wakes all waiters whatever the change was, so the index is tested again. With
  // "index=7" and a current index of 7 the request sleeps; woken at 7 it sleeps on until the same
  // deadline, and at 8 it leaves.
  while (index() <= *minIndex && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    waiters_.insert(&timer);
    boost::system::error_code ignored;  // cancelled on a change, or the wait is over
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The set holds a pointer to a timer in this coroutine's frame, so it has to be taken out
    // before the frame ends.
    waiters_.erase(&timer);
  }
  co_return std::nullopt;
}

void Agent::changed() {
  // cancel queues the waiting handlers and does not run them here, so no coroutine erases its
  // timer from waiters_ during this loop. Call it after the index has been raised, or the woken
  // requests see the old value and sleep again.
  for (asio::steady_timer* timer : waiters_) timer->cancel();
}

}  // namespace hp::devregistry
