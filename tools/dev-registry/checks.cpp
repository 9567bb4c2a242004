/*
 * Turns a JSON check registration into a validated CheckDefinition and runs the TCP or HTTP probe
 * it describes. ParseCheck first decodes the fields, then applies the validation rules, and only
 * then picks a kind, so a malformed body is reported before an unsupported check. Probe dispatches
 * on that kind and relies on what ParseCheck established, such as a parsable URL and a positive
 * timeout. Network failures are not thrown by the probes' awaited operations but come back as
 * critical results with the error text as output.
 */
#include "checks.hpp"

#include <optional>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "answers.hpp"
#include "duration.hpp"

namespace hp::devregistry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr auto kMinInterval = std::chrono::seconds(1);  // Consul runs no check more often
constexpr size_t kMaxOutput = 4096;                     // Consul's default OutputMaxSize

using ParseError = std::optional<std::string>;  // the decoder's complaint, if any

// Reads a string field into `into` (left alone when absent).
ParseError stringField(const json& object, std::string_view name, std::string& into) {
  // A null counts as absent, so the caller's default stays in place; an empty string does
  // overwrite it.
  const json* value = Field(object, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return TypeError(*value, fmt::format("CheckType.{}", name), "string");
  into = value->get<std::string>();
  return std::nullopt;
}

// Reads a duration field: a Go duration string, or a number of nanoseconds.
ParseError durationField(const json& object, std::string_view name, std::chrono::nanoseconds& into) {
  const json* value = Field(object, name);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    const std::string text = value->get<std::string>();
    auto parsed = ParseDuration(text);
    if (!parsed) return fmt::format("time: invalid duration \"{}\"", text);
    into = *parsed;
    return std::nullopt;
  }
  if (!value->is_number()) return TypeError(*value, fmt::format("CheckType.{}", name), "time.Duration");
  // Fractions of a nanosecond are dropped, and negative numbers pass; ParseCheck's tests against
  // zero deal with those.
  auto number = DurationFromNumber(value->get<double>());
  if (!number) return fmt::format("{} out of range", name);
  into = *number;
  return std::nullopt;
}

// Tells whether a field carries something: null, "" and [] count as unset, while any other value,
// even 0 or false, counts as set.
bool present(const json& object, std::string_view name) {
  const json* value = Field(object, name);
  if (!value || value->is_null()) return false;
  return !(value->is_string() && value->get<std::string>().empty()) && !(value->is_array() && value->empty());
}

// "host:port" or "[v6]:port" split; nothing when the port is missing.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "::1" and "80". A trailing colon with nothing after it counts as a missing port.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

struct Url {
  std::string authority;  // as written, for the Host header
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Url> parseHttpUrl(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  const size_t end = url.find_first_of("/?");
  Url out;
  out.authority = std::string(url.substr(0, end));
  if (out.authority.empty()) return std::nullopt;
  out.target = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (out.target.front() == '?') out.target.insert(0, "/");
  // The closing bracket is tested first because "[::1]" contains colons but no port.
  if (out.authority.back() == ']' || out.authority.find(':') == std::string::npos) {  // no port
    out.host = out.authority;
    out.port = "80";
  } else {
    auto hostPort = splitHostPort(out.authority);
    if (!hostPort) return std::nullopt;
    std::tie(out.host, out.port) = *hostPort;
  }
  // Only the branch without a port can still have brackets here; the resolver needs the bare
  // address, while `authority` keeps them.
  if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

std::string truncated(std::string text) {
  if (text.size() > kMaxOutput) text.resize(kMaxOutput);
  return text;
}

// `check` is held by reference across the suspensions, so the caller must keep the definition
// alive until the probe ends. The same holds for probeHTTP.
asio::awaitable<CheckResult> probeTCP(const CheckDefinition& check) {
  auto executor = co_await asio::this_coro::executor;
  const auto hostPort = splitHostPort(check.target);
  // ParseCheck accepts a TCP target without splitting it, so a missing port shows up here, as a
  // critical result on each run.
  if (!hostPort) co_return CheckResult{kCritical, fmt::format("dial tcp {}: missing port in address", check.target)};
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(hostPort->first, hostPort->second,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  beast::tcp_stream stream(executor);
  // After a failed lookup the connect is skipped and `ec` still holds the lookup's error, so one
  // test below reports either failure.
  if (!ec) {
    // One deadline covers the attempts on all resolved endpoints together, not each of them.
    stream.expires_after(check.timeout);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return CheckResult{kCritical, fmt::format("dial tcp {}: {}", check.target, ec.message())};
  co_return CheckResult{kPassing, fmt::format("TCP connect {}: Success", check.target)};
}

// Sends one request on a fresh connection and judges the check by the status code. Each network
// step stops the probe at its first error, which `failed` turns into a critical result.
asio::awaitable<CheckResult> probeHTTP(const CheckDefinition& check) {
  auto executor = co_await asio::this_coro::executor;
  const auto url = parseHttpUrl(check.target);  // checked when the check was registered
  const auto failed = [&](const boost::system::error_code& ec) {
    return CheckResult{kCritical, fmt::format("{} \"{}\": {}", check.method, check.target, ec.message())};
  };
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url->host, url->port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec);
  beast::tcp_stream stream(executor);
  stream.expires_after(check.timeout);  // for the whole exchange
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec);

  http::request<http::string_body> request;
  request.method_string(check.method);  // any method a registration names
  request.target(url->target);
  request.version(11);
  request.set(http::field::host, url->authority);
  request.set(http::field::user_agent, "Consul Health Check");
  request.set(http::field::accept, "text/plain, text/*, */*");
  for (const auto& [name, values] : check.headers) {
    // insert adds a header line for each value; set would leave only the last of several values
    // with the same name.
    for (const auto& value : values) request.insert(name, value);
  }
  request.body() = check.body;
  // Derives the Content-Length from the body, so it has to come after the method and the body are
  // set.
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 1 MiB makes the read fail and the check critical, whatever its status code, and
  // bounds the memory one run can take.
  parser.body_limit(1024 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec);
  const auto& response = parser.get();
  const unsigned code = response.result_int();
  // Redirects are not followed, so a 301 counts as critical like any other code outside 2xx and
  // 429.
  const char* status = code >= 200 && code < 300 ? kPassing : code == 429 ? kWarning : kCritical;
  // The limit applies to the whole text, so the prefix with method, URL and status uses up part of
  // the 4096 bytes and the end of the body is cut.
  co_return CheckResult{status, truncated(fmt::format("HTTP {} {}: {} {} Output: {}", check.method, check.target, code,
                                                      std::string(response.reason()), response.body()))};
}

}  // namespace

const char* KindName(CheckKind kind) {
  switch (kind) {
    case CheckKind::TCP: return "tcp";
    case CheckKind::HTTP: return "http";
    case CheckKind::TTL: return "ttl";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

// Reads and checks a registration in one pass and returns at the first problem, so the order of
// the tests decides which message a client sees. The id, name and status may still be empty in the
// result.
std::variant<CheckDefinition, std::string> ParseCheck(const json& object) {
  if (!object.is_object()) return "Request decode failed: " + TypeError(object, "Check", "structs.CheckType");
  const auto decodeFailed = [](const std::string& error) { return "Request decode failed: " + error; };
  CheckDefinition check;

  // The targets wait in locals because the kind is chosen only after validation, and a body may
  // name more than one of them.
  std::string checkId, id, tcpTarget, httpTarget;
  const std::pair<const char*, std::string*> strings[] = {
      {"CheckID", &checkId}, {"ID", &id}, {"Name", &check.name}, {"Notes", &check.notes},
      {"ServiceID", &check.service_id}, {"Status", &check.status}, {"TCP", &tcpTarget}, {"HTTP", &httpTarget},
      {"Method", &check.method}, {"Body", &check.body},
  };
  for (const auto& [name, into] : strings) {
    if (auto error = stringField(object, name, *into)) return decodeFailed(*error);
  }
  // CheckID wins when both are given.
  check.id = checkId.empty() ? id : checkId;
  // An explicit "Method": "" has overwritten the default, so it is put back.
  if (check.method.empty()) check.method = "GET";

  if (const json* headers = Field(object, "Header"); headers && !headers->is_null()) {
    const auto invalid = [&] { return decodeFailed(TypeError(*headers, "CheckType.Header", "map[string][]string")); };
    if (!headers->is_object()) return invalid();
    for (const auto& [name, values] : headers->items()) {
      if (!values.is_array()) return invalid();
      for (const auto& value : values) {
        if (!value.is_string()) return invalid();
        // Runs once per value, so a header with an empty list leaves no entry.
        check.headers[name].push_back(value.get<std::string>());
      }
    }
  }

  const std::pair<const char*, std::chrono::nanoseconds*> durations[] = {
      {"Interval", &check.interval}, {"Timeout", &check.timeout}, {"TTL", &check.ttl},
      {"deregister_critical_service_after", &check.deregister_after},  // the configuration files' spelling...
      {"DeregisterCriticalServiceAfter", &check.deregister_after},     // ... which the API's overrides
  };
  // Entries are applied in table order, so of two that share a destination the later one wins. If
  // it is absent, durationField leaves the earlier value alone.
  for (const auto& [name, into] : durations) {
    if (auto error = durationField(object, name, *into)) return decodeFailed(*error);
  }

  // Consul's own validation, in its order.
  const bool script = present(object, "Args") || present(object, "ScriptArgs") ||
                      present(object, "script_args") || present(object, "Script");
  // Includes kinds that cannot run here, so that their registrations get the ordinary validation
  // messages before being refused as unsupported.
  const bool intervalCheck = script || !httpTarget.empty() || !tcpTarget.empty() || present(object, "UDP") ||
                             present(object, "GRPC") || present(object, "H2PING") || present(object, "OSService");
  const bool alias = present(object, "AliasNode") || present(object, "AliasService");
  const auto invalid = [](const char* reason) { return fmt::format("Invalid check: {}", reason); };
  if (check.interval.count() > 0 && check.ttl.count() > 0) return invalid("Interval and TTL cannot both be specified");
  if (intervalCheck && check.interval.count() <= 0) {
    return invalid("Interval must be > 0 for Script, HTTP, H2PING, TCP, UDP or OSService checks");
  }
  if (intervalCheck && alias) return invalid("Interval cannot be set for Alias checks");
  if (alias && check.ttl.count() > 0) return invalid("TTL must be not be set for Alias checks");
  // A check that names no target and no alias is taken for a TTL check, so a body with only a name
  // is refused here because its TTL is 0.
  if (!intervalCheck && !alias && check.ttl.count() <= 0) return invalid("TTL must be > 0 for TTL checks");
  if (!check.status.empty() && check.status != kPassing && check.status != kWarning && check.status != kCritical) {
    return std::string("Status for checks must 'passing', 'warning', 'critical'");
  }

  // What this agent can run.
  if (!httpTarget.empty() && !present(object, "GRPC")) {
    // Refusing an unparsable URL now is what lets probeHTTP use the parsed result without testing
    // it.
    if (!parseHttpUrl(httpTarget)) return invalid("dev-registry runs HTTP checks on plain http:// URLs only");
    // HTTP is tried before TCP, so a body with both targets becomes an HTTP check.
    check.kind = CheckKind::HTTP;
    check.target = httpTarget;
  } else if (!tcpTarget.empty() && !script && !present(object, "UDP") && !present(object, "GRPC") &&
             !present(object, "H2PING") && !present(object, "OSService")) {
    check.kind = CheckKind::TCP;
    check.target = tcpTarget;
  } else if (!intervalCheck && !alias && !present(object, "DockerContainerID")) {
    check.kind = CheckKind::TTL;
  } else {
    // Alias checks end up here, as do the interval kinds that have no probe.
    return invalid("dev-registry runs only TCP, HTTP and TTL checks");
  }
  if (check.kind != CheckKind::TTL) {
    // A shorter interval is raised rather than refused: "200ms" becomes one second. The template
    // argument is spelled out because the two operands have different duration types.
    check.interval = std::max<std::chrono::nanoseconds>(check.interval, kMinInterval);
    // Gives the probes a positive timeout; with zero their deadline would already have passed at
    // the start.
    if (check.timeout.count() <= 0) check.timeout = kDefaultTimeout;
  }
  return check;
}

// Every kind but HTTP goes to the TCP probe, so this must not be called for a TTL check, which has
// no target to connect to.
asio::awaitable<CheckResult> Probe(const CheckDefinition& check) {
  if (check.kind == CheckKind::HTTP) co_return co_await probeHTTP(check);
  co_return co_await probeTCP(check);
}

}  // namespace hp::devregistry
