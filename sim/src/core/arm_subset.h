// Decoding of ARM (ARMv4T, ARM state) instructions, shared by the core's decoders (the data
// accesses of core/arm_access.h, the branches of coverage, the idle-loop analysis): the forms the
// idle-loop analysis tells apart, operand fields, and the NZCV flags of the arithmetic. What each
// form may do in a skippable loop is decided by the loop walker (core/loop_walker.h).
#pragma once

#include <cstdint>

#include "core/arm_access.h"

namespace ev40::arm {

// The forms of instruction the subset tells apart, in the order they are recognised.
enum class Form : std::uint8_t {
  kBranch,          // B
  kBranchLink,      // BL
  kDataProcessing,  // data processing and PSR transfers (immediate or shifted register operand)
  kHalfword,        // LDRH/STRH/LDRSB/LDRSH and the rest of that space (multiplies, swaps)
  kWordByte,        // LDR/STR/LDRB/STRB
  kOther,           // the undefined space, coprocessor, LDM/STM, SWI
};

constexpr Form form_of(std::uint32_t insn) {
  if ((insn & 0x0e000000) == 0x0a000000) return (insn >> 24 & 1) ? Form::kBranchLink : Form::kBranch;
  if ((insn & 0x0c000000) == 0x00000000)
    return (insn & 0x02000090) == 0x00000090 ? Form::kHalfword : Form::kDataProcessing;
  if ((insn & 0x0c000000) == 0x04000000)
    return (insn & 0x02000010) == 0x02000010 ? Form::kOther : Form::kWordByte;
  return Form::kOther;
}

// Fields.
constexpr std::uint32_t cond(std::uint32_t insn) { return insn >> 28; }
constexpr unsigned rn(std::uint32_t insn) { return insn >> 16 & 0xf; }
constexpr unsigned rd(std::uint32_t insn) { return insn >> 12 & 0xf; }
constexpr unsigned rm(std::uint32_t insn) { return insn & 0xf; }
constexpr unsigned opcode(std::uint32_t insn) { return insn >> 21 & 0xf; }  // data processing
constexpr bool sets_flags(std::uint32_t insn) { return insn >> 20 & 1; }    // S (data processing)
constexpr bool immediate(std::uint32_t insn) { return insn >> 25 & 1; }     // I
constexpr bool pre_indexed(std::uint32_t insn) { return insn >> 24 & 1; }   // P
constexpr bool up(std::uint32_t insn) { return insn >> 23 & 1; }            // U
constexpr bool byte_or_imm(std::uint32_t insn) { return insn >> 22 & 1; }   // B (word/byte), I (halfword)
constexpr bool write_back(std::uint32_t insn) { return insn >> 21 & 1; }    // W
constexpr bool load(std::uint32_t insn) { return insn >> 20 & 1; }          // L
constexpr bool shift_by_register(std::uint32_t insn) { return insn >> 4 & 1; }
constexpr unsigned shift_type(std::uint32_t insn) { return insn >> 5 & 3; }  // LSL, LSR, ASR, ROR
constexpr unsigned shift_amount(std::uint32_t insn) { return insn >> 7 & 0x1f; }
constexpr unsigned halfword_sh(std::uint32_t insn) { return insn >> 5 & 3; }  // 1 H, 2 SB, 3 SH
constexpr std::uint32_t halfword_immediate(std::uint32_t insn) { return (insn >> 4 & 0xf0) | (insn & 0xf); }
constexpr std::uint32_t word_offset(std::uint32_t insn) { return insn & 0xfff; }

// Offset addressing without write-back, the only form the subset accepts.
constexpr bool plain_offset(std::uint32_t insn) { return pre_indexed(insn) && !write_back(insn); }

// A rotated 8-bit immediate operand and its rotation (0 keeps the carry).
constexpr unsigned immediate_rotation(std::uint32_t insn) { return (insn >> 8 & 0xf) * 2; }
constexpr std::uint32_t rotated_immediate(std::uint32_t insn) {
  const unsigned rot = immediate_rotation(insn);
  const std::uint32_t imm = insn & 0xff;
  return rot ? (imm >> rot | imm << (32 - rot)) : imm;
}

// Where B or BL at `pc` goes.
constexpr std::uint32_t branch_target(std::uint32_t insn, std::uint32_t pc) {
  return pc + 8 + static_cast<std::uint32_t>(static_cast<std::int32_t>(insn << 8) >> 6);
}

// Flag indices in the masks of flags_read().
enum Flag : unsigned { kN = 0, kZ = 1, kC = 2, kV = 3 };

// Whether condition field `cond` passes with the flags of `cpsr` (0xf, "never" on this core, does not).
inline bool cond_passes(std::uint32_t cond, std::uint32_t cpsr) { return condition_passes(cond << 28, cpsr); }

// The flags a condition reads, as a bit mask over Flag.
unsigned flags_read(std::uint32_t cond);

constexpr std::uint32_t nzcv(bool n, bool z, bool c, bool v) {
  return static_cast<std::uint32_t>(n) << 31 | static_cast<std::uint32_t>(z) << 30 |
         static_cast<std::uint32_t>(c) << 29 | static_cast<std::uint32_t>(v) << 28;
}

// The NZCV flags of a - b and of a + b.
constexpr std::uint32_t sub_flags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  return nzcv(r >> 31, r == 0, a >= b, ((a ^ b) & (a ^ r)) >> 31);
}
constexpr std::uint32_t add_flags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  return nzcv(r >> 31, r == 0, r < a, (~(a ^ b) & (a ^ r)) >> 31);
}

}  // namespace ev40::arm
