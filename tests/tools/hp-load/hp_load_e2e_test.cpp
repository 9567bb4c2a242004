// hp-load and frame-echo as a benchmark runs them: real processes on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "support/process.hpp"
#include "tools/hp-load/worked_example.hpp"

namespace hp::testing {
namespace {

using namespace std::chrono_literals;

// The ports are fixed, and each FrameEchoTest starts its own server on 7300, so these tests cannot
// run side by side on one machine.
constexpr uint16_t kEchoPort = 7300;
// Nothing may listen here: CountsConnectionsItCannotOpen needs its connections to be refused.
constexpr uint16_t kUnusedPort = 7301;
constexpr uint16_t kErrorPort = 7302;
const std::string kEchoAddr = "127.0.0.1:" + std::to_string(kEchoPort);

// hp-load with `args`: its exit status, its standard output in `out`.
std::optional<int> runHpLoad(const std::vector<std::string>& args, std::string& out) {
  TempDir dir;
  ChildProcess load(BuildPath("hp-load"), args, {.stdout_path = dir / "out.txt"});
  // The limit has to stay above the longest --duration used below, which is 20 seconds. An empty
  // status equals neither 0 nor 1, so a run that yields no exit status fails the caller's
  // comparison.
  const auto status = load.Wait(30s);
  out = dir.Read("out.txt");
  return status;
}

// Text that is not JSON gives a discarded value instead of an exception, so callers check
// is_object() before they read any key.
nlohmann::json parseSummary(const std::string& out) { return nlohmann::json::parse(out, nullptr, false); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connectTo(uint16_t port) {
  const sockaddr_in addr = loopback(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without this option the kernel may hold back small writes and join them, which would undo the
  // deliberate cuts of the split request test.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A reply that never comes ends recv after five seconds, so the test fails on a short read
  // instead of hanging.
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One recv may return only part of what was asked, hence the loop. When the peer closes, an error
// occurs or the timeout passes, the result is shorter than n, so callers must compare its size.
std::vector<uint8_t> readExactly(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd, out.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  out.resize(have);
  return out;
}

// The server process is a member, so it is started anew for each test before SetUp runs. SetUp
// then waits until the port accepts connections.
class FrameEchoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WaitForPort("127.0.0.1", kEchoPort, 10s)); }

  ChildProcess echo_{BuildPath("frame-echo"), {"--port", std::to_string(kEchoPort), "--threads", "2"}};
};

TEST_F(FrameEchoTest, AnswersPipelinedSplitRequestsWithTheSayHelloReply) {
  const int fd = connectTo(kEchoPort);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> stream;
  // 300 does not fit in one byte, so it shows that more than the lowest byte of the sequence
  // number is carried back.
  for (uint64_t seq : {7, 8, 300}) {
    const auto frame = WithSeq(SayHelloRequest(), seq);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Cut inside the first prefix, inside a body, and across the frame boundaries.
  size_t at = 0;
  // Each request is 77 bytes, so the stream has 231. The cuts at 5 and 60 fall in the first frame,
  // 100 is 23 bytes into the second, and the last piece runs over the boundary at 154.
  for (size_t cut : {size_t{5}, size_t{60}, size_t{100}, stream.size()}) {
    ASSERT_EQ(::send(fd, stream.data() + at, cut - at, 0), static_cast<ssize_t>(cut - at));
    at = cut;
    // The pause gives the server time to read each piece by itself; sent back to back, the pieces
    // could arrive as one.
    std::this_thread::sleep_for(20ms);
  }
  const size_t size = SayHelloReply().size();
  // A prefix of 16 bytes plus the 120 (0x78) that its length field announces.
  ASSERT_EQ(size, 136u);
  const auto replies = readExactly(fd, 3 * size);
  ::close(fd);
  ASSERT_EQ(replies.size(), 3 * size);
  // The worked reply already carries sequence number 7, so only the other two need WithSeq.
  // Replies are expected in the order of the requests.
  EXPECT_EQ(std::vector<uint8_t>(replies.begin(), replies.begin() + size), SayHelloReply());
  EXPECT_EQ(std::vector<uint8_t>(replies.begin() + size, replies.begin() + 2 * size), WithSeq(SayHelloReply(), 8));
  EXPECT_EQ(std::vector<uint8_t>(replies.begin() + 2 * size, replies.end()), WithSeq(SayHelloReply(), 300));
}

TEST_F(FrameEchoTest, HpLoadKeepsCallsInFlightWithoutErrors) {
  std::string out;
  EXPECT_EQ(runHpLoad({"--addr", kEchoAddr, "--connections", "4", "--inflight", "8", "--duration", "1", "--warmup",
                       "0.2", "--users", "10000", "--json"},
                      out),
            0);
  const auto summary = parseSummary(out);
  ASSERT_TRUE(summary.is_object()) << out;
  EXPECT_GT(summary["calls"].get<uint64_t>(), 0u) << out;
  EXPECT_EQ(summary["errors"].get<uint64_t>(), 0u) << out;
  EXPECT_EQ(summary["failed_connections"].get<uint64_t>(), 0u) << out;
  EXPECT_GT(summary["p50_us"].get<double>(), 0) << out;
  EXPECT_LE(summary["p50_us"].get<double>(), summary["p99_us"].get<double>()) << out;
}

TEST_F(FrameEchoTest, HpLoadEachOnceMakesExactlyOneCallPerUserAndStops) {
  // More users than slots and an uneven split over threads and connections.
  std::string out;
  // 1001 leaves a remainder of 1 over two threads and of 2 over three connections, so shares that
  // were merely rounded down would show as too few calls. The duration is only an upper bound
  // here.
  EXPECT_EQ(runHpLoad({"--addr", kEchoAddr, "--connections", "3", "--inflight", "4", "--threads", "2", "--duration",
                       "20", "--users", "1001", "--each-once", "--json"},
                      out),
            0);
  const auto summary = parseSummary(out);
  ASSERT_TRUE(summary.is_object()) << out;
  EXPECT_EQ(summary["calls"].get<uint64_t>(), 1001u) << out;
  EXPECT_LT(summary["seconds"].get<double>(), 20) << out;  // stopped once all were answered
}

TEST_F(FrameEchoTest, HpLoadCheckPrintsTheDecodedReply) {
  std::string out;
  EXPECT_EQ(runHpLoad({"--addr", kEchoAddr, "--check"}, out), 0);
  EXPECT_NE(out.find("status normal"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Data":"Hello from highly_profitable:abc")"), std::string::npos) << out;
}

TEST(HpLoad, CountsConnectionsItCannotOpen) {
  std::string out;
  // With no connection at all the exit status is 1, yet the summary is still printed. Error
  // replies, in contrast, leave the status at 0, as CountsErrorReplies expects.
  EXPECT_EQ(runHpLoad({"--addr", "127.0.0.1:" + std::to_string(kUnusedPort), "--connections", "3", "--duration",
                       "0.1", "--json"},
                      out),
            1);
  const auto summary = parseSummary(out);
  ASSERT_TRUE(summary.is_object()) << out;
  EXPECT_EQ(summary["calls"].get<uint64_t>(), 0u);
  EXPECT_EQ(summary["failed_connections"].get<uint64_t>(), 3u);
}

// Answers every SayHello request of one connection with an error reply.
void serveErrorReplies(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  // Requests are cut by the size of the worked example and not by their own length field, so this
  // works only while hp-load sends frames of that same size.
  const size_t requestSize = SayHelloRequest().size();
  for (;;) {
    const auto request = readExactly(fd, requestSize);
    // A short read means that hp-load has closed its end. This ends the loop and lets the test
    // join the thread.
    if (request.size() < requestSize) break;
    uint64_t seq = 0;
    // Bytes 4 to 11 hold the sequence number with the highest byte first: a tail of 01 2C gives 1
    // * 256 + 44 = 300. The reply must repeat it to be matched with its request.
    for (size_t i = 4; i < 12; ++i) seq = (seq << 8) | request[i];
    auto reply = WithSeq(SayHelloReply(), seq);
    reply[2] |= 0x01;  // status error
    // hp-load may hang up while replies are still being sent. MSG_NOSIGNAL turns that into a
    // failed send; otherwise SIGPIPE would kill the whole test process.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
  }
  ::close(fd);
}

TEST(HpLoad, CountsErrorReplies) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(kErrorPort);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread and hp-load do, so a connection is queued even if accept
  // has not been reached yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread server(serveErrorReplies, listener);

  std::string out;
  EXPECT_EQ(runHpLoad({"--addr", "127.0.0.1:" + std::to_string(kErrorPort), "--duration", "0.3", "--warmup", "0",
                       "--json"},
                      out),
            0);
  // hp-load has exited by now and its socket is closed, which ends the serving loop. The listener
  // is closed only after the join because the thread uses it in accept.
  server.join();
  ::close(listener);
  const auto summary = parseSummary(out);
  ASSERT_TRUE(summary.is_object()) << out;
  EXPECT_GT(summary["calls"].get<uint64_t>(), 0u) << out;
  // Every reply carried the error status, so there must be at least as many errors as calls.
  EXPECT_GE(summary["errors"].get<uint64_t>(), summary["calls"].get<uint64_t>()) << out;
  EXPECT_EQ(summary["failed_connections"].get<uint64_t>(), 0u) << out;
}

}  // namespace
}  // namespace hp::testing
