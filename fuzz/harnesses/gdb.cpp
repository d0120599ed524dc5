// The GDB remote protocol: the bytes a debugger sends, framed by the packet reader and handled by
// the server's command handler against a halted board, as on a connection (without its socket).
#include <cstdint>
#include <string_view>

#include "board/s3cev40.h"
#include "frontend/gdb_server.h"

namespace {

struct Target {
  ev40::Machine board;
  ev40::GdbServer server{board, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One board and server for all inputs, the board reset for each (its button: a power reset
  // clears 8 MB of SDRAM, which costs more than the rest of an input under the coverage
  // instrumentation). The connection's own state, breakpoints included, goes when it is
  // dropped; the reset cancels the monitor's scheduled taps and resets every model. Memory
  // written by one input may be read by a later one, which only changes what a reply holds.
  static Target t;
  t.board.reset(ev40::ResetCause::kButton);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)t.server.handle_bytes(bytes);
  } catch (const ev40::DebuggerKill&) {
  }
  // The packet reader alone, fed in two parts split where the first byte says.
  std::vector<ev40::GdbPacketReader::Event> events;
  ev40::GdbPacketReader reader;
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  reader.feed(bytes.substr(0, cut), events);
  reader.feed(bytes.substr(cut), events);
  for (const auto& e : events)
    if (e.payload.size() > ev40::GdbPacketReader::kMaxPacket) __builtin_trap();
  return 0;
}
