// The serial input path: bytes from a peer (a pty or TCP client) read off a descriptor as the
// back-ends read them, handed to the board's console, and taken by a guest that echoes every
// byte it receives. The first four bytes set the UART up (ULCON, UCON, UFCON, UBRDIV: any line
// settings, loopback included); then each chunk is a control byte (bits 0-5: 1 to 64 bytes follow;
// bits 6-7: run the board for none, 1, 4 or 16 frame times after them) and its bytes. The baud
// rate divider is kept below 64, so that a frame takes at most about a millisecond.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "board/s3cev40.h"
#include "frontend/hostio/serial_backend.h"
#include "soc/uart.h"

namespace {

constexpr std::uint32_t kUart = ev40::Uart::kUart0Base;
constexpr std::uint32_t kProgram = ev40::Machine::kSdramBase + 0x100000;

// mov r0, #0x01d00000; loop: ldr r1, [r0, #0x10] (UTRSTAT); tst r1, #1; beq loop;
// ldrb r2, [r0, #0x24] (URXH); strb r2, [r0, #0x20] (UTXH); b loop
constexpr std::array<std::uint32_t, 7> kEcho = {0xe3a0061d, 0xe5901010, 0xe3110001, 0x0afffffc,
                                                0xe5d02024, 0xe5c02020, 0xeafffff9};

struct Pipe {
  int fd[2];
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pipe pipe;
  if (size < 4) return 0;
  // A board made once and reset for every input (its button: a power reset clears 8 MB of
  // SDRAM, slow under the coverage instrumentation, and the program is loaded again anyway);
  // made anew now and then, since what the console sent accumulates in it.
  static std::optional<ev40::Machine> board;
  static unsigned uses = 0;
  if (!board || ++uses % 256 == 0) board.emplace();
  ev40::Machine& m = *board;
  m.reset(ev40::ResetCause::kButton);
  const std::size_t sent_before = m.serial_output().size();
  std::vector<std::uint8_t> image;
  for (const std::uint32_t w : kEcho)
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  m.debugger_start(image, kProgram, kProgram);
  m.write32(0x01d30000, 0);  // WTCON: the watchdog stopped
  m.write32(kUart + 0x00, data[0]);
  m.write32(kUart + 0x08, data[2] & 0xf1);
  m.write32(kUart + 0x28, data[3] & 0x3f);
  m.write32(kUart + 0x04, data[1]);
  std::size_t fed = 0;
  for (std::size_t i = 4; i < size;) {
    const std::uint8_t control = data[i++];
    const std::size_t n = std::min<std::size_t>((control & 0x3f) + 1, size - i);
    if (::write(pipe.fd[1], data + i, n) != static_cast<ssize_t>(n)) __builtin_trap();
    i += n;
    std::string in;
    if (!ev40::read_available(pipe.fd[0], in) || in.size() != n) __builtin_trap();
    m.serial_input(in);
    fed += n;
    static constexpr unsigned kFrames[] = {0, 1, 4, 16};
    if (const unsigned frames = kFrames[control >> 6])
      if (m.run_for(frames * m.uart0().frame_time()) == ev40::Engine::Stop::kFault) __builtin_trap();
  }
  m.run_for(16 * m.uart0().frame_time());
  // The guest echoes what it takes; nothing comes out that did not go in (loopback aside).
  if (!(m.read32(kUart + 0x04) & 0x20) && m.serial_output().size() - sent_before > fed) __builtin_trap();
  return 0;
}
