/*
 * Interprets the ARM instructions of one pass round a guest loop, carrying beside each concrete
 * value a symbol that tells how it changes between iterations. iterate() fetches, settles branches
 * itself and gives the rest to execute(), whose handlers take operands from shifter() and
 * address() and put results in r_, cells_ and the flags. A false from a handler ends the walk at
 * once. Both passes share this code: the first collects cells and written registers, and the
 * second starts with these marked as variables and checks in consume() what the conditions depend
 * on. Results only accumulate, so a Walker serves for one iterate().
 */
#include "core/loop_walker.h"

#include <optional>

namespace ev40::loop {

// A register the loop writes starts as its own variable, numbered like the register; one it does
// not write keeps its value and is invariant.
Walker::Walker(LoopMemory& mem, std::uint32_t head, const LoopState& s, bool symbolic, std::uint32_t written_regs,
               std::vector<Cell> cells, bool entry_flags)
    : mem_(mem), head_(head), cpsr_(s.cpsr), symbolic_(symbolic), cells_(std::move(cells)) {
  for (unsigned i = 0; i < kRegs; ++i)
    r_[i] = {s.r[i], (written_regs >> i & 1) ? Sym{Kind::kLin, static_cast<std::uint8_t>(i)} : kInvSym};
  // Cells are numbered after the registers, so cell 0 is variable 15 and cell 2 is variable 17.
  // Their values came with them; only the symbol is set here.
  for (std::size_t i = 0; i < cells_.size(); ++i)
    cells_[i].value.s = Sym{Kind::kLin, static_cast<std::uint8_t>(kRegs + i)};
  // With kEntry, a condition that reads a flag before this iteration has set it fails in
  // consume(), because the flag is neither invariant nor from a comparison.
  flags_.fill(FlagSrc{entry_flags ? FlagKind::kEntry : FlagKind::kInv, 0});
}

bool Walker::iterate() {
  std::uint32_t pc = head_;
  // The limit ends walks that do not come back to the head soon, such as an inner loop that runs
  // for more than 64 instructions.
  for (unsigned n = 0; n < kMaxSteps; ++n) {
    const auto insn = mem_.fetch(pc);
    if (!insn) return fail_static();
    const std::uint32_t cond = arm::cond(*insn);
    // In ARM encoding 0xf is no condition to test, so it is turned away before cond_passes() sees
    // it.
    if (cond == 0xf) return fail_static();
    const bool executed = arm::cond_passes(cond, cpsr_);
    // Set before the instruction is decoded further, so that a failure in it or after it is not
    // static: with other flags the path might be a different one.
    if (cond != 0xe) conditional_seen_ = true;
    Step step{pc, executed, false};
    std::uint32_t next = pc + 4;
    const arm::Form form = arm::form_of(*insn);
    if (form == arm::Form::kBranch || form == arm::Form::kBranchLink) {
      if (form == arm::Form::kBranchLink) return fail_static();
      step.branch = true;
      if (symbolic_ && !consume(cond, true, executed)) return false;
      const std::uint32_t target = arm::branch_target(*insn, pc);
      // An untaken branch to the head only notes that the loop would leave here; the walk goes on
      // with the next instruction.
      if (executed) next = target;
      else if (target == head_) leaves_ = true;
    } else {
      if (symbolic_ && cond != 0xe && !consume(cond, false, executed)) return false;
      // Skipped instructions are decoded too, so an unsupported form fails even if its condition
      // is false this time.
      if (!execute(*insn, pc, executed)) return false;
    }
    steps_.push_back(step);
    // Only a taken branch closes the iteration. Running into the head from the instruction before
    // it does not, and the walk continues through it.
    if (step.branch && executed && next == head_) return true;
    pc = next;
  }
  return false;
}

// A conditional instruction reads flags: they must be the same every iteration, except for one
// branch, which may test an induction.
bool Walker::consume(std::uint32_t cond, bool branch, bool executed) {
  // For example, LT reads N and V. After one CMP of an induction both name the same cmps_ entry
  // and the branch becomes the exit; if they name different entries, the loop is refused.
  const unsigned read = arm::flags_read(cond);
  bool inv = true, ind = true;
  int cmp = -1;
  for (unsigned f = 0; f < 4; ++f) {
    if (!(read >> f & 1)) continue;
    inv = inv && flags_[f].kind == FlagKind::kInv;
    // An invariant flag mixed with an induction flag makes both inv and ind false, so the mixture
    // is refused as well.
    const bool same = flags_[f].kind == FlagKind::kInd && (cmp < 0 || cmp == flags_[f].cmp);
    if (same) cmp = flags_[f].cmp;
    ind = ind && same;
  }
  if (inv) return true;
  // There is room for one exit, so a second branch on an induction fails even if it tests the same
  // comparison.
  if (!ind || !branch || exit_.present) return false;
  exit_ = {true, static_cast<std::uint8_t>(cmp), cond, executed};
  return true;
}

// Value and source of a flag change together under the mask; a flag outside it keeps both.
void Walker::set_flags(std::uint32_t value, FlagSrc n, FlagSrc z, FlagSrc c, FlagSrc v, std::uint32_t mask) {
  cpsr_ = (cpsr_ & ~mask) | (value & mask);
  if (mask >> 31 & 1) flags_[arm::kN] = n;
  if (mask >> 30 & 1) flags_[arm::kZ] = z;
  if (mask >> 29 & 1) flags_[arm::kC] = c;
  if (mask >> 28 & 1) flags_[arm::kV] = v;
  sets_flags_ = true;
}

bool Walker::shifter(std::uint32_t insn, std::uint32_t pc, Operand& out) {
  if (arm::immediate(insn)) {
    const unsigned rot = arm::immediate_rotation(insn);
    const std::uint32_t v = arm::rotated_immediate(insn);
    // An unrotated immediate leaves the carry alone, so its old source goes along with it. With a
    // rotation the carry is bit 31 of the result: 2 rotated right by 2 gives 0x80000000 and carry
    // 1.
    out = {{v, kInvSym}, rot ? static_cast<bool>(v >> 31) : carry(), rot ? FlagSrc{} : carry_src()};
    return true;
  }
  if (arm::shift_by_register(insn)) return fail_static();
  return shifted_register(insn, pc, out);
}

// A register shifted by an immediate amount: a shifted value is no longer an induction.
bool Walker::shifted_register(std::uint32_t insn, std::uint32_t pc, Operand& out) {
  const Val rm = read_reg(arm::rm(insn), pc);
  const unsigned type = arm::shift_type(insn), amount = arm::shift_amount(insn);
  const std::uint32_t x = rm.v;
  const Sym derived = rm.s.kind == Kind::kInv ? kInvSym : kUnknownSym;
  const FlagSrc derived_carry = rm.s.kind == Kind::kInv ? FlagSrc{} : FlagSrc{FlagKind::kUnknown, 0};
  switch (type) {
    case 0:
      // LSL #0 is the plain register. Its symbol passes through unchanged, which lets an induction
      // be used as a second operand.
      if (amount == 0) {
        out = {rm, carry(), carry_src()};
      } else {
        // The carry is the last bit shifted out: 0x80000001 shifted by 1 gives 2 with carry 1.
        out = {{x << amount, derived}, static_cast<bool>(x >> (32 - amount) & 1), derived_carry};
      }
      return true;
    case 1:
      // Amount 0 encodes LSR #32, which leaves 0 and carries out bit 31. It needs its own case
      // because a C++ shift by 32 is undefined.
      if (amount == 0) out = {{0, derived}, static_cast<bool>(x >> 31), derived_carry};
      else out = {{x >> amount, derived}, static_cast<bool>(x >> (amount - 1) & 1), derived_carry};
      return true;
    case 2: {
      const auto sx = static_cast<std::int32_t>(x);
      // Amount 0 encodes ASR #32, which fills the word with the sign; a shift by 31 gives the same
      // 0 or 0xffffffff.
      if (amount == 0) out = {{static_cast<std::uint32_t>(sx >> 31), derived}, static_cast<bool>(x >> 31), derived_carry};
      else out = {{static_cast<std::uint32_t>(sx >> amount), derived}, static_cast<bool>(x >> (amount - 1) & 1), derived_carry};
      return true;
    }
    default:
      if (amount == 0) {  // RRX reads the carry
        // The old carry becomes bit 31 of the result, so both it and the register must be
        // invariant. With carry 1, the value 3 becomes 0x80000001 and carries out 1.
        const bool inv = rm.s.kind == Kind::kInv && carry_src().kind == FlagKind::kInv;
        out = {{static_cast<std::uint32_t>(carry()) << 31 | x >> 1, inv ? kInvSym : kUnknownSym}, static_cast<bool>(x & 1),
               derived_carry};
      } else {
        out = {{x >> amount | x << (32 - amount), derived}, static_cast<bool>(x >> (amount - 1) & 1), derived_carry};
      }
      return true;
  }
}

bool Walker::execute(std::uint32_t insn, std::uint32_t pc, bool executed) {
  switch (arm::form_of(insn)) {
    case arm::Form::kDataProcessing: return data_processing(insn, pc, executed);
    case arm::Form::kHalfword: return halfword(insn, pc, executed);
    case arm::Form::kWordByte: return word_or_byte(insn, pc, executed);
    default: return fail_static();  // branches are taken by iterate(); the rest is outside the subset
  }
}

bool Walker::data_processing(std::uint32_t insn, std::uint32_t pc, bool executed) {
  const unsigned op = arm::opcode(insn);
  const bool test = op >= 8 && op <= 11;
  if (test && !arm::sets_flags(insn)) return fail_static();  // PSR transfers and the like
  // A write to r15 is a jump, and iterate() follows only branch instructions.
  if (!test && arm::rd(insn) == 15) return fail_static();
  Operand o2;
  if (!shifter(insn, pc, o2)) return false;
  // The checks above also hold for a skipped instruction; from here on registers and flags would
  // change.
  if (!executed) return true;
  const Val a = read_reg(arm::rn(insn), pc);
  const Val& b = o2.val;
  const Sym both = a.s.kind == Kind::kInv && b.s.kind == Kind::kInv ? kInvSym : kUnknownSym;
  switch (op) {
    case 0x0: case 0x8: return logical(insn, a.v & b.v, both, o2);
    case 0x1: case 0x9: return logical(insn, a.v ^ b.v, both, o2);
    case 0xc: return logical(insn, a.v | b.v, both, o2);
    case 0xe: return logical(insn, a.v & ~b.v, both, o2);
    // MOV hands on the operand's own symbol, so a copy of an induction is still an induction of
    // the same variable. The other logical operations can only keep invariance.
    case 0xd: return logical(insn, b.v, b.s, o2);
    case 0xf: return logical(insn, ~b.v, b.s.kind == Kind::kInv ? kInvSym : kUnknownSym, o2);
    default: return arithmetic(insn, a, b);
  }
}

// Logical operations: N, Z from the result, C from the shifter, V kept.
bool Walker::logical(std::uint32_t insn, std::uint32_t r, Sym sym, const Operand& o2) {
  const unsigned op = arm::opcode(insn);
  if (arm::sets_flags(insn)) {
    const FlagSrc nz = sym.kind == Kind::kInv ? FlagSrc{} : FlagSrc{FlagKind::kUnknown, 0};
    // The mask leaves out bit 28, so the false and the empty source given for V are not used.
    set_flags(arm::nzcv(r >> 31, r == 0, o2.carry, false), nz, nz, o2.carry_src, FlagSrc{}, 0xe0000000);
  }
  return op >= 8 && op <= 11 ? true : write_reg(arm::rd(insn), {r, sym});
}

// Arithmetic: all four flags from the operation. SUB/CMP and ADD/CMN of an induction and a value
// that does not change keep the induction and record the comparison their flags come from.
bool Walker::arithmetic(std::uint32_t insn, const Val& a, const Val& b) {
  const unsigned op = arm::opcode(insn);
  const bool c_in = carry();
  std::uint32_t r = 0, flags = 0;
  Sym sym = a.s.kind == Kind::kInv && b.s.kind == Kind::kInv ? kInvSym : kUnknownSym;
  bool reads_carry = false;
  std::optional<Comparison> cmp;
  switch (op) {
    case 0x2: case 0xa:  // SUB, CMP
      r = a.v - b.v;
      flags = arm::sub_flags(a.v, b.v);
      // With r0 at 5, SUBS r0, r0, #1 gives 4, keeps the symbol of variable 0 and records a0 = 5,
      // b = 1. The order of operands matters: a constant minus an induction runs the other way and
      // becomes unknown.
      if (a.s.kind == Kind::kLin && b.s.kind == Kind::kInv) {
        sym = a.s;
        cmp = Comparison{a.s.var, a.v, b.v, false};
      }
      break;
    case 0x4: case 0xb:  // ADD, CMN
      r = a.v + b.v;
      flags = arm::add_flags(a.v, b.v);
      // Addition commutes, so the induction may be either operand; a0 takes the value of the one
      // that changes.
      if (a.s.kind == Kind::kLin && b.s.kind == Kind::kInv) {
        sym = a.s;
        cmp = Comparison{a.s.var, a.v, b.v, true};
      } else if (b.s.kind == Kind::kLin && a.s.kind == Kind::kInv) {
        sym = b.s;
        cmp = Comparison{b.s.var, b.v, a.v, true};
      }
      break;
    case 0x3:  // RSB
      r = b.v - a.v;
      flags = arm::sub_flags(b.v, a.v);
      break;
    case 0x5: {  // ADC
      reads_carry = true;
      // The 64-bit sum keeps the carry out in bit 32: 0xffffffff + 0 + 1 gives r = 0 and carry 1.
      const std::uint64_t wide = std::uint64_t{a.v} + b.v + c_in;
      r = static_cast<std::uint32_t>(wide);
      flags = arm::nzcv(r >> 31, r == 0, wide >> 32, (~(a.v ^ b.v) & (a.v ^ r)) >> 31);
      break;
    }
    case 0x6: case 0x7: {  // SBC, RSC
      reads_carry = true;
      const std::uint32_t x = op == 0x6 ? a.v : b.v, y = op == 0x6 ? b.v : a.v;
      r = x - y - (c_in ? 0 : 1);
      // Carry means no borrow. With x = y = 5 and carry in 0 the result is 0xffffffff and the
      // carry out is 0, hence the strict comparison.
      const bool c_out = c_in ? x >= y : x > y;
      flags = arm::nzcv(r >> 31, r == 0, c_out, ((x ^ y) & (x ^ r)) >> 31);
      break;
    }
    default: return fail_static();
  }
  // Two invariant operands still give a changing result if the carry added to them changes.
  if (reads_carry && carry_src().kind != FlagKind::kInv) sym = kUnknownSym;
  if (arm::sets_flags(insn)) {
    FlagSrc src = sym.kind == Kind::kInv ? FlagSrc{} : FlagSrc{FlagKind::kUnknown, 0};
    if (sym.kind == Kind::kLin && cmp) {
      // The index fits its byte, since a walk has at most 64 steps and each adds at most one
      // comparison.
      cmps_.push_back(*cmp);
      src = FlagSrc{FlagKind::kInd, static_cast<std::uint8_t>(cmps_.size() - 1)};
    }
    set_flags(flags, src, src, src, src, 0xf0000000);
  }
  return op >= 8 && op <= 11 ? true : write_reg(arm::rd(insn), {r, sym});
}

// Offset addressing without write-back; the address must be the same every iteration.
bool Walker::address(std::uint32_t insn, std::uint32_t pc, std::uint32_t offset, Sym offset_sym, std::uint32_t& out) {
  if (!arm::plain_offset(insn)) return fail_static();
  const Val base = read_reg(arm::rn(insn), pc);
  // This is not a static failure, unlike an unsupported addressing form.
  if (base.s.kind != Kind::kInv || offset_sym.kind != Kind::kInv) return false;
  out = arm::up(insn) ? base.v + offset : base.v - offset;
  return true;
}

bool Walker::word_or_byte(std::uint32_t insn, std::uint32_t pc, bool executed) {
  std::uint32_t offset = arm::word_offset(insn);
  Sym offset_sym = kInvSym;
  if (arm::immediate(insn)) {  // a register offset
    if (arm::shift_type(insn) == 3 && arm::shift_amount(insn) == 0) return fail_static();  // RRX
    Operand o;
    // Here bit 25 means a register offset, the reverse of data processing, so it is cleared to
    // send shifter() down its register path.
    if (!shifter(insn & ~0x02000000U, pc, o)) return false;
    offset = o.val.v;
    offset_sym = o.val.s;
  }
  const unsigned size = arm::byte_or_imm(insn) ? 1 : 4;
  if (!executed) return arm::plain_offset(insn) ? true : fail_static();
  std::uint32_t addr = 0;
  if (!address(insn, pc, offset, offset_sym, addr)) return false;
  return arm::load(insn) ? load(arm::rd(insn), addr, size, false) : store(arm::rd(insn), addr, size, pc);
}

bool Walker::halfword(std::uint32_t insn, std::uint32_t pc, bool executed) {
  const unsigned sh = arm::halfword_sh(insn);
  const bool l = arm::load(insn);
  // What remains is sh 1 for an unsigned halfword, 2 for a signed byte and 3 for a signed
  // halfword; a store can only be sh 1.
  if (sh == 0 || (!l && sh != 1)) return fail_static();  // multiplies, swaps, doubleword transfers
  std::uint32_t offset = 0;
  Sym offset_sym = kInvSym;
  if (arm::byte_or_imm(insn)) {
    offset = arm::halfword_immediate(insn);
  } else {
    const Val rm = read_reg(arm::rm(insn), pc);
    offset = rm.v;
    offset_sym = rm.s.kind == Kind::kInv ? kInvSym : kUnknownSym;
  }
  if (!executed) return arm::plain_offset(insn) ? true : fail_static();
  std::uint32_t addr = 0;
  if (!address(insn, pc, offset, offset_sym, addr)) return false;
  const unsigned size = sh == 2 ? 1 : 2;
  return l ? load(arm::rd(insn), addr, size, sh != 1) : store(arm::rd(insn), addr, size, pc);
}

// The cell at exactly [addr, addr + size); -1 none; -2 one that overlaps it otherwise.
int Walker::find_cell(std::uint32_t addr, unsigned size) const {
  // With a word cell at 0x100, a byte at 0x102 gives -2 and a word at 0x104 gives -1. store() adds
  // a cell only after -1, so those it adds never overlap.
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    if (c.address == addr && c.size == size) return static_cast<int>(i);
    if (addr < c.address + c.size && c.address < addr + size) return -2;
  }
  return -1;
}

bool Walker::load(unsigned rd, std::uint32_t addr, unsigned size, bool is_signed) {
  if (rd == 15) return fail_static();
  if (addr % size) return false;
  Val v;
  // Cells are searched first because store() leaves guest memory untouched: a value the loop has
  // just stored exists only in cells_.
  const int cell = find_cell(addr, size);
  if (cell == -2) return false;
  if (cell >= 0) {
    v = cells_[cell].value;
  } else {
    const auto x = mem_.load(addr, size);
    if (!x) return false;
    v = {*x, kInvSym};
    reads_memory_ = true;
  }
  if (is_signed) {
    v.v = size == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v.v))
                    : static_cast<std::uint32_t>(static_cast<std::int16_t>(v.v));
    // Sign extension can break the steady step of an induction, as from 0x7f to 0xffffff80 for a
    // byte.
    if (v.s.kind != Kind::kInv) v.s = kUnknownSym;
  }
  return write_reg(rd, v);
}

bool Walker::store(unsigned rd, std::uint32_t addr, unsigned size, std::uint32_t pc) {
  if (rd == 15) return fail_static();
  if (addr % size || !mem_.writable(addr, size)) return false;
  Val v = read_reg(rd, pc);
  if (size < 4) {
    // The cell holds the bits memory would hold, extended with zeros, so a later load of the same
    // size finds the right value.
    v.v &= size == 1 ? 0xffU : 0xffffU;
    if (v.s.kind != Kind::kInv) v.s = kUnknownSym;
  }
  const int cell = find_cell(addr, size);
  if (cell == -2) return false;
  if (cell >= 0) {
    cells_[cell].value = v;
    return true;
  }
  // A new location: only the concrete pass discovers them; the symbolic one knows them all.
  if (symbolic_ || cells_.size() >= kMaxCells) return false;
  // The position in cells_ later becomes the variable number, so cells are appended and never
  // reordered.
  cells_.push_back({addr, size, v});
  return true;
}

}  // namespace ev40::loop
