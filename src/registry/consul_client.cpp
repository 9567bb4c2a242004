/*
 * Turns each key/value, session and agent operation into a blocking HTTP exchange with a Consul
 * agent. A public method builds the target and body, Impl::roundTrip sends them under request_mu,
 * running the I/O context on the caller's own thread, and the method then maps the status and body
 * to its result. The connection stays open between requests where the agent allows it. Close works
 * without the mutex: it sets an atomic flag and posts the closing of the stream to the context, so
 * it need not wait for the request that holds the lock.
 */
#include "registry/consul_client.hpp"

#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "registry/base64.hpp"
#include "utils/url_query.hpp"

namespace hp::registry {
using utils::EncodeQuery;
using utils::ParseQuery;
using utils::PathEscape;
using utils::QueryEscape;
using utils::QueryValues;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::chrono::milliseconds kRequestTimeout{10000};  // added to a blocking query's wait

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string index;  // X-Consul-Index
};

// Drops trailing line ends so that the bracket closes right after the text: status 500 with body
// "no leader" and a newline becomes "Unexpected response code: 500 (no leader)".
std::string statusError(const Reply& reply) {
  std::string body = reply.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return fmt::format("Unexpected response code: {} ({})", reply.status, body);
}

// Failures that mean the server had closed an idle keep-alive connection.
bool staleConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

std::optional<uint64_t> parseIndex(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoull reports overflow through errno but never clears it, so an old value must be wiped
  // first.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

// A missing, negative or non-integer field reads as 0 instead of failing the entry.
uint64_t unsignedField(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

Result<std::vector<KvEntry>> parseEntries(const std::string& body) {
  // With exceptions off, bad JSON gives a discarded value, which is no array and so fails the next
  // test.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_array()) return Error("invalid key/value answer");
  std::vector<KvEntry> entries;
  for (const json& item : doc) {
    if (!item.is_object() || !item.contains("Key") || !item["Key"].is_string()) return Error("invalid key/value answer");
    KvEntry e;
    e.Key = item["Key"].get<std::string>();
    // A null or absent Value leaves e.Value empty; one that is not base64 fails the whole answer,
    // not just this entry.
    if (auto v = item.find("Value"); v != item.end() && v->is_string()) {
      auto decoded = Base64Decode(v->get<std::string>());
      if (!decoded) return Error("invalid key/value answer: value of " + e.Key + " is not base64");
      e.Value = std::move(*decoded);
    }
    if (auto s = item.find("Session"); s != item.end() && s->is_string()) e.Session = s->get<std::string>();
    e.Flags = unsignedField(item, "Flags");
    e.CreateIndex = unsignedField(item, "CreateIndex");
    e.ModifyIndex = unsignedField(item, "ModifyIndex");
    e.LockIndex = unsignedField(item, "LockIndex");
    entries.push_back(std::move(e));
  }
  return entries;
}

// A duration as Consul reads it: "10s", "1ms", "1500ms".
std::string formatDuration(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

}  // namespace

// The connection and the state of the request in progress. The stream and buffer belong to the
// thread holding request_mu; Close, which does not take that mutex, may only set closed and post
// to ioc.
struct ConsulClient::Impl {
  std::string host;
  std::string port;
  std::string token;

  std::mutex request_mu;  // one request at a time owns the I/O below
  asio::io_context ioc;   // run by the requesting thread for the length of a request
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::atomic<bool> closed{false};

  // One attempt, as a coroutine: connects if no socket is open, writes the request and reads the
  // answer. Failures leave it as exceptions, which roundTrip's completion handler turns into a
  // code or a text.
  asio::awaitable<void> exchange(http::request<http::string_body>& request, http::response<http::string_body>& response,
                                 std::chrono::milliseconds timeout) {
    if (closed) throw boost::system::system_error(asio::error::operation_aborted);
    if (!stream.socket().is_open()) {
      tcp::resolver resolver(ioc);
      const auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
      stream.expires_after(kConnectTimeout);
      co_await stream.async_connect(endpoints, asio::use_awaitable);
      // Bytes left from an earlier connection would otherwise be read as the start of this one's
      // answer.
      buffer.clear();
    }
    // A single deadline covers the write and the read together, replacing the one for connecting.
    stream.expires_after(timeout);
    co_await http::async_write(stream, request, asio::use_awaitable);
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    stream.expires_never();
    if (!response.keep_alive()) stream.close();
  }

  // Sends one request and returns the agent's answer whatever its status; an Error here means that
  // no complete answer was obtained. The lock is held throughout, so a blocking query delays every
  // other request on this client.
  Result<Reply> roundTrip(http::verb method, const std::string& target, std::string body,
                          std::chrono::milliseconds timeout) {
    std::lock_guard lock(request_mu);
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, host + ":" + port);
    request.set(http::field::user_agent, "highly_profitable");
    if (!token.empty()) request.set("X-Consul-Token", token);
    request.body() = std::move(body);
    request.prepare_payload();
    const std::string verb(request.method_string());

    for (int attempt = 0;; ++attempt) {
      if (closed) return Error(fmt::format("{} {}: client closed", verb, target));
      const bool reused = stream.socket().is_open();
      http::response<http::string_body> response;
      boost::system::error_code failure;
      std::string otherFailure;
      // An earlier run leaves the context stopped once its work is done; without a restart, run()
      // would return at once.
      ioc.restart();
      // The handler may capture locals by reference because run() below does not return before the
      // coroutine has ended.
      asio::co_spawn(ioc, exchange(request, response, timeout), [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          failure = se.code();
        } catch (const std::exception& other) {
          otherFailure = other.what();
        }
      });
      ioc.run();
      if (!failure && otherFailure.empty()) {
        return Reply{response.result_int(), std::move(response.body()), std::string(response["X-Consul-Index"])};
      }
      // After a failure the stream may be in the middle of an exchange, so it is not used again;
      // closing it also makes a second attempt connect afresh.
      stream.close();
      // A keep-alive connection the agent dropped while idle: try once anew.
      if (reused && attempt == 0 && staleConnection(failure) && !closed) continue;
      // Close shows up as an aborted operation, which is put in clearer words once closed is set.
      std::string reason = !otherFailure.empty()                                   ? otherFailure
                           : closed && failure == asio::error::operation_aborted ? "client closed"
                                                                                 : failure.message();
      return Error(fmt::format("{} {}: {}", verb, target, reason));
    }
  }

  Result<Reply> request(http::verb method, const std::string& target, std::string body = {}) {
    return roundTrip(method, target, std::move(body), kRequestTimeout);
  }
};

ConsulClient::ConsulClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ConsulClient::~ConsulClient() = default;

Result<std::unique_ptr<ConsulClient>> ConsulClient::New(std::string_view address) {
  if (address.starts_with("http://")) address.remove_prefix(7);
  const size_t colon = address.rfind(':');
  if (address.find("://") != std::string_view::npos || colon == std::string_view::npos || colon == 0 ||
      colon + 1 == address.size() ||
      address.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) {
    return Error(fmt::format("invalid consul address \"{}\": want host:port", address));
  }
  auto impl = std::make_unique<Impl>();
  impl->host = std::string(address.substr(0, colon));
  impl->port = std::string(address.substr(colon + 1));
  // Read once here; a later change of the variable does not reach this client.
  if (const char* token = std::getenv("CONSUL_HTTP_TOKEN")) impl->token = token;
  return std::unique_ptr<ConsulClient>(new ConsulClient(std::move(impl)));
}

Result<std::optional<KvEntry>> ConsulClient::Get(std::string_view key, bool consistent) {
  std::string target = "/v1/kv/" + PathEscape(key);
  if (consistent) target += "?consistent";
  auto reply = impl_->request(http::verb::get, target);
  if (!reply.ok()) return reply.error();
  // Consul answers 404 for a missing key, which is a result here and not a failure.
  if (reply.value().status == 404) return std::optional<KvEntry>();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  auto entries = parseEntries(reply.value().body);
  if (!entries.ok()) return entries.error();
  if (entries.value().empty()) return std::optional<KvEntry>();
  return std::optional<KvEntry>(std::move(entries.value().front()));
}

Result<KvList> ConsulClient::List(std::string_view prefix, std::optional<uint64_t> waitIndex,
                                  std::chrono::seconds wait) {
  std::string target = "/v1/kv/" + PathEscape(prefix) + "?recurse";
  std::chrono::milliseconds timeout = kRequestTimeout;
  if (waitIndex) {
    target += fmt::format("&index={}&wait={}s", *waitIndex, wait.count());
    // The sixteenth is taken in whole seconds: a wait of 32 s gives a timeout of 10 + 32 + 2 = 44
    // s, a wait of 15 s one of 25 s.
    timeout += wait + wait / 16;  // the agent may add up to a sixteenth to the wait
  }
  auto reply = impl_->roundTrip(http::verb::get, target, {}, timeout);
  if (!reply.ok()) return reply.error();
  const Reply& r = reply.value();
  // A 404 means no key under the prefix; its index is still read below, since a caller needs it
  // for the next blocking query.
  if (r.status != 200 && r.status != 404) return Error(statusError(r));
  const auto index = parseIndex(r.index);
  if (!index) return Error(fmt::format("invalid X-Consul-Index \"{}\"", r.index));
  KvList list;
  list.Index = *index;
  if (r.status == 404) return list;
  auto entries = parseEntries(r.body);
  if (!entries.ok()) return entries.error();
  list.Entries = std::move(entries.value());
  return list;
}

Error ConsulClient::Put(std::string_view key, std::string_view value, uint64_t flags) {
  auto reply = impl_->request(http::verb::put, fmt::format("/v1/kv/{}?flags={}", PathEscape(key), flags),
                              std::string(value));
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  return {};
}

Result<bool> ConsulClient::Acquire(std::string_view key, std::string_view session, uint64_t flags,
                                   std::string_view value) {
  auto reply = impl_->request(
      http::verb::put, fmt::format("/v1/kv/{}?acquire={}&flags={}", PathEscape(key), QueryEscape(session), flags),
      std::string(value));
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  // The status is 200 whether or not the lock was taken; the body tells which. Comparing only its
  // start tolerates a line end after "true".
  return reply.value().body.starts_with("true");
}

Error ConsulClient::Delete(std::string_view key) {
  auto reply = impl_->request(http::verb::delete_, "/v1/kv/" + PathEscape(key));
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  return {};
}

Result<std::string> ConsulClient::CreateSession(const SessionRequest& request) {
  json body = json::object();
  // Zero durations are left out of the body, so Consul applies its own rule for an absent field;
  // 10000 ms is sent as "10s", 1500 ms as "1500ms".
  if (request.LockDelay.count() > 0) body["LockDelay"] = formatDuration(request.LockDelay);
  body["Behavior"] = request.Behavior;
  if (request.TTL.count() > 0) body["TTL"] = formatDuration(request.TTL);
  auto reply = impl_->request(http::verb::put, "/v1/session/create", body.dump());
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  const json answer = json::parse(reply.value().body, nullptr, false);
  if (!answer.is_object() || !answer.contains("ID") || !answer["ID"].is_string()) {
    return Error("invalid session answer: " + reply.value().body);
  }
  return answer["ID"].get<std::string>();
}

Result<bool> ConsulClient::Renew(std::string_view id) {
  auto reply = impl_->request(http::verb::put, "/v1/session/renew/" + PathEscape(id));
  if (!reply.ok()) return reply.error();
  // false says the session is gone, whereas an Error leaves open whether it still exists.
  if (reply.value().status == 404) return false;
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  return true;
}

Error ConsulClient::RegisterService(const std::string& body) {
  auto reply = impl_->request(http::verb::put, "/v1/agent/service/register", body);
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  return {};
}

Error ConsulClient::DeregisterService(std::string_view id) {
  auto reply = impl_->request(http::verb::put, "/v1/agent/service/deregister/" + PathEscape(id));
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) return Error(statusError(reply.value()));
  return {};
}

// The flag is set before the post, so a request cannot start unaware of the closing. The stream is
// not safe for use by two threads, hence the post instead of a direct close. A raw pointer is
// enough because ioc, which owns the handler, is itself a member of Impl.
void ConsulClient::Close() {
  impl_->closed = true;
  // Runs on the thread inside a request, if any; otherwise the next request
  // sees `closed` first.
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->stream.close(); });
}

}  // namespace hp::registry
