#pragma once
// Which process holds which TCP socket of this network namespace, read from
// /proc: the tables /proc/net/tcp and tcp6 give each socket's ends and inode,
// and /proc/<pid>/fd lists a process's sockets as "socket:[inode]".
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <set>

namespace hp::testing {

// A socket's two ends as /proc prints them: IPv4 addresses in network byte
// order read as a number of this host (an IPv4 address held in an IPv6
// socket counts as IPv4), ports in host order.
struct SocketEnds {
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
  uint32_t remoteAddress = 0;
  uint16_t remotePort = 0;
  auto operator<=>(const SocketEnds&) const = default;
};

// The inode of every TCP socket of this namespace that has one (not those in
// TIME_WAIT), by its ends.
std::map<SocketEnds, ino_t> SocketInodes();
// The inodes of the sockets among the open files of `pid`; none once it has ended.
std::set<ino_t> SocketsOf(pid_t pid);
// Whether `pid` holds a socket listening on TCP `port`.
bool ListensOn(pid_t pid, uint16_t port);

}  // namespace hp::testing
