/*
 * Turns host:port text into a connected TCP descriptor, trying the resolved addresses in order
 * until one accepts.
 */
#include "hp-load/socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/printf.hpp"

namespace hp::load {

Result<Endpoint> ParseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  // "localhost:8500" splits at index 9, while ":8500" stops at colon 0 and "localhost:" at colon +
  // 1 equal to the size.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return Error(utils::Sprintf("address %s is not host:port", text));
  return Endpoint{text.substr(0, colon), text.substr(colon + 1)};
}

Result<int> ConnectTcp(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found); rc != 0)
    return Error(utils::Sprintf("resolve %s: %s", endpoint.host, ::gai_strerror(rc)));
  std::string failure = "no address";
  int fd = -1;
  // A failed attempt puts fd back to -1, which keeps the loop going; the first connected socket
  // ends it.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0 || ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Read errno before close, which may overwrite it. Only the last address's failure is
      // reported.
      failure = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Error(utils::Sprintf("connect %s:%s: %s", endpoint.host, endpoint.port, failure));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace hp::load
