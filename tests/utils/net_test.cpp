/*
 * Tests the port check, the listening socket and the local address lookup against real kernel
 * sockets and interfaces. Listeners bind to port 0, so the system picks a free port and no fixed
 * one is needed. The address test changes interfaces and skips itself unless the environment marks
 * a private network namespace.
 */
#include "utils/net.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fixtures/capture_stdout.hpp"

namespace hp::utils {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool inPrivateNamespace() {
  const char* flag = std::getenv("HP_IN_NETNS");
  return flag && std::string(flag) == "1";
}

TEST(CheckPortInUse, TakenByAListenerOnAnyLocalAddress) {
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
    asio::io_context io;
    // The constructor opens, binds and listens at once, so the port is taken from here on. It
    // throws where the address cannot be bound, so the IPv6 rounds need a host with IPv6.
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address(address), 0));
    int port = listener.local_endpoint().port();
    EXPECT_TRUE(CheckPortInUse(port)) << address;
    listener.close();
    EXPECT_FALSE(CheckPortInUse(port)) << address << " after the listener closed";
  }
}

TEST(CheckPortInUse, CheckingLeavesThePortFree) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
  int port = probe.local_endpoint().port();
  probe.close();
  EXPECT_FALSE(CheckPortInUse(port));
  EXPECT_FALSE(CheckPortInUse(port)) << "the first check must not keep the port";
}

TEST(CheckPortInUse, PortsThatCannotBeNamedAreNotInUse) {
  // Port numbers end at 65535. Cut to 16 bits, 65536 would become 0 and 100000 would become 34464,
  // so an unchecked conversion would ask about another port.
  for (int port : {-1, 65536, 100000}) EXPECT_FALSE(CheckPortInUse(port)) << port;
}

TEST(ListenTcp, AcceptsIpv4ConnectionsAndRefusesATakenPort) {
  Result<int> fd = ListenTcp(0);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  asio::io_context io;
  tcp::acceptor listener(io);
  // The descriptor may be IPv4 or IPv6, and assign needs the matching protocol. The storage type
  // has room for either address, and its family field tells which one it is.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&local), &len);
  // From here the acceptor owns the descriptor and closes it when destroyed.
  listener.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.value());
  int port = listener.local_endpoint().port();

  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The kernel completes the connection and queues it before accept is called, so one thread can
  // play both sides.
  tcp::socket served = listener.accept();
  EXPECT_TRUE(served.is_open());

  Result<int> second = ListenTcp(port);
  EXPECT_FALSE(second.ok());
  EXPECT_FALSE(second.error().message().empty());
  EXPECT_FALSE(ListenTcp(70000).ok());
}

// Runs `command` in this test's private network namespace.
void ip(const std::string& command) { ASSERT_EQ(std::system(("ip " + command).c_str()), 0) << command; }

TEST(GetLocalIp, FirstNonLoopbackIpv4Address) {
  if (!inPrivateNamespace()) GTEST_SKIP() << "changes interfaces: runs only inside scripts/netns-run";
  hp::testing::CaptureStdout out;
  EXPECT_EQ(getLocalIp(), "") << "only loopback";

  // A bridge needs no peer and no kernel module beyond the usual ones.
  ip("link add hp0 type bridge");
  ip("addr add fd00::5/64 dev hp0");
  // A loopback address on an interface other than lo shows that the address itself is judged, not
  // the interface that carries it.
  ip("addr add 127.0.0.2/8 dev hp0");
  ip("link set hp0 up");
  EXPECT_EQ(getLocalIp(), "") << "IPv6 and loopback addresses only";

  ip("addr add 10.1.2.3/24 dev hp0");
  ip("addr add 10.9.9.9/24 dev lo");
  EXPECT_EQ(getLocalIp(), "10.9.9.9") << "a non-loopback address on the loopback interface counts, in interface order";
  ip("addr del 10.9.9.9/24 dev lo");
  EXPECT_EQ(getLocalIp(), "10.1.2.3");
  EXPECT_EQ(out.Text(), "") << "nothing printed when the list is read";
}

}  // namespace
}  // namespace hp::utils
