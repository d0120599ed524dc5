// A stand-in interrupt handler for the tests of drivers that install one: a few ARM instructions
// placed in free SDRAM that count their calls in a word and acknowledge one source in I_ISPC, as
// every handler of the firmware must. The counter lies well away from the code: a guest store
// into a page of translated code makes the CPU emulator retranslate it (and leak).
#pragma once

#include <array>
#include <cstdint>

#include "target/target_fixture.h"

namespace kivo {

class CountingIsr {
 public:
  // A handler at `at` (word aligned, in SDRAM) acknowledging `source_bit`, placed there by
  // place() once the board has booted (a power-on reset clears SDRAM).
  CountingIsr(ev40::Target& t, std::uint32_t source_bit, std::uint32_t at = kScratch + 0x8000)
      : t_(t), at_(at), bit_(source_bit) {}

  void place() {
    const std::array<std::uint32_t, 13> code = {
        0xe92d0003,  // stmfd sp!, {r0, r1}
        0xe59f001c,  // ldr   r0, =counter
        0xe5901000,  // ldr   r1, [r0]
        0xe2811001,  // add   r1, r1, #1
        0xe5801000,  // str   r1, [r0]
        0xe59f0010,  // ldr   r0, =I_ISPC
        0xe59f1010,  // ldr   r1, =source_bit
        0xe5801000,  // str   r1, [r0]
        0xe8bd0003,  // ldmfd sp!, {r0, r1}
        0xe25ef004,  // subs  pc, lr, #4
        counter(),   // literals
        ev40::test::reg(t_.machine(), "I_ISPC"),
        bit_,
    };
    t_.machine().write_memory(at_, code.data(), code.size() * 4);
    t_.write(counter(), 0, 4);
  }

  std::uint32_t address() const { return at_; }
  std::uint32_t calls() { return t_.read(counter(), 4); }

 private:
  std::uint32_t counter() const { return at_ + 0x10000; }

  ev40::Target& t_;
  std::uint32_t at_, bit_;
};

}  // namespace kivo
