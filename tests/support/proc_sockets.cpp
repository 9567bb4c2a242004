/*
 * Links processes to TCP sockets by joining two views of /proc on the inode. SocketInodes parses
 * the kernel's socket tables into ends and inodes, SocketsOf collects the inodes behind a
 * process's descriptors, and ListensOn looks for a listening entry that appears in both. The views
 * are read one after the other, so a socket opened or closed in between may be in just one.
 */
#include "support/proc_sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace hp::testing {
namespace {

// "0100007F:1F90" from /proc/net/tcp, or its 128-bit form from tcp6, which
// counts only when it holds an IPv4 address (::ffff:a.b.c.d): a client may
// reach the relay's IPv4 socket from an IPv6 one.
bool parseEnd(const std::string& text, uint32_t& address, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string hexAddress = text.substr(0, colon);
  // The port is in hexadecimal, so "1F90" gives 8080.
  port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  // Word i is the eight hex digits from position 8 * i, so word(3) reads digits 24 to 31.
  auto word = [&](size_t i) { return static_cast<uint32_t>(std::strtoul(hexAddress.substr(8 * i, 8).c_str(), nullptr, 16)); };
  if (hexAddress.size() == 8) {
    address = word(0);
    return true;
  }
  // The third word is printed in host order like the address, hence htonl: on a little-endian host
  // ::ffff: shows up there as "FFFF0000".
  if (hexAddress.size() == 32 && word(0) == 0 && word(1) == 0 && word(2) == htonl(0xffff)) {
    address = word(3);
    return true;
  }
  return false;
}

}  // namespace

std::map<SocketEnds, ino_t> SocketInodes() {
  std::map<SocketEnds, ino_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, skip;
      SocketEnds ends;
      ino_t inode = 0;
      fields >> slot >> local >> remote;
      // Skips st, the queues, the timer, retrnsmt, uid and timeout. The queue pair and the timer
      // pair are each joined by a colon and so read as one field.
      for (int i = 0; i < 6; ++i) fields >> skip;
      fields >> inode;
      if (!fields || inode == 0) continue;
      if (!parseEnd(local, ends.localAddress, ends.localPort)) continue;
      if (!parseEnd(remote, ends.remoteAddress, ends.remotePort)) continue;
      inodes.emplace(ends, inode);
    }
  }
  return inodes;
}

std::set<ino_t> SocketsOf(pid_t pid) {
  std::set<ino_t> sockets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return sockets;
  while (const dirent* entry = ::readdir(fds)) {
    std::array<char, 64> target{};
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target.data(), target.size() - 1);
    // "." and ".." are not links, so readlinkat fails on them and they are passed over here.
    if (n <= 0) continue;
    const std::string_view link(target.data(), static_cast<size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    // Parsing stops at the bracket, so "socket:[12345]" gives 12345.
    sockets.insert(std::strtoull(link.data() + kPrefix.size(), nullptr, 10));
  }
  ::closedir(fds);
  return sockets;
}


bool ListensOn(pid_t pid, uint16_t port) {
  const std::set<ino_t> sockets = SocketsOf(pid);
  for (const auto& [ends, inode] : SocketInodes()) {
    // A listening socket has no remote end, so its remote port is 0. The inode check rules out
    // another process's listener.
    if (ends.localPort == port && ends.remotePort == 0 && sockets.count(inode)) return true;
  }
  return false;
}

}  // namespace hp::testing
