// A listening TCP socket on the loopback address, as the board page, the GDB remote and the
// serial console open theirs: non-blocking, close-on-exec, SO_REUSEADDR (a port left in TIME_WAIT
// by the last run can be taken again) but never SO_REUSEPORT (a port another program listens on
// is refused, never shared).
#pragma once

#include <cstdint>
#include <string>

namespace ev40 {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;  // the port bound (a free one for 0)
};

// Listens on 127.0.0.1:port with the given backlog. Throws InputError, its message starting with
// `prefix` (an option's name and ": ", or nothing), when the socket cannot be made or bound; a
// port in use says so.
LoopbackListener listen_loopback(std::uint16_t port, int backlog, const std::string& prefix);

}  // namespace ev40
