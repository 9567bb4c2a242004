/*
 * Runs the monitor inside the test process and talks to it over real loopback connections. The
 * fixture lays out a directory tree once, starts one monitor on a free port and shares both among
 * its tests, which send raw requests through Client or Get and compare the parsed Answer. Because
 * server and tests share a process, metrics, the health flag and call traces set here show up in
 * the pages directly. Tests that change such state must put it back or wait for it to settle,
 * since later tests meet the same server.
 */
#include "servers/monitor/monitor.hpp"

#include <errno.h>  // program_invocation_name
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/temp_dir.hpp"
#include "servers/monitor/profiles.hpp"
#include "servers/monitor/static_files.hpp"
#include "support/process.hpp"
#include "utils/call_trace.hpp"
#include "utils/metrics.hpp"
#include "utils/net.hpp"
#include "utils/prometheus_text.hpp"

namespace hp::monitor {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The parts of a response the tests compare. A header the server did not send is an empty string,
// and contentLength stays text so that it can be checked even when no body follows.
struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
  std::string contentLength;
};

// One connection to the monitor on 127.0.0.1, written to byte for byte so
// request paths reach the server exactly as given.
class Client {
 public:
  // Connects at once and throws boost::system::system_error if that fails, so a constructed Client
  // is a connected one.
  explicit Client(int port) : socket_(io_) { socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  // Writes what the server takes; one that hangs up early cuts the rest off.
  void Send(const std::string& raw) {
    // Taking the error code keeps write from throwing. It is not looked at, because a server that
    // hangs up midway is an expected outcome in some tests; they learn of it from ClosedByServer.
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
  }

  Answer Receive(bool head = false) {
    http::response_parser<http::string_body> parser;
    // The answer to HEAD may state a Content-Length without sending a body. Without skip the
    // parser would wait for bytes that never come.
    parser.skip(head);
    // A read may take in more than one response. The surplus stays in buffer_ for the next
    // Receive, which is why the buffer belongs to the connection and not to this call. A
    // connection closed before an answer makes this throw.
    http::read(socket_, buffer_, parser);
    const auto& res = parser.get();
    return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::location]),
            std::string(res[http::field::content_type]), std::string(res[http::field::content_length])};
  }

  // True when the server closes the connection within seconds, without answering.
  bool ClosedByServer() {
    // poll bounds the wait to 5 seconds. A close also makes the socket readable, so the read below
    // tells the cases apart: a byte of an answer gives no error and hence false, end of stream or
    // a reset gives true.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    char byte;
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(&byte, 1), ec);
    // A reset counts as a close because TCP may send one when the server closes with unread input,
    // as after an oversized request.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  // Must stay declared before socket_, which is constructed from it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The target goes in unescaped and unnormalised, so dot segments and percent escapes arrive as the
// test wrote them. The default asks the server to close after its answer.
std::string request(const std::string& method, const std::string& target, const std::string& connection = "close") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection + "\r\n\r\n";
}

// A port nothing listens on, in this test's own network namespace.
int freePort() {
  // Port 0 lets the kernel choose. The number is read back with getsockname, and the socket is
  // closed so that the monitor can bind the same port.
  Result<int> fd = utils::ListenTcp(0);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd.value());
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // same place in sockaddr_in6
}

// The tests for escaping paths search answers for this text, so it must not occur in any file that
// may be served.
constexpr const char* kSecret = "SECRET-CONFIGURATION";

// A working directory as the service leaves it: the log directory beside a
// configuration that must stay out of reach, and links that try to reach it.
class MonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tree is built before Run so that the server never sees it half made. Run gets the log
    // directory of one service, but its parent log is what appears under /logs/.
    dir_ = new hp::testing::TempDir();
    dir_->Write("serviceconf/highly_profitable.json", kSecret);
    dir_->Write("log/highly_profitable/20231205.log", "first line\n");
    dir_->Write("log/highly_profitable/a b&<c>.log", "odd name\n");
    dir_->Write("log/other_service/index.html", "<p>index</p>");
    fs::create_directories(*dir_ / "log/highly_profitable/sub");
    // This link stays within the served tree and must work, unlike the three below, which lead to
    // serviceconf by absolute and relative targets.
    fs::create_symlink("20231205.log", *dir_ / "log/highly_profitable/today.log");
    fs::create_symlink(*dir_ / "serviceconf", *dir_ / "log/highly_profitable/conf");
    fs::create_symlink(*dir_ / "serviceconf/highly_profitable.json", *dir_ / "log/highly_profitable/conf.json");
    fs::create_symlink("../../serviceconf", *dir_ / "log/other_service/up");
    port_ = freePort();
    // Run returns while the monitor goes on serving in a thread of its own, so the tests can act
    // as its clients.
    monitor::Run(port_, (*dir_ / "log/highly_profitable").string());
  }
  static void TearDownTestSuite() { delete dir_; }

  // Opens a new connection for each request. The method decides whether Receive expects a body,
  // and a connection dropped unanswered surfaces as an exception.
  static Answer Get(const std::string& target, const std::string& method = "GET") {
    Client client(port_);
    client.Send(request(method, target));
    return client.Receive(method == "HEAD");
  }

  // Static because gtest makes a new fixture object for each test, while the tree and the server
  // last for the whole suite.
  static inline hp::testing::TempDir* dir_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(MonitorTest, ServesTheLogDirectoryTree) {
  // Beyond plain files the cases fix some edges: a query does not change which file is served,
  // index.html stands in for a listing, a file name with a trailing slash is not found, and /logsx
  // does not count as lying under /logs.
  struct Case {
    std::string target;
    int status;
    std::string body;  // the whole body, or a part of it for listings
    std::string contentType;
  } cases[] = {
      {"/logs/highly_profitable/20231205.log", 200, "first line\n", "text/plain; charset=utf-8"},
      {"/logs/highly_profitable/today.log", 200, "first line\n", "text/plain; charset=utf-8"},
      {"/logs/highly_profitable/a%20b%26%3Cc%3E.log", 200, "odd name\n", "text/plain; charset=utf-8"},
      {"/logs/highly_profitable/20231205.log?download=1", 200, "first line\n", "text/plain; charset=utf-8"},
      {"/logs/other_service/", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"/logs/other_service/index.html", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"/logs/highly_profitable/missing.log", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/logs/highly_profitable/20231205.log/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/other", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/logsx", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.contentType, c.contentType) << c.target;
  }
}

TEST_F(MonitorTest, ListsDirectoriesSortedAndEscaped) {
  Answer service = Get("/logs/highly_profitable/");
  EXPECT_EQ(service.status, 200);
  EXPECT_EQ(service.contentType, "text/html; charset=utf-8");
  // Each name is escaped twice over, in its own way: percent-encoded in the link and HTML-escaped
  // in the text. Only the real directory sub gets a slash; conf is listed as a bare name although
  // it links to a directory.
  const std::vector<std::string> entries = {
      "<a href=\"20231205.log\">20231205.log</a>\n",
      "<a href=\"a%20b%26%3Cc%3E.log\">a b&amp;&lt;c&gt;.log</a>\n",
      "<a href=\"conf\">conf</a>\n",
      "<a href=\"conf.json\">conf.json</a>\n",
      "<a href=\"sub/\">sub/</a>\n",
      "<a href=\"today.log\">today.log</a>\n",
  };
  // Holds where the previous entry was found. Each next one must not start before it, which checks
  // the sorting without fixing the markup around the entries.
  size_t at = 0;
  for (const std::string& entry : entries) {
    size_t found = service.body.find(entry);
    ASSERT_NE(found, std::string::npos) << entry << " in\n" << service.body;
    EXPECT_GE(found, at) << entry << " out of order";
    at = found;
  }

  Answer top = Get("/logs/");
  EXPECT_EQ(top.status, 200);
  EXPECT_NE(top.body.find("<a href=\"highly_profitable/\">highly_profitable/</a>"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("<a href=\"other_service/\">other_service/</a>"), std::string::npos) << top.body;
  EXPECT_EQ(top.body.find("serviceconf"), std::string::npos);
}

TEST_F(MonitorTest, RedirectsDirectoriesToTheirSlashForm) {
  // Relative links in a listing resolve against the directory only if the URL ends in a slash. Dot
  // segments are resolved before the redirect, so /logs/highly_profitable/.. leads to /logs/.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/logs", "/logs/"},
      {"/logs/highly_profitable", "/logs/highly_profitable/"},
      {"/logs/highly_profitable/./sub", "/logs/highly_profitable/sub/"},
      {"/logs/highly_profitable/..", "/logs/"},
      {"/debug/pprof", "/debug/pprof/"},
  };
  for (const Case& c : cases) {
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, 301) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
  }
}

TEST_F(MonitorTest, NoPathOrLinkLeavesTheServedRoot) {
  // The ways out tried here are plain dot segments, escaped dots, escaped slashes, doubly escaped
  // dots, an empty segment before the dots, and links to a file or a directory. For instance,
  // %252e%252e decoded once is the text %2e%2e, and only a second decoding would make it two dots.
  const char* targets[] = {
      "/logs/highly_profitable/../../serviceconf/highly_profitable.json",
      "/logs/../serviceconf/highly_profitable.json",
      "/logs/%2e%2e/serviceconf/highly_profitable.json",
      "/logs/highly_profitable/%2E%2E/%2E%2E/serviceconf/highly_profitable.json",
      "/logs/..%2fserviceconf%2fhighly_profitable.json",
      "/logs/highly_profitable%2f..%2f..%2fserviceconf%2fhighly_profitable.json",
      "/logs/%252e%252e/serviceconf/highly_profitable.json",
      "/logs//../serviceconf/highly_profitable.json",
      "/logs/highly_profitable/conf.json",
      "/logs/highly_profitable/conf/highly_profitable.json",
      "/logs/highly_profitable/conf/",
      "/logs/other_service/up/highly_profitable.json",
      "/logs/other_service/up/",
  };
  for (const char* target : targets) {
    Answer a = Get(target);
    // The answer is the same 404 a missing file gets, so it does not reveal that something lies
    // there.
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << target;
  }
  // These are malformed rather than missing: zz is not a hexadecimal escape, and %00 would put a
  // zero byte into the path, where C file calls would end it early.
  EXPECT_EQ(Get("/logs/%zz").status, 400);
  EXPECT_EQ(Get("/logs/a%00b").status, 400);
}

TEST_F(MonitorTest, AnswersOnlyReadsAndHeadCarriesNoBody) {
  Answer post = Get("/logs/highly_profitable/20231205.log", "POST");
  EXPECT_EQ(post.status, 405);

  Answer head = Get("/logs/highly_profitable/20231205.log", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD states the length GET would send: the ten characters of first line and the newline.
  EXPECT_EQ(head.contentLength, "11");
  EXPECT_EQ(head.body, "");
}

TEST_F(MonitorTest, KeepsConnectionsAliveAcrossRequests) {
  Client client(port_);
  // Both requests go out in one write, before any answer is read. The server must keep the second
  // while it handles the first and answer in order.
  client.Send(request("GET", "/logs/highly_profitable/20231205.log", "keep-alive") + request("GET", "/healthz", "keep-alive"));
  EXPECT_EQ(client.Receive().body, "first line\n");
  EXPECT_EQ(client.Receive().body, "ok");
  client.Send(request("GET", "/other"));
  EXPECT_EQ(client.Receive().status, 404);
  EXPECT_TRUE(client.ClosedByServer()) << "Connection: close is honoured";
}

TEST_F(MonitorTest, DropsOversizedRequests) {
  Client client(port_);
  // The 64 KiB header value is more than the server accepts. It hangs up without an answer; even
  // one byte of a reply would make ClosedByServer return false.
  client.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(MonitorTest, IdleConnectionsCannotTakeTheServerOver) {
  {
    // The server keeps at most 64 connections; idle ones beyond are dropped.
    std::vector<std::unique_ptr<Client>> idle;
    // These clients send nothing, yet each takes one of the 64 places. They are held by pointer
    // because a Client cannot be moved within the vector.
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port_));
    // Connecting still works, since the kernel completes it before the server decides; the refusal
    // shows only as a close afterwards.
    Client oneTooMany(port_);
    EXPECT_TRUE(oneTooMany.ClosedByServer());
  }
  // Once they hang up the server answers again (it notices their closing
  // asynchronously, so allow it a moment).
  int status = 0;
  // Up to 100 attempts with 10 ms between them allow about a second of waiting, and the loop ends
  // at the first 200.
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    try {
      status = Get("/healthz").status;
    } catch (const boost::system::system_error&) {  // dropped: the server is still at its limit
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(status, 200);
}

TEST_F(MonitorTest, HealthFollowsTheProcessFlag) {
  EXPECT_EQ(Get("/healthz").status, 200);
  // The flag belongs to the process and outlives this test, so it has to be set back to true below
  // for the /healthz checks of other tests.
  SetHealthy(false);
  EXPECT_EQ(Get("/healthz").status, 503);
  SetHealthy(true);
  Answer a = Get("/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
}

TEST_F(MonitorTest, MetricsPageIsPrometheusText) {
  // Registered in this process, the metrics appear on the monitor's page without further wiring.
  // Names used by this test alone keep the expected values 3 and 1 exact.
  metrics::Counter("monitor_test_requests_total", "Requests seen by the test.", {{"path", "/metrics"}}).Inc(3);
  metrics::Histogram("monitor_test_seconds", "Latency seen by the test.").Observe(0.002);
  Answer a = Get("/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, metrics::kContentType);
  auto parsed = hp::testing::ParsePrometheusText(a.body);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // problems found.
  EXPECT_EQ(parsed.problems, std::vector<std::string>{});
  EXPECT_EQ(parsed.samples["monitor_test_requests_total{path=\"/metrics\"}"], "3");
  EXPECT_EQ(parsed.samples["monitor_test_seconds_count"], "1");
}

TEST_F(MonitorTest, DebugVarsDescribeTheProcess) {
  Answer a = Get("/debug/vars");
  EXPECT_EQ(a.status, 200);
  auto vars = nlohmann::json::parse(a.body);
  ASSERT_TRUE(vars["cmdline"].is_array());
  // glibc sets program_invocation_name from argv[0], so it matches the first element however the
  // test was started.
  EXPECT_EQ(vars["cmdline"][0].get<std::string>(), program_invocation_name);
  const auto& mem = vars["memstats"];
  ASSERT_TRUE(mem.is_object());
  EXPECT_GT(mem["resident_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(mem["virtual_bytes"].get<uint64_t>(), mem["resident_bytes"].get<uint64_t>());
  EXPECT_GE(mem["threads"].get<int>(), 2) << "this thread and the monitor's";
  EXPECT_TRUE(mem.contains("heap_in_use_bytes"));
}

TEST_F(MonitorTest, PprofIndexListsEveryPage) {
  Answer index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  for (const char* page : {"cmdline", "heap", "profile", "symbol", "threads", "trace"}) {
    EXPECT_NE(index.body.find("href=\"" + std::string(page) + "\""), std::string::npos) << page;
  }

  Answer cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // Only the beginning is compared, because arguments given to the test program may follow.
  EXPECT_TRUE(cmdline.body.starts_with(program_invocation_name)) << cmdline.body;
  EXPECT_NE(Get("/debug/pprof/threads").body.find(" hp-monitor\n"), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/goroutine").status, 404);
}

TEST_F(MonitorTest, CpuProfileIsTakenOneAtATime) {
  // Two at once: one is taken, the other refused while it runs.
  auto first = std::async(std::launch::async, [] { return Get("/debug/pprof/profile?seconds=1"); });
  auto second = std::async(std::launch::async, [] { return Get("/debug/pprof/profile?seconds=1"); });
  std::vector<Answer> answers{first.get(), second.get()};
  // Either request may win. Sorting by status puts the 200 before the 409, so the checks below do
  // not depend on which came first.
  std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.status < b.status; });
  ASSERT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 409);
  EXPECT_NE(answers[1].body.find("already being taken"), std::string::npos) << answers[1].body;

  // The profiler's binary header: words 0 and 3 (header length), then version 0.
  const std::string& profile = answers[0].body;
  // Makes sure that the three words copied below are there. They are taken out with memcpy because
  // the string's bytes need not be aligned for uintptr_t.
  ASSERT_GE(profile.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[3];
  std::memcpy(words, profile.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(answers[0].contentType, "application/octet-stream");

  // Once done, the next one may start.
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1").status, 200);
}

TEST_F(MonitorTest, ProfileSecondsAreBounded) {
  // 0 and 301 lie just outside the range; 1.5 and 2x start with a valid number and must still be
  // refused as a whole. The profile and trace pages share the rule and its message.
  for (const char* query : {"seconds=0", "seconds=301", "seconds=-1", "seconds=1.5", "seconds=abc", "seconds=2x"}) {
    for (const char* page : {"profile", "trace"}) {
      Answer a = Get(std::string("/debug/pprof/") + page + "?" + query);
      EXPECT_EQ(a.status, 400) << page << "?" << query;
      EXPECT_EQ(a.body, "400 seconds must be a whole number from 1 to 300\n") << page << "?" << query;
    }
  }
}

TEST_F(MonitorTest, HeapProfileWithoutTcmallocSaysHowToTurnItOn) {
  Answer a = Get("/debug/pprof/heap");
  EXPECT_EQ(a.status, 501);
  // The 501 answer has to name each setting an operator needs in order to restart the service with
  // heap profiling.
  for (const char* needed : {"LD_PRELOAD=", "libtcmalloc.so.4", "HEAPPROFILE=", "HEAP_PROFILE_ALLOCATION_INTERVAL=0"}) {
    EXPECT_NE(a.body.find(needed), std::string::npos) << needed << " in\n" << a.body;
  }
}

// A function of this executable that is not exported.
[[gnu::noinline]] int localFunction(int x) { return x * 3 + 1; }

TEST_F(MonitorTest, SymbolPageNamesTheFunctionsOfAddresses) {
  Answer get = Get("/debug/pprof/symbol");
  EXPECT_EQ(get.status, 200);
  // google-pprof asks this first and takes a count other than 0 to mean that names can be looked
  // up here.
  EXPECT_EQ(get.body, "num_symbols: 1\n");

  const auto exported = reinterpret_cast<uintptr_t>(&monitor::Run);
  // The lookup must find the function around an address, not just one starting there. The reply
  // repeats the address as asked, with the 1 included.
  const auto local = reinterpret_cast<uintptr_t>(&localFunction) + 1;  // inside, as a return address is
  const auto library = reinterpret_cast<uintptr_t>(&::getsockname);
  const std::string body = fmt::format("{:#x}+0x1+zz+{:#x}+{:#x}\n", exported, local, library);
  // The second round announces the body with Expect: 100-continue and holds it back until the
  // interim answer 100 has arrived; the final result must be the same.
  for (const std::string& expect : {std::string(), std::string("Expect: 100-continue\r\n")}) {
    Client client(port_);
    client.Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + expect +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    if (!expect.empty()) {
      EXPECT_EQ(client.Receive().status, 100);
    }
    client.Send(body);
    Answer post = client.Receive();
    EXPECT_EQ(post.status, 200);
    // One line per address found, in the order asked; 0x1 and "zz" name nothing.
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> out;
      std::istringstream in(post.body);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
    }();
    // Five items were asked for and three can be named, so unknown ones are left out rather than
    // answered with a blank line.
    ASSERT_EQ(lines.size(), 3u) << post.body;
    EXPECT_TRUE(lines[0].starts_with(fmt::format("{:#x} hp::monitor::Run(int, ", exported))) << lines[0];
    EXPECT_EQ(lines[1], fmt::format("{:#x} hp::monitor::(anonymous namespace)::localFunction(int)", local));
    // Only part of the library's name is required, since the C library may know the same address
    // under a variant of getsockname.
    EXPECT_TRUE(lines[2].starts_with(fmt::format("{:#x} ", library)) && lines[2].find("getsockname") != std::string::npos)
        << lines[2];
  }

  EXPECT_EQ(Get("/debug/pprof/symbol", "POST").status, 200) << "no addresses, no lines";
  EXPECT_EQ(Get("/debug/pprof/profile", "POST").status, 405);
}

TEST_F(MonitorTest, CallTraceListsTheCallsReportedWhileItRuns) {
  calltrace::Record("early", "NotTraced", 1, 1ms, {});  // before the trace: not listed
  auto trace = std::async(std::launch::async, [] { return Get("/debug/pprof/trace?seconds=1"); });
  // Calls recorded before the trace has begun are dropped, so the test waits for Tracing to turn
  // true before it reports any.
  ASSERT_TRUE(hp::testing::Eventually([] { return calltrace::Tracing(); }, 5s));
  EXPECT_EQ(Get("/debug/pprof/trace?seconds=1").status, 409) << "one trace at a time";
  calltrace::Record("highly_profitable", "GetHighlyProfitableActivity", 1001, 1500us, {});
  // A call without a user prints a dash. The line break in the error must become a space, as each
  // call takes exactly one line of the page.
  calltrace::Record("highly_profitable", "ClaimHighlyProfitableAward", std::nullopt, 20ms,
                    Error("peer failed:\nsecond line " + std::string(500, 'x')));
  // With the two calls above this makes kTraceLimit + 2, so the last two are counted but not kept,
  // as the first header line says.
  for (size_t i = 0; i < detail::kTraceLimit; ++i) calltrace::Record("highly_profitable", "SayHello", 7, 1us, {});
  Answer a = trace.get();
  EXPECT_FALSE(calltrace::Tracing());
  EXPECT_EQ(a.status, 200);

  std::istringstream in(a.body);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2 + detail::kTraceLimit) << "two header lines, then the calls up to the limit";
  EXPECT_TRUE(lines[0].starts_with("# RPC calls completed in 1 s from ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": 10000 listed, 2 more not kept (limit 10000)")) << lines[0];
  const std::regex ok(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} highly_profitable\.GetHighlyProfitableActivity user=1001 1\.500ms ok)");
  EXPECT_TRUE(std::regex_match(lines[2], ok)) << lines[2];
  const std::string failed = " highly_profitable.ClaimHighlyProfitableAward user=- 20.000ms error: peer failed: second line ";
  EXPECT_NE(lines[3].find(failed), std::string::npos) << lines[3];
  // Error texts are cut to 200 characters. The part before the x's takes 25 of them, which leaves
  // 175 x's followed by the dots.
  EXPECT_TRUE(lines[3].ends_with(std::string(200 - 25, 'x') + "...")) << "error texts are cut short: " << lines[3];
  EXPECT_NE(lines[4].find(" highly_profitable.SayHello user=7 0.001ms ok"), std::string::npos) << lines[4];

  calltrace::Record("late", "NotTraced", 1, 1ms, {});  // after the trace: dropped silently
  // Stop hands over what was collected; an empty result shows that the late call was not stored
  // for a later trace.
  EXPECT_EQ(calltrace::Stop().calls.size(), 0u);
}

TEST(MonitorRun, TakenPortLeavesTheCallerUndisturbed) {
  // The listener stays open throughout the test, so Run cannot get the port.
  Result<int> taken = utils::ListenTcp(0);
  ASSERT_TRUE(taken.ok());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(taken.value(), reinterpret_cast<sockaddr*>(&local), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  hp::testing::CaptureStdout out;
  // Run must come back without throwing or printing to standard output, so a service whose monitor
  // port is taken carries on.
  monitor::Run(port, "log/highly_profitable");
  EXPECT_EQ(out.Text(), "");

  // The port still belongs to its owner: a connection reaches it, not a monitor.
  Client client(port);
  // The client's connection was completed by the kernel and waits in this listener's queue, so
  // accept finds it at once.
  int accepted = ::accept(taken.value(), nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(taken.value());
}

TEST(ServedRoot, IsTheDirectoryHoldingTheLogDirectory) {
  const fs::path cwd = fs::current_path();
  // Relative paths count from the current directory, and doubled slashes and dot segments are
  // folded away. A trailing slash leaves an empty last name, so log/highly_profitable/ gives that
  // directory itself and not log. Directly below the root directory the answer is / itself.
  struct Case {
    std::string logPath;
    fs::path root;
  } cases[] = {
      {"log/highly_profitable", cwd / "log"},
      {"highly_profitable", cwd},
      {"log//highly_profitable", cwd / "log"},
      {"./a/../log/highly_profitable", cwd / "log"},
      {"log/highly_profitable/", cwd / "log/highly_profitable"},
      {"/var/log/highly_profitable", "/var/log"},
      {"/highly_profitable", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ServedRoot(c.logPath), c.root) << c.logPath;
}

}  // namespace
}  // namespace hp::monitor
