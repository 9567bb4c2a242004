/*
 * Runs a small HTTP server on one background thread. Run() opens the port and hands the socket to
 * that thread, where acceptConnections() starts one serveConnection() coroutine per client; this
 * reads a request, has route() build the reply, writes it and repeats while the connection is kept
 * alive. All coroutines share the thread, so the connection count needs no lock, but code that
 * blocks in one holds up the others. Other threads reach in only through the health flag, which is
 * atomic, and the table of added pages, which has a mutex.
 */
#include "servers/monitor/monitor.hpp"

#include <utility>  // before Asio: its coroutine support needs it with Boost 1.74

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "servers/monitor/debug_pages.hpp"
#include "servers/monitor/reply.hpp"
#include "servers/monitor/static_files.hpp"
#include "utils/metrics.hpp"
#include "utils/net.hpp"

namespace hp::monitor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using detail::Reply;
using detail::Text;
using detail::TextResponse;

// Operators' tools make a handful of connections; the limits keep a
// misbehaving client from holding more than a small share of the process.
constexpr size_t kMaxConnections = 64;
constexpr uint32_t kHeaderLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 8 * 1024;
constexpr uint64_t kSymbolBodyLimit = 1024 * 1024;  // google-pprof asks for every address of a profile at once
constexpr auto kReadTimeout = std::chrono::seconds(30);    // a whole request, or an idle keep-alive
constexpr auto kWriteTimeout = std::chrono::seconds(300);  // a large log file to a slow reader

std::atomic<bool> healthy{true};

std::mutex pagesMu;
// The transparent comparison lets jsonPage() search with a string_view without building a string.
std::map<std::string, std::function<std::string()>, std::less<>> jsonPages;  // guarded by pagesMu

// The page added at `path`, if any.
std::function<std::string()> jsonPage(std::string_view path) {
  // Returns a copy of the function, so the lock is released before the page is rendered: a slow
  // render does not block AddJSONPage(), and a render may itself add a page.
  std::lock_guard lock(pagesMu);
  auto it = jsonPages.find(path);
  return it == jsonPages.end() ? nullptr : it->second;
}

struct Site {
  std::optional<std::filesystem::path> logRoot;  // absent: no "/logs/"
  size_t connections = 0;                        // only touched on the server's thread
};

// Percent-decodes a URL path once; false on a malformed escape or a NUL.
bool decodePath(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%41" passes with i + 2 = 2 below the size 3 and gives 4 * 16
      // + 1 = 65, an "A", while "%4" is refused.
      if (i + 2 >= in.size()) return false;
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      // The digits are skipped and the result is not looked at again, so "%252F" becomes "%2F" and
      // not a slash.
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

using Request = http::request<http::string_body>;

// Only the symbol page takes a POST, which carries its addresses.
bool acceptsPost(std::string_view path) { return path == "/debug/pprof/symbol"; }

// Checks the method before the form of the path, so a POST to a malformed path gets 405 and a GET
// gets 400. Both req and site are references and must outlive the coroutine.
asio::awaitable<Reply> route(const Request& req, const Site& site) {
  std::string_view target(req.target().data(), req.target().size());
  const size_t question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path. Without a
  // question mark the whole target remains.
  target = target.substr(0, question);
  std::string path;
  const bool decoded = target.starts_with('/') && decodePath(target, path);
  const bool takesPost = decoded && acceptsPost(path);
  const http::verb method = req.method();
  if (method != http::verb::get && method != http::verb::head && !(method == http::verb::post && takesPost)) {
    TextResponse res = Text(http::status::method_not_allowed, "405 method not allowed\n");
    res.set(http::field::allow, takesPost ? "GET, HEAD, POST" : "GET, HEAD");
    co_return res;
  }
  if (!decoded) co_return Text(http::status::bad_request, "400 bad request\n");

  if (site.logRoot && path == "/logs") co_return detail::Redirect("/logs/");
  // Drops the 6 characters of "/logs/", so "/logs/a/b.log" asks for "a/b.log" under the root.
  if (site.logRoot && path.starts_with("/logs/")) co_return detail::ServeStatic(*site.logRoot, "/logs/", path.substr(6));
  if (path == "/metrics") co_return Text(http::status::ok, metrics::Render(), metrics::kContentType);
  if (path == "/healthz") {
    co_return healthy ? Text(http::status::ok, "ok") : Text(http::status::service_unavailable, "unavailable");
  }
  if (path == "/debug/vars") co_return detail::DebugVars();
  // The index uses relative links, which resolve correctly only when the address ends in a slash.
  if (path == "/debug/pprof") co_return detail::Redirect("/debug/pprof/");
  if (path.starts_with("/debug/pprof/")) {
    // Skips the 13 characters of "/debug/pprof/". The view points into path, which stays alive in
    // this coroutine while the page is awaited.
    auto page = detail::Pprof(std::string_view(path).substr(13), query, req.method(), req.body());
    co_return co_await std::move(page);
  }
  // Added pages come last, so one registered at a path answered above is not reached.
  if (auto render = jsonPage(path)) co_return Text(http::status::ok, render(), "application/json");
  co_return detail::NotFound();
}

// The headers of `reply` with its Content-Length, and no body.
TextResponse headOnly(Reply& reply) {
  return std::visit([](auto& res) { return TextResponse(std::move(res.base())); }, reply);
}

asio::awaitable<void> serveConnection(beast::tcp_stream stream, const Site& site) {
  // Kept across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Set once for header and body together; a client cannot extend it by sending slowly.
    stream.expires_after(kReadTimeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, timed out or not HTTP: nothing worth answering
    if (!parser.is_done()) {
      const auto& head = parser.get();
      std::string_view target(head.target().data(), head.target().size());
      if (head.method() == http::verb::post && acceptsPost(target.substr(0, target.find('?')))) {
        parser.body_limit(kSymbolBodyLimit);
      }
      // Such a client holds its body back until it sees this interim answer, so the read below
      // would otherwise be left waiting for it.
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, head.version()};
        co_await http::async_write(stream, go, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    const auto& req = parser.get();
    auto routed = route(req, site);
    Reply reply = co_await std::move(routed);
    // HEAD is routed like GET and loses its body only here, so a HEAD of a profile also waits the
    // full time.
    if (req.method() == http::verb::head) reply = headOnly(reply);
    bool keepAlive = req.keep_alive();
    std::visit([&](auto& res) {
      // The version goes first, because how keep-alive is expressed depends on it: HTTP/1.1 keeps
      // connections open by default, HTTP/1.0 does not.
      res.version(req.version());
      res.keep_alive(keepAlive);
    }, reply);
    // Replaces the read deadline, which has already passed if the page took longer than 30 seconds
    // to make.
    stream.expires_after(kWriteTimeout);
    co_await std::visit(
        [&](auto& res) { return http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec)); }, reply);
    if (ec || !keepAlive) break;
  }
  // Tells the client that no more data follows; an error no longer matters here.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, Site& site) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors, most likely: wait instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (site.connections >= kMaxConnections) continue;  // the socket closes here
    // Counted before the coroutine starts and given back in its completion handler, which runs
    // however the connection ends.
    ++site.connections;
    // A failure of one connection, even an exception, ends only that connection.
    asio::co_spawn(executor, serveConnection(beast::tcp_stream(std::move(socket)), site),
                   [&site](std::exception_ptr) { --site.connections; });
  }
}

}  // namespace

void Run(int port, const std::string& logPath) {
  Result<int> fd = utils::ListenTcp(port);
  if (!fd.ok()) return;  // port taken: no endpoint, and nothing to say
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&local), &len);

  auto io = std::make_unique<asio::io_context>(1);
  // The acceptor must be given the address family the socket was opened with, which is why
  // getsockname() is asked first. From here on it owns the descriptor.
  auto acceptor = std::make_unique<tcp::acceptor>(*io, local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.value());
  auto site = std::make_unique<Site>();
  if (!logPath.empty()) site->logRoot = detail::ServedRoot(logPath);

  // The thread takes ownership of all three objects. They live on the heap, so the references held
  // by the coroutines stay valid when the pointers are moved.
  std::thread([io = std::move(io), acceptor = std::move(acceptor), site = std::move(site)] {
    pthread_setname_np(pthread_self(), "hp-monitor");
    // The accept loop does not return, which keeps run() supplied with work.
    asio::co_spawn(*io, acceptConnections(*acceptor, *site), asio::detached);
    io->run();
  }).detach();
}

void SetHealthy(bool value) { healthy = value; }

// May be called before or after Run(). A second page at the same path replaces the first.
void AddJSONPage(std::string path, std::function<std::string()> render) {
  std::lock_guard lock(pagesMu);
  jsonPages[std::move(path)] = std::move(render);
}

}  // namespace hp::monitor
