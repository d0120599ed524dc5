// The GDB remote protocol: the bytes a debugger sends, framed by the packet reader and handled by
// the server's command handler against a halted board, as on a connection (without its socket).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "board/s3cev40.h"
#include "frontend/hostio/gdb_server.h"

namespace {

// A packet framed as the debugger frames it.
std::string framed(const std::string& body) {
  unsigned sum = 0;
  for (const unsigned char c : body) sum += c;
  static constexpr char kHex[] = "0123456789abcdef";
  return "$" + body + "#" + kHex[sum >> 4 & 0xf] + kHex[sum & 0xf];
}

// The ROM and SDRAM bytes of [address, address + length) (host memory: reading it changes
// nothing), each with its address.
std::vector<std::pair<std::uint32_t, std::uint8_t>> plain_bytes(ev40::Machine& m, std::uint32_t address,
                                                                 std::uint32_t length) {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(length, 0x10000); ++i) {
    const std::uint32_t a = address + i;
    if (a < ev40::Machine::kRomSize) out.emplace_back(a, m.rom()[a]);
    else if (a - ev40::Machine::kSdramBase < ev40::Machine::kSdramSize)
      out.emplace_back(a, m.sdram()[a - ev40::Machine::kSdramBase]);
  }
  return out;
}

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
  // The packet reader alone, fed in two parts split where the first byte says.
  std::vector<ev40::GdbPacketReader::Event> events;
  ev40::GdbPacketReader reader;
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  reader.feed(bytes.substr(0, cut), events);
  reader.feed(bytes.substr(cut), events);
  for (const auto& e : events)
    if (e.payload.size() > ev40::GdbPacketReader::kMaxPacket) __builtin_trap();
  // A memory write refused (E14: not all of the range is there) changes nothing: each M or X
  // packet first alone, with the ROM and SDRAM bytes of its range compared before and after.
  for (const auto& e : events) {
    if (e.kind != ev40::GdbPacketReader::Event::kPacket || e.payload.empty() ||
        (e.payload[0] != 'M' && e.payload[0] != 'X'))
      continue;
    char* end = nullptr;
    const unsigned long address = std::strtoul(e.payload.c_str() + 1, &end, 16);
    if (*end != ',' || address > 0xffffffffUL) continue;
    const unsigned long length = std::strtoul(end + 1, &end, 16);
    if (*end != ':' || length > 0xffffffffUL) continue;
    const auto before = plain_bytes(t.board, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length));
    std::string reply;
    try {
      reply = t.server.handle_bytes(framed(e.payload));
    } catch (const ev40::DebuggerKill&) {
    }
    if (reply.starts_with("$E14") &&
        before != plain_bytes(t.board, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length)))
      __builtin_trap();  // refused, yet some of the bytes were written
  }
  try {
    (void)t.server.handle_bytes(bytes);
  } catch (const ev40::DebuggerKill&) {
  }
  return 0;
}
