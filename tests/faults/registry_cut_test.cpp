// The relay that cuts one process off from the registry agent: this test's
// own requests keep being answered through it while a child process, asking
// the same agent through the same address, is swallowed, reset and healed.
#include "support/registry_cut.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "support/dev_registry.hpp"
#include "support/proc_sockets.hpp"
#include "support/process.hpp"

namespace hp::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kAgentPort = 8501;

// The status line of GET /v1/status/leader asked of 127.0.0.1:8500 on a
// fresh connection, or what went wrong.
std::string AskLeader() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  const timeval timeout{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8500);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    answer = std::string("connect: ") + std::strerror(errno);
  } else {
    const std::string request = "GET /v1/status/leader HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      answer = std::string("send: ") + std::strerror(errno);
    } else {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
      if (n < 0) answer = std::string("recv: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// A child process asking the agent at 127.0.0.1:8500 what it is told to, one
// command at a time: "new" asks on a fresh connection, "open" opens the
// connection it keeps and asks on it, "keep" asks again on that one. Each
// answer is a line: the command and the HTTP status, or timeout, reset,
// refused or closed.
constexpr char kProbeScript[] = R"(
import http.client, sys
commands, timeout = sys.argv[1], float(sys.argv[2])
kept = None

def ask(connection):
    try:
        connection.request("GET", "/v1/status/leader")
        response = connection.getresponse()
        response.read()
        return str(response.status)
    except TimeoutError:
        return "timeout"
    except http.client.RemoteDisconnected:
        return "closed"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except ConnectionRefusedError:
        return "refused"

with open(commands) as lines:
    while True:
        command = lines.readline().strip()
        if not command:
            break
        if command == "new":
            connection = http.client.HTTPConnection("127.0.0.1", 8500, timeout=timeout)
            outcome = ask(connection)
            connection.close()
        elif command == "open":
            kept = http.client.HTTPConnection("127.0.0.1", 8500, timeout=timeout)
            outcome = ask(kept)
        else:
            outcome = ask(kept)
        print(command, outcome, flush=True)
)";

class Probe {
 public:
  explicit Probe(const fs::path& dir) : output_(dir / "probe.out") {
    const fs::path fifo = dir / "probe.commands";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    child_.emplace("/usr/bin/python3", std::vector<std::string>{"-c", kProbeScript, fifo, "0.8"},
                   ProcessOptions{.stdout_path = output_});
    // Opening the write end waits for the reader; without one it fails at once.
    const bool opened = Eventually(
        [&] {
          commands_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return commands_ >= 0;
        },
        10s);
    if (!opened) throw std::runtime_error("the probe did not start");
  }
  ~Probe() {
    if (commands_ >= 0) ::close(commands_);
  }

  pid_t pid() const { return child_->pid(); }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ++sent_;
  }

  // The outcome of the command last sent, or "none" when none came in time.
  // Only whole lines count: the file may be read while the probe writes one.
  std::string Outcome() {
    std::string last = "none";
    Eventually(
        [&] {
          std::ifstream in(output_);
          const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          size_t count = 0;
          for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            ++count;
            const std::string line = text.substr(start, end - start);
            last = line.substr(line.find(' ') + 1);
          }
          return count == sent_;
        },
        10s);
    return last;
  }

  std::string Run(const std::string& command) {
    Send(command);
    return Outcome();
  }

 private:
  const fs::path output_;
  std::optional<ChildProcess> child_;
  int commands_ = -1;
  size_t sent_ = 0;
};

class RegistryCutTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RegistryCutTest, CutsOneProcessOffWhileOthersKeepTheAgent) {
  DevRegistry agent({}, kAgentPort);
  RegistryCut cut(kAgentPort);
  EXPECT_EQ(cut.Address(), "127.0.0.1:8500");
  EXPECT_EQ(AskLeader(), "HTTP/1.1 200 OK");

  Probe probe(dir_.path());
  EXPECT_EQ(probe.Run("open"), "200");
  EXPECT_EQ(probe.Run("new"), "200");
  const uint64_t relayed = cut.RelayedCount();
  EXPECT_EQ(relayed, 3u);  // this test's, the probe's kept one and its fresh one

  // Swallowed: the kept connection, open before the cut, and a new one get
  // no answer, while this process still gets its own.
  cut.Cut(probe.pid(), RegistryCut::Mode::Swallow);
  EXPECT_EQ(cut.SwallowedCount(), 1u);  // the kept connection
  probe.Send("keep");
  EXPECT_EQ(AskLeader(), "HTTP/1.1 200 OK");
  EXPECT_EQ(probe.Outcome(), "timeout");
  probe.Send("new");
  EXPECT_EQ(AskLeader(), "HTTP/1.1 200 OK");
  EXPECT_EQ(probe.Outcome(), "timeout");
  EXPECT_EQ(cut.SwallowedCount(), 2u);
  EXPECT_EQ(cut.RelayedCount(), relayed + 2);

  // Reset: the connections it still has are reset, and new ones are too.
  cut.Cut(probe.pid(), RegistryCut::Mode::Reset);
  EXPECT_EQ(probe.Run("new"), "reset");
  EXPECT_GE(cut.ResetCount(), 1u);
  EXPECT_EQ(AskLeader(), "HTTP/1.1 200 OK");

  // Healed: answered again, on new connections.
  cut.Heal(probe.pid());
  EXPECT_EQ(probe.Run("open"), "200");
  EXPECT_EQ(probe.Run("new"), "200");

  // A reset reaches a kept connection that is idle: its next request fails.
  const uint64_t resets = cut.ResetCount();
  cut.Cut(probe.pid(), RegistryCut::Mode::Reset);
  EXPECT_EQ(cut.ResetCount(), resets + 1);
  EXPECT_EQ(probe.Run("keep"), "reset");
  cut.Heal(probe.pid());
  EXPECT_EQ(probe.Run("new"), "200");
  EXPECT_EQ(AskLeader(), "HTTP/1.1 200 OK");
}

TEST_F(RegistryCutTest, HealClosesTheSwallowedConnections) {
  DevRegistry agent({}, kAgentPort);
  RegistryCut cut(kAgentPort);
  Probe probe(dir_.path());
  EXPECT_EQ(probe.Run("open"), "200");
  EXPECT_TRUE(Eventually([&] { return cut.OpenCount() == 1; }, 2s));

  cut.Cut(probe.pid(), RegistryCut::Mode::Swallow);
  EXPECT_EQ(cut.SwallowedCount(), 1u);
  EXPECT_EQ(cut.OpenCount(), 1u);  // held open, silent
  cut.Heal(probe.pid());
  EXPECT_EQ(cut.OpenCount(), 0u);
  // The kept connection has ended: its next request finds it closed.
  EXPECT_EQ(probe.Run("keep"), "closed");
}

TEST_F(RegistryCutTest, StopsWithConnectionsOpen) {
  DevRegistry agent({}, kAgentPort);
  Probe probe(dir_.path());
  {
    RegistryCut cut(kAgentPort);
    EXPECT_EQ(probe.Run("open"), "200");
    cut.Cut(probe.pid(), RegistryCut::Mode::Swallow);
    probe.Send("new");
    EXPECT_TRUE(Eventually([&] { return cut.OpenCount() == 2; }, 2s));
  }
  // The request the probe was waiting on ended with the relay rather than
  // running into its timeout (closed, or reset when the relay ended before
  // the request had come in).
  const std::string outcome = probe.Outcome();
  EXPECT_TRUE(outcome == "closed" || outcome == "reset") << outcome;
  // The port is free again for the next relay.
  RegistryCut again(kAgentPort);
  EXPECT_EQ(AskLeader(), "HTTP/1.1 200 OK");
}

// Which process listens on a port, as a restarted service that drew its old
// port again is recognised by.
TEST(ProcSockets, TellWhichProcessListensOnAPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  EXPECT_FALSE(ListensOn(::getpid(), port)) << "bound, not listening yet";
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_TRUE(ListensOn(::getpid(), port));
  EXPECT_FALSE(ListensOn(::getppid(), port));
  EXPECT_FALSE(ListensOn(::getpid(), static_cast<uint16_t>(port + 1)));
  ::close(listener);
  EXPECT_FALSE(ListensOn(::getpid(), port));
}

}  // namespace
}  // namespace hp::testing
