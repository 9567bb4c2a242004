// The profiles an operator takes from a running service over its monitor
// port, read with google-pprof: the registry agent, dev-platform and the
// service as real processes on loopback, with hp-load driving calls.
#include <algorithm>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "faults/platform_fixture.hpp"
#include "support/http_get.hpp"

namespace hp::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ProfilingTest : public PlatformTest {
 protected:
  // The monitor listens on the RPC port plus 1000.
  int MonitorPort() const {
    const std::string& key = service_->ServerKey();
    return std::stoi(key.substr(key.rfind(':') + 1)) + 1000;
  }
  std::string RpcAddress() const {
    const std::string& key = service_->ServerKey();
    return "127.0.0.1" + key.substr(key.rfind(':'));
  }

  // One GET on the monitor port; a stalled answer fails within a minute.
  HttpGetAnswer Get(const std::string& target) const { return HttpGet("127.0.0.1", MonitorPort(), target, 60s); }

  // hp-load keeping the service busy with first loads and views of many
  // users, for longer than any test here: it ends with the handle.
  ChildProcess StartLoad() {
    return ChildProcess(BuildPath("hp-load"),
                        {"--addr", RpcAddress(), "--connections", "2", "--inflight", "8", "--duration", "100",
                         "--warmup", "0", "--method", kGet, "--users", "200", "--user-base", "5001"},
                        {.stdout_path = dir_ / "hp-load.txt"});
  }

  // google-pprof with `args`: its standard output and error.
  std::string Pprof(const std::vector<std::string>& args) {
    const std::string out = dir_ / "pprof.txt";
    std::string command = "PPROF_TMPDIR=" + std::string(dir_ / "pprof") + " google-pprof";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >" + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << dir_.Read("pprof.txt");
    return dir_.Read("pprof.txt");
  }
};

// The lines of a google-pprof report from the start through the tenth function.
std::string Top(const std::string& report) {
  std::vector<std::string> lines = Lines(report);
  auto firstRow = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find('%') != std::string::npos; });
  std::string top;
  for (auto it = lines.begin(); it != lines.end() && it < firstRow + 10; ++it) top += *it + "\n";
  return top;
}

TEST_F(ProfilingTest, CpuProfileUnderLoadNamesTheServicesFunctions) {
  StartPlatform();
  ChildProcess load = StartLoad();

  // Two profiles asked for at once: one is taken, the other refused.
  auto first = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=2"); });
  auto second = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=2"); });
  std::vector<HttpGetAnswer> answers{first.get(), second.get()};
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.status < b.status; });
  ASSERT_EQ(answers[0].status, 200) << answers[0].body;
  EXPECT_EQ(answers[1].status, 409) << answers[1].body;

  // Read with the binary, as an operator does after fetching it.
  dir_.Write("cpu.prof", answers[0].body);
  const std::string local = Pprof({"--text", BuildPath("highly_profitable"), dir_ / "cpu.prof"});
  std::cout << "[profile] google-pprof --text highly_profitable cpu.prof:\n" << Top(local);
  EXPECT_NE(local.find("Total: "), std::string::npos) << local;
  EXPECT_NE(local.find(" hp::"), std::string::npos) << "the service's own functions are named:\n" << local;

  // Read remotely: google-pprof fetches the profile and asks the symbol page
  // for the names of its addresses.
  const std::string url = "http://127.0.0.1:" + std::to_string(MonitorPort()) + "/debug/pprof/profile";
  const std::string remote = Pprof({"--text", "--seconds=2", url});
  std::cout << "[profile] google-pprof --text --seconds=2 " << url << ":\n" << Top(remote);
  EXPECT_NE(remote.find(" hp::"), std::string::npos) << remote;
}

TEST_F(ProfilingTest, TraceListsTheCallsOfTheNextSeconds) {
  StartPlatform();
  ChildProcess load = StartLoad();
  ASSERT_TRUE(Eventually([&] { return Get("/metrics").body.find("method=\"" + std::string(kGet)) != std::string::npos; }, 10s));

  HttpGetAnswer trace = Get("/debug/pprof/trace?seconds=1");
  ASSERT_EQ(trace.status, 200) << trace.body;
  std::vector<std::string> lines = Lines(trace.body);
  ASSERT_GE(lines.size(), 3u) << trace.body;
  EXPECT_TRUE(lines[0].starts_with("# RPC calls completed in 1 s from ")) << lines[0];
  const size_t calls = lines.size() - 2;
  EXPECT_LE(calls, 10000u) << "bounded";
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} highly_profitable\.)" + std::string(kGet) +
                        R"( user=(\d+) \d+\.\d{3}ms ok)");
  for (size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    const int64_t user = std::stoll(m[1]);
    EXPECT_TRUE(user >= 5001 && user < 5201) << lines[i];
  }
  std::cout << "[trace] " << lines[0] << "\n" << lines[1] << "\n" << lines[2] << "\n";

  HttpGetAnswer heap = Get("/debug/pprof/heap");
  EXPECT_EQ(heap.status, 501) << "plain malloc: no heap profile";
  EXPECT_NE(heap.body.find("HEAPPROFILE="), std::string::npos) << heap.body;
}

TEST_F(ProfilingTest, HeapProfileWhenStartedWithTcmalloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by tcmalloc";
#endif
  StartPlatform(nlohmann::json::object(), {}, {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4"},
                                           {"HEAPPROFILE", dir_ / "heap"},
                                           {"HEAP_PROFILE_ALLOCATION_INTERVAL", "0"},
                                           {"HEAP_PROFILE_INUSE_INTERVAL", "0"}});
  ASSERT_TRUE(Loaded(Call(kGet, 1001)));

  HttpGetAnswer heap = Get("/debug/pprof/heap");
  ASSERT_EQ(heap.status, 200) << heap.body;
  EXPECT_TRUE(heap.body.starts_with("heap profile: ")) << heap.body.substr(0, 200);
  dir_.Write("heap.prof", heap.body);
  const std::string report = Pprof({"--text", BuildPath("highly_profitable"), dir_ / "heap.prof"});
  std::cout << "[heap] google-pprof --text highly_profitable heap.prof:\n" << Top(report);
  EXPECT_NE(report.find(" hp::"), std::string::npos) << report;
}

}  // namespace
}  // namespace hp::testing
