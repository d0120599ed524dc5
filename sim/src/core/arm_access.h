// The data access an ARM (ARMv4T, ARM state) instruction makes, computed from the registers
// before it executes: LDR/STR(B), LDRH/STRH/LDRSB/LDRSH, LDM/STM and SWP(B).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace ev40 {

struct DataAccess {
  std::uint32_t address = 0, length = 0;  // the bytes [address, address + length)
  bool read = false, write = false;       // SWP does both
};

// Whether the condition field of `insn` passes with the flags of `cpsr`.
bool condition_passes(std::uint32_t insn, std::uint32_t cpsr);

// True if `insn` is one of the load and store instructions above (its condition aside).
constexpr bool is_data_access(std::uint32_t insn) {
  return (insn & 0x0c000000) == 0x04000000 ||                              // LDR/STR/LDRB/STRB
         (insn & 0x0fb00ff0) == 0x01000090 ||                              // SWP/SWPB
         ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60) != 0) ||      // halfword, signed byte
         (insn & 0x0e000000) == 0x08000000;                                // LDM/STM
}

// The access of `insn` at `pc` with registers `r` (r[15] is ignored) and `cpsr`; nullopt if it
// makes none (not a load or store, or its condition fails).
std::optional<DataAccess> data_access(std::uint32_t insn, std::uint32_t pc, const std::array<std::uint32_t, 16>& r,
                                      std::uint32_t cpsr);

}  // namespace ev40
