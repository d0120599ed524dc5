/*
 * Opens a non-blocking IPv4 stream socket bound to the loopback address and hands the caller its
 * descriptor, to be closed by the caller, with the port it got. A failure at any step throws, so a
 * returned descriptor is already listening.
 */
#include "frontend/hostio/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace ev40 {

LoopbackListener listen_loopback(std::uint16_t port, int backlog, const std::string& prefix) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l.fd < 0) throw InputError(prefix + "cannot create a socket: " + std::strerror(errno));
  const int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(l.fd);
    throw InputError(prefix + "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                     (err == EADDRINUSE ? std::string("the port is in use by another program") : std::strerror(err)));
  }
  // getsockname() has rewritten the address, so a requested port 0 becomes the one the system
  // picked.
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace ev40
