#include "servers/monitor/monitor.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
#include <nlohmann/json.hpp>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/temp_dir.hpp"
#include "servers/monitor/static_files.hpp"
#include "utils/metrics.hpp"
#include "utils/net.hpp"
#include "utils/prometheus_text.hpp"

namespace hp::monitor {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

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
  explicit Client(int port) : socket_(io_) { socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  // Writes what the server takes; one that hangs up early cuts the rest off.
  void Send(const std::string& raw) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
  }

  Answer Receive(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    const auto& res = parser.get();
    return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::location]),
            std::string(res[http::field::content_type]), std::string(res[http::field::content_length])};
  }

  // True when the server closes the connection within seconds, without answering.
  bool ClosedByServer() {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    char byte;
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string request(const std::string& method, const std::string& target, const std::string& connection = "close") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection + "\r\n\r\n";
}

// A port nothing listens on, in this test's own network namespace.
int freePort() {
  Result<int> fd = utils::ListenTcp(0);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd.value());
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // same place in sockaddr_in6
}

constexpr const char* kSecret = "SECRET-CONFIGURATION";

// A working directory as the service leaves it: the log directory beside a
// configuration that must stay out of reach, and links that try to reach it.
class MonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hp::testing::TempDir();
    dir_->Write("serviceconf/highly_profitable.json", kSecret);
    dir_->Write("log/highly_profitable/20231205.log", "first line\n");
    dir_->Write("log/highly_profitable/a b&<c>.log", "odd name\n");
    dir_->Write("log/other_service/index.html", "<p>index</p>");
    fs::create_directories(*dir_ / "log/highly_profitable/sub");
    fs::create_symlink("20231205.log", *dir_ / "log/highly_profitable/today.log");
    fs::create_symlink(*dir_ / "serviceconf", *dir_ / "log/highly_profitable/conf");
    fs::create_symlink(*dir_ / "serviceconf/highly_profitable.json", *dir_ / "log/highly_profitable/conf.json");
    fs::create_symlink("../../serviceconf", *dir_ / "log/other_service/up");
    port_ = freePort();
    monitor::Run(port_, (*dir_ / "log/highly_profitable").string());
  }
  static void TearDownTestSuite() { delete dir_; }

  static Answer Get(const std::string& target, const std::string& method = "GET") {
    Client client(port_);
    client.Send(request(method, target));
    return client.Receive(method == "HEAD");
  }

  static inline hp::testing::TempDir* dir_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(MonitorTest, ServesTheLogDirectoryTree) {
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
  const std::vector<std::string> entries = {
      "<a href=\"20231205.log\">20231205.log</a>\n",
      "<a href=\"a%20b%26%3Cc%3E.log\">a b&amp;&lt;c&gt;.log</a>\n",
      "<a href=\"conf\">conf</a>\n",
      "<a href=\"conf.json\">conf.json</a>\n",
      "<a href=\"sub/\">sub/</a>\n",
      "<a href=\"today.log\">today.log</a>\n",
  };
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
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << target;
  }
  EXPECT_EQ(Get("/logs/%zz").status, 400);
  EXPECT_EQ(Get("/logs/a%00b").status, 400);
}

TEST_F(MonitorTest, AnswersOnlyReadsAndHeadCarriesNoBody) {
  Answer post = Get("/logs/highly_profitable/20231205.log", "POST");
  EXPECT_EQ(post.status, 405);

  Answer head = Get("/logs/highly_profitable/20231205.log", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentLength, "11");
  EXPECT_EQ(head.body, "");
}

TEST_F(MonitorTest, KeepsConnectionsAliveAcrossRequests) {
  Client client(port_);
  client.Send(request("GET", "/logs/highly_profitable/20231205.log", "keep-alive") + request("GET", "/healthz", "keep-alive"));
  EXPECT_EQ(client.Receive().body, "first line\n");
  EXPECT_EQ(client.Receive().body, "ok");
  client.Send(request("GET", "/other"));
  EXPECT_EQ(client.Receive().status, 404);
  EXPECT_TRUE(client.ClosedByServer()) << "Connection: close is honoured";
}

TEST_F(MonitorTest, DropsOversizedRequests) {
  Client client(port_);
  client.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(MonitorTest, IdleConnectionsCannotTakeTheServerOver) {
  {
    // The server keeps at most 64 connections; idle ones beyond are dropped.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port_));
    Client oneTooMany(port_);
    EXPECT_TRUE(oneTooMany.ClosedByServer());
  }
  // Once they hang up the server answers again (it notices their closing
  // asynchronously, so allow it a moment).
  int status = 0;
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
  SetHealthy(false);
  EXPECT_EQ(Get("/healthz").status, 503);
  SetHealthy(true);
  Answer a = Get("/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
}

TEST_F(MonitorTest, MetricsPageIsPrometheusText) {
  metrics::Counter("monitor_test_requests_total", "Requests seen by the test.", {{"path", "/metrics"}}).Inc(3);
  metrics::Histogram("monitor_test_seconds", "Latency seen by the test.").Observe(0.002);
  Answer a = Get("/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, metrics::kContentType);
  auto parsed = hp::testing::ParsePrometheusText(a.body);
  EXPECT_EQ(parsed.problems, std::vector<std::string>{});
  EXPECT_EQ(parsed.samples["monitor_test_requests_total{path=\"/metrics\"}"], "3");
  EXPECT_EQ(parsed.samples["monitor_test_seconds_count"], "1");
}

TEST_F(MonitorTest, DebugVarsDescribeTheProcess) {
  Answer a = Get("/debug/vars");
  EXPECT_EQ(a.status, 200);
  auto vars = nlohmann::json::parse(a.body);
  ASSERT_TRUE(vars["cmdline"].is_array());
  EXPECT_TRUE(vars["cmdline"][0].get<std::string>().ends_with("servers_monitor_test"));
  const auto& mem = vars["memstats"];
  ASSERT_TRUE(mem.is_object());
  EXPECT_GT(mem["resident_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(mem["virtual_bytes"].get<uint64_t>(), mem["resident_bytes"].get<uint64_t>());
  EXPECT_GE(mem["threads"].get<int>(), 2) << "this thread and the monitor's";
  EXPECT_TRUE(mem.contains("heap_in_use_bytes"));
}

TEST_F(MonitorTest, PprofOffersOnlyWhatThisProcessCanTell) {
  Answer index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"cmdline\""), std::string::npos);
  EXPECT_NE(index.body.find("href=\"threads\""), std::string::npos);

  Answer cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("servers_monitor_test"), std::string::npos);
  EXPECT_NE(Get("/debug/pprof/threads").body.find(" hp-monitor\n"), std::string::npos);

  for (const char* absent : {"/debug/pprof/profile", "/debug/pprof/trace", "/debug/pprof/symbol", "/debug/pprof/heap"}) {
    EXPECT_EQ(Get(absent).status, 404) << absent;
    EXPECT_EQ(index.body.find(std::string(absent).substr(13)), std::string::npos) << absent << " listed";
  }
}

TEST(MonitorRun, TakenPortLeavesTheCallerUndisturbed) {
  Result<int> taken = utils::ListenTcp(0);
  ASSERT_TRUE(taken.ok());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(taken.value(), reinterpret_cast<sockaddr*>(&local), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  hp::testing::CaptureStdout out;
  monitor::Run(port, "log/highly_profitable");
  EXPECT_EQ(out.Text(), "");

  // The port still belongs to its owner: a connection reaches it, not a monitor.
  Client client(port);
  int accepted = ::accept(taken.value(), nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(taken.value());
}

TEST(ServedRoot, IsTheDirectoryHoldingTheLogDirectory) {
  const fs::path cwd = fs::current_path();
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
