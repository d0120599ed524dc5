/*
 * Works out, from the registers before an instruction runs, which bytes it will load or store.
 * data_access drops instructions that make no access, then picks the address rule by encoding
 * class, with shifted_register supplying scaled register offsets. It reads no memory and changes
 * no state.
 */
#include "core/arm_access.h"

#include "core/arm_subset.h"

namespace ev40 {

namespace {

std::uint32_t shifted_register(std::uint32_t rm, std::uint32_t type, std::uint32_t amount, bool carry) {
  switch (type) {
    case 0: return rm << amount;
    // An encoded amount of 0 means a shift by 32 for LSR and ASR, written out because C++ leaves a
    // 32-bit shift by 32 undefined.
    case 1: return amount ? rm >> amount : 0;
    case 2: return amount ? static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> amount)
                          : static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> 31);
    default:
      // ROR with amount 0 is RRX: the carry enters at bit 31, so 3 with carry set gives
      // 0x80000001.
      return amount ? (rm >> amount | rm << (32 - amount)) : (static_cast<std::uint32_t>(carry) << 31 | rm >> 1);
  }
}

}  // namespace

bool condition_passes(std::uint32_t insn, std::uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (insn >> 28) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xa: return n == v;
    case 0xb: return n != v;
    case 0xc: return !z && n == v;
    case 0xd: return z || n != v;
    case 0xe: return true;
    default: return false;
  }
}

std::optional<DataAccess> data_access(std::uint32_t insn, std::uint32_t pc, const std::array<std::uint32_t, 16>& regs,
                                      std::uint32_t cpsr) {
  if (!is_data_access(insn) || !condition_passes(insn, cpsr)) return std::nullopt;
  std::array<std::uint32_t, 16> r = regs;
  // In ARM state the PC reads as the instruction's address plus 8, which matters for PC-relative
  // loads.
  r[15] = pc + 8;
  const bool carry = cpsr >> 29 & 1;
  const std::uint32_t rn = r[arm::rn(insn)];
  const bool p = arm::pre_indexed(insn), u = arm::up(insn), load = arm::load(insn);
  DataAccess a;
  if ((insn & 0x0c000000) == 0x04000000) {  // LDR/STR/LDRB/STRB
    std::uint32_t off = arm::word_offset(insn);
    // Bit 25 has the opposite sense here from data processing: set means a register offset.
    if (arm::immediate(insn))
      off = shifted_register(r[arm::rm(insn)], arm::shift_type(insn), arm::shift_amount(insn), carry);
    a.address = p ? (u ? rn + off : rn - off) : rn;
    a.length = arm::byte_or_imm(insn) ? 1 : 4;
    a.read = load;
    a.write = !load;
  } else if ((insn & 0x0fb00ff0) == 0x01000090) {  // SWP/SWPB
    a.address = rn;
    a.length = arm::byte_or_imm(insn) ? 1 : 4;
    a.read = a.write = true;
  } else if ((insn & 0x0e000000) == 0x08000000) {  // LDM/STM
    const std::uint32_t n = static_cast<std::uint32_t>(__builtin_popcount(insn & 0xffff));
    // The lowest address is wanted in each mode. With rn = 0x1000 and three registers: IA 0x1000,
    // IB 0x1004, DB 0xff4, DA 0xff8.
    a.address = u ? (p ? rn + 4 : rn) : (p ? rn - 4 * n : rn - 4 * n + 4);
    a.length = 4 * n;
    a.read = load;
    a.write = !load;
  } else {  // LDRH/STRH/LDRSB/LDRSH
    const std::uint32_t off = arm::byte_or_imm(insn) ? arm::halfword_immediate(insn) : r[arm::rm(insn)];
    a.address = p ? (u ? rn + off : rn - off) : rn;
    a.length = (insn & 0x20) ? 2 : 1;
    a.read = load;
    a.write = !load;
  }
  return a;
}

}  // namespace ev40
