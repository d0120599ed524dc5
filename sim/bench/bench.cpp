// Emulation speed: instructions per second on a compute loop and on a register-polling loop, and
// virtual-to-wall time on a boot of the firmware image. Prints its figures; asserts nothing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/cpu.h"
#include "core/elf.h"
#include "board/s3cev40.h"
#include "frontend/pacer.h"

namespace {

using ev40::Machine;
using ev40::Picos;

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

// Stops the watchdog (WTCON = 0) at 0x00..0x08; the literal pool sits at 0x1000.
std::vector<std::uint32_t> prologue() {
  std::vector<std::uint32_t> w(0x1000 / 4 + 2, 0xe1a00000);  // mov r0, r0
  w[0] = 0xe59f3ff8;                                          // ldr r3, [pc, #0xff8] -> 0x1000
  w[1] = 0xe3a04000;                                          // mov r4, #0
  w[2] = 0xe5834000;                                          // str r4, [r3]
  w[0x1000 / 4] = 0x01d30000;                                 // WTCON
  w[0x1000 / 4 + 1] = 0x01d00018;                             // UFSTAT0
  return w;
}

struct Figure {
  double wall_s;
  std::uint64_t insns;
  Picos virt;
};

Figure measure(Machine& m, Picos virtual_time) {
  const std::uint64_t i0 = m.cpu().instructions();
  const Picos v0 = m.now();
  const auto t0 = std::chrono::steady_clock::now();
  m.run_for(virtual_time);
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), m.cpu().instructions() - i0, m.now() - v0};
}

// Runs a ROM program at 64 MHz for `virtual_time` and prints its instruction rate.
void report_rate(const char* what, const std::vector<std::uint32_t>& words, Picos virtual_time) {
  Machine m;
  m.program_rom(bytes_of(words));
  m.reset(ev40::ResetCause::kPower);
  m.write32(0x01d80000, 0x38021);  // PLLCON: 64 MHz
  const Figure f = measure(m, virtual_time);
  std::printf("%-19s %8.1f M instructions/s (%llu instructions in %.2f s)\n", what,
              static_cast<double>(f.insns) / f.wall_s / 1e6, static_cast<unsigned long long>(f.insns), f.wall_s);
}

void compute_loop() {
  // A loop of 16 data-processing instructions and a branch.
  auto w = prologue();
  std::size_t pc = 3;
  w[pc++] = 0xe3a00000;  // mov r0, #0
  w[pc++] = 0xe3a01001;  // mov r1, #1
  const std::size_t loop = pc;
  for (int i = 0; i < 4; ++i) {
    w[pc++] = 0xe0800001;  // add r0, r0, r1
    w[pc++] = 0xe0202181;  // eor r2, r0, r1, lsl #3
    w[pc++] = 0xe0811002;  // add r1, r1, r2
    w[pc++] = 0xe1a01261;  // mov r1, r1, ror #4
  }
  const std::int32_t back = static_cast<std::int32_t>(loop) - static_cast<std::int32_t>(pc) - 2;
  w[pc++] = 0xea000000 | (static_cast<std::uint32_t>(back) & 0xffffff);  // b loop
  report_rate("compute loop:", w, 20 * ev40::kPicosPerS);
}

void polling_loop() {
  auto w = prologue();
  std::size_t pc = 3;
  w[pc] = 0xe59f3000 | static_cast<std::uint32_t>(0x1004 - (4 * pc + 8));  // ldr r3, [pc, #..] -> 0x1004
  ++pc;
  const std::size_t loop = pc;
  w[pc++] = 0xe5930000;  // ldr r0, [r3]
  w[pc++] = 0xe3100c02;  // tst r0, #0x200 (transmit FIFO full)
  const std::int32_t back = static_cast<std::int32_t>(loop) - static_cast<std::int32_t>(pc) - 2;
  w[pc++] = 0x0a000000 | (static_cast<std::uint32_t>(back) & 0xffffff);  // beq loop
  report_rate("register polling:", w, 2 * ev40::kPicosPerS);
}

void boot_run(const char* rom_path) {
  Machine m;
  m.program_rom(ev40::read_file(rom_path));
  m.reset(ev40::ResetCause::kPower);
  const Figure f = measure(m, 10 * ev40::kPicosPerS);
  const double virt = static_cast<double>(f.virt) / static_cast<double>(ev40::kPicosPerS);
  std::printf("firmware boot run:  %8.1f x real time (%.1f s virtual in %.2f s wall, %.1f M instructions/s)\n",
              virt / f.wall_s, virt, f.wall_s, static_cast<double>(f.insns) / f.wall_s / 1e6);
}

// A realtime run as `ev40sim --realtime` paces it: virtual time against wall time over 10 s.
void paced_run(const char* rom_path) {
  Machine m;
  m.program_rom(ev40::read_file(rom_path));
  m.reset(ev40::ResetCause::kPower);
  ev40::Pacer pacer(m.now());
  m.set_slice_hook(ev40::kPicosPerMs, [&] { pacer.pace(m.now()); });
  const auto t0 = std::chrono::steady_clock::now();
  m.run_for(10 * ev40::kPicosPerS);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double virt = static_cast<double>(m.now()) / static_cast<double>(ev40::kPicosPerS);
  std::printf("paced run:          %.3f s virtual in %.3f s wall (%+.2f %%)\n", virt, wall,
              (virt - wall) / wall * 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    compute_loop();
    polling_loop();
    if (argc > 1) {
      boot_run(argv[1]);
      paced_run(argv[1]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ev40bench: %s\n", e.what());
    return 2;
  }
  return 0;
}
