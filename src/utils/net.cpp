/*
 * Opens listening TCP sockets, probes whether a port can be listened on, and finds an IPv4 address
 * of this host. The port check really opens a listener through ListenTcp and closes it at once, so
 * its answer reflects the same socket options and IPv4 fallback as real use.
 */
#include "utils/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace hp::utils {
namespace {

// Listens on the wildcard address of `family`; the IPv6 one also takes IPv4.
// Returns the descriptor or the negated errno.
int listenOn(int family, int port) {
  // Close-on-exec keeps the descriptor from leaking into programs this process starts.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Large enough and suitably aligned for either address family.
  sockaddr_storage addr{};
  socklen_t len;
  // IPV6_V6ONLY is cleared explicitly, since its default is a system setting, and before bind,
  // after which it can no longer change.
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

bool isLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace

Result<int> ListenTcp(int port) {
  if (port < 0 || port > 65535) return Error("invalid port " + std::to_string(port));
  int fd = listenOn(AF_INET6, port);
  // Only a missing address family leads to IPv4; other errors, such as a taken port, are reported
  // as they are.
  if (fd == -EAFNOSUPPORT) fd = listenOn(AF_INET, port);  // host without IPv6
  if (fd < 0) return Error(std::strerror(-fd));
  return fd;
}

bool CheckPortInUse(int port) {
  if (port < 0 || port > 65535) return false;  // ":port" does not resolve
  Result<int> fd = ListenTcp(port);
  if (!fd.ok()) return true;
  ::close(fd.value());
  return false;
}

std::string getLocalIp() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::printf("getifaddrs: %s\n", std::strerror(errno));
    std::fflush(stdout);  // the logger writes to the same descriptor unbuffered
    return "";
  }
  std::string ip;
  for (ifaddrs* it = list; it && ip.empty(); it = it->ifa_next) {
    // Interfaces without an address are listed with a null pointer.
    if (!it->ifa_addr) continue;
    in_addr v4{};
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // A mapped address, ::ffff:a.b.c.d, carries the IPv4 bytes last, already in network order.
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (isLoopback(v4)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    ip = text;
  }
  ::freeifaddrs(list);
  return ip;
}

}  // namespace hp::utils
