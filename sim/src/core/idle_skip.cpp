#include "core/idle_skip.h"

#include <algorithm>

#include "core/arm_access.h"

namespace ev40 {

namespace {

constexpr unsigned kMaxSteps = 64;
constexpr unsigned kMaxCells = 8;
constexpr unsigned kRegs = 15;  // r0..r14; r15 reads as the instruction's address + 8
constexpr std::uint32_t kSignBit = 0x80000000;

// Flag masks of a condition and in the flag arrays.
enum Flag : unsigned { kN = 0, kZ = 1, kC = 2, kV = 3 };

// Whether condition field `cond` passes with the flags of `cpsr` (0xf, "never" on this core, does not).
bool cond_passes(std::uint32_t cond, std::uint32_t cpsr) { return condition_passes(cond << 28, cpsr); }

// The flags a condition reads, as a bit mask over Flag.
unsigned flags_read(std::uint32_t cond) {
  switch (cond) {
    case 0x0: case 0x1: return 1U << kZ;
    case 0x2: case 0x3: return 1U << kC;
    case 0x4: case 0x5: return 1U << kN;
    case 0x6: case 0x7: return 1U << kV;
    case 0x8: case 0x9: return 1U << kC | 1U << kZ;
    case 0xa: case 0xb: return 1U << kN | 1U << kV;
    case 0xc: case 0xd: return 1U << kZ | 1U << kN | 1U << kV;
    default: return 0;
  }
}

std::uint32_t nzcv(bool n, bool z, bool c, bool v) {
  return static_cast<std::uint32_t>(n) << 31 | static_cast<std::uint32_t>(z) << 30 |
         static_cast<std::uint32_t>(c) << 29 | static_cast<std::uint32_t>(v) << 28;
}

// The NZCV flags of a - b and of a + b.
std::uint32_t sub_flags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  return nzcv(r >> 31, r == 0, a >= b, ((a ^ b) & (a ^ r)) >> 31);
}
std::uint32_t add_flags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  return nzcv(r >> 31, r == 0, r < a, (~(a ^ b) & (a ^ r)) >> 31);
}

// What a value is, across iterations: the same in each (kInv), the entry value of a variable the
// loop writes plus a constant (kLin), or anything else (kUnknown).
enum class Kind : std::uint8_t { kInv, kLin, kUnknown };
struct Sym {
  Kind kind = Kind::kInv;
  std::uint8_t var = 0;  // kLin: register 0..14 or cell kRegs + i
};
constexpr Sym kInvSym{};
constexpr Sym kUnknownSym{Kind::kUnknown, 0};

struct Val {
  std::uint32_t v = 0;
  Sym s;
};

// Where a flag's value comes from: the same every iteration, the previous iteration (the loop
// sets flags later on), a comparison of an induction, or anything else.
enum class FlagKind : std::uint8_t { kInv, kEntry, kInd, kUnknown };
struct FlagSrc {
  FlagKind kind = FlagKind::kInv;
  std::uint8_t cmp = 0;  // kInd: index into the comparisons
};

// A flag-setting comparison of an induction `var` (value a0 in the first iteration) with b.
struct Comparison {
  std::uint8_t var;
  std::uint32_t a0, b;
  bool add;
};

struct Cell {
  std::uint32_t address;
  unsigned size;
  Val value;
  std::uint32_t entry = 0;
};

struct Step {
  std::uint32_t address;
  bool executed;
  bool branch;
};

// Interprets one iteration of the loop. The concrete pass finds the path and what it writes; the
// symbolic pass also classifies every value, with the written variables known.
class Walker {
 public:
  Walker(LoopMemory& mem, std::uint32_t head, const LoopState& s, bool symbolic, std::uint32_t written_regs,
         std::vector<Cell> cells, bool entry_flags)
      : mem_(mem), head_(head), cpsr_(s.cpsr), symbolic_(symbolic), cells_(std::move(cells)) {
    for (unsigned i = 0; i < kRegs; ++i)
      r_[i] = {s.r[i], (written_regs >> i & 1) ? Sym{Kind::kLin, static_cast<std::uint8_t>(i)} : kInvSym};
    for (std::size_t i = 0; i < cells_.size(); ++i)
      cells_[i].value.s = Sym{Kind::kLin, static_cast<std::uint8_t>(kRegs + i)};
    flags_.fill(FlagSrc{entry_flags ? FlagKind::kEntry : FlagKind::kInv, 0});
  }

  // Runs from the head until it branches back there. False: the loop does not qualify.
  bool iterate() {
    std::uint32_t pc = head_;
    for (unsigned n = 0; n < kMaxSteps; ++n) {
      const auto insn = mem_.fetch(pc);
      if (!insn) return fail_static();
      const std::uint32_t cond = *insn >> 28;
      if (cond == 0xf) return fail_static();
      const bool executed = cond_passes(cond, cpsr_);
      if (cond != 0xe) conditional_seen_ = true;
      Step step{pc, executed, false};
      std::uint32_t next = pc + 4;
      if ((*insn & 0x0e000000) == 0x0a000000) {  // B, BL
        if (*insn >> 24 & 1) return fail_static();
        step.branch = true;
        if (symbolic_ && !consume(cond, true, executed)) return false;
        const std::uint32_t target = pc + 8 + (static_cast<std::uint32_t>(static_cast<std::int32_t>(*insn << 8) >> 6));
        if (executed) next = target;
        else if (target == head_) leaves_ = true;
      } else {
        if (symbolic_ && cond != 0xe && !consume(cond, false, executed)) return false;
        if (!execute(*insn, pc, executed)) return false;
      }
      steps_.push_back(step);
      if (step.branch && executed && next == head_) return true;
      pc = next;
    }
    return false;
  }

  const std::vector<Step>& steps() const { return steps_; }
  const std::vector<Cell>& cells() const { return cells_; }
  const std::vector<Comparison>& comparisons() const { return cmps_; }
  std::uint32_t written_regs() const { return written_; }
  bool sets_flags() const { return sets_flags_; }
  bool reads_memory() const { return reads_memory_; }
  bool static_failure() const { return static_failure_; }
  bool leaves() const { return leaves_; }
  const Val& reg(unsigned i) const { return r_[i]; }
  std::uint32_t cpsr() const { return cpsr_; }
  // The one conditional branch that tests an induction, if any: its comparison, condition and
  // whether the loop goes on when it is taken.
  struct Exit {
    bool present = false;
    std::uint8_t cmp = 0;
    std::uint32_t cond = 0;
    bool continue_taken = false;
  };
  const Exit& exit() const { return exit_; }

 private:
  bool fail_static() {
    if (!conditional_seen_) static_failure_ = true;
    return false;
  }

  // A conditional instruction reads flags: they must be the same every iteration, except for one
  // branch, which may test an induction.
  bool consume(std::uint32_t cond, bool branch, bool executed) {
    const unsigned read = flags_read(cond);
    bool inv = true, ind = true;
    int cmp = -1;
    for (unsigned f = 0; f < 4; ++f) {
      if (!(read >> f & 1)) continue;
      inv = inv && flags_[f].kind == FlagKind::kInv;
      const bool same = flags_[f].kind == FlagKind::kInd && (cmp < 0 || cmp == flags_[f].cmp);
      if (same) cmp = flags_[f].cmp;
      ind = ind && same;
    }
    if (inv) return true;
    if (!ind || !branch || exit_.present) return false;
    exit_ = {true, static_cast<std::uint8_t>(cmp), cond, executed};
    return true;
  }

  Val read_reg(unsigned i, std::uint32_t pc) const { return i == 15 ? Val{pc + 8, kInvSym} : r_[i]; }

  bool write_reg(unsigned i, Val v) {
    if (i == 15) return fail_static();
    r_[i] = v;
    written_ |= 1U << i;
    return true;
  }

  FlagSrc carry_src() const { return flags_[kC]; }
  bool carry() const { return cpsr_ >> 29 & 1; }

  // The shifter operand: value, carry out and the kind of the carry out.
  struct Operand {
    Val val;
    bool carry;
    FlagSrc carry_src;
  };

  bool shifter(std::uint32_t insn, std::uint32_t pc, Operand& out) {
    if (insn >> 25 & 1) {
      const unsigned rot = (insn >> 8 & 0xf) * 2;
      const std::uint32_t imm = insn & 0xff;
      const std::uint32_t v = rot ? (imm >> rot | imm << (32 - rot)) : imm;
      out = {{v, kInvSym}, rot ? static_cast<bool>(v >> 31) : carry(), rot ? FlagSrc{} : carry_src()};
      return true;
    }
    if (insn >> 4 & 1) return fail_static();  // shift by a register
    const Val rm = read_reg(insn & 0xf, pc);
    const unsigned type = insn >> 5 & 3, amount = insn >> 7 & 0x1f;
    const std::uint32_t x = rm.v;
    const Sym derived = rm.s.kind == Kind::kInv ? kInvSym : kUnknownSym;
    const FlagSrc derived_carry = rm.s.kind == Kind::kInv ? FlagSrc{} : FlagSrc{FlagKind::kUnknown, 0};
    switch (type) {
      case 0:
        if (amount == 0) {
          out = {rm, carry(), carry_src()};
        } else {
          out = {{x << amount, derived}, static_cast<bool>(x >> (32 - amount) & 1), derived_carry};
        }
        return true;
      case 1:
        if (amount == 0) out = {{0, derived}, static_cast<bool>(x >> 31), derived_carry};
        else out = {{x >> amount, derived}, static_cast<bool>(x >> (amount - 1) & 1), derived_carry};
        return true;
      case 2: {
        const auto sx = static_cast<std::int32_t>(x);
        if (amount == 0) out = {{static_cast<std::uint32_t>(sx >> 31), derived}, static_cast<bool>(x >> 31), derived_carry};
        else out = {{static_cast<std::uint32_t>(sx >> amount), derived}, static_cast<bool>(x >> (amount - 1) & 1), derived_carry};
        return true;
      }
      default:
        if (amount == 0) {  // RRX reads the carry
          const bool inv = rm.s.kind == Kind::kInv && carry_src().kind == FlagKind::kInv;
          out = {{static_cast<std::uint32_t>(carry()) << 31 | x >> 1, inv ? kInvSym : kUnknownSym}, static_cast<bool>(x & 1),
                 derived_carry};
        } else {
          out = {{x >> amount | x << (32 - amount), derived}, static_cast<bool>(x >> (amount - 1) & 1), derived_carry};
        }
        return true;
    }
  }

  void set_flags(std::uint32_t value, FlagSrc n, FlagSrc z, FlagSrc c, FlagSrc v, std::uint32_t mask) {
    cpsr_ = (cpsr_ & ~mask) | (value & mask);
    if (mask >> 31 & 1) flags_[kN] = n;
    if (mask >> 30 & 1) flags_[kZ] = z;
    if (mask >> 29 & 1) flags_[kC] = c;
    if (mask >> 28 & 1) flags_[kV] = v;
    sets_flags_ = true;
  }

  bool execute(std::uint32_t insn, std::uint32_t pc, bool executed) {
    if ((insn & 0x0c000000) == 0x00000000) {
      if ((insn & 0x02000090) == 0x00000090) return halfword(insn, pc, executed);
      return data_processing(insn, pc, executed);
    }
    if ((insn & 0x0c000000) == 0x04000000) {
      if ((insn & 0x02000010) == 0x02000010) return fail_static();  // undefined
      return word_or_byte(insn, pc, executed);
    }
    return fail_static();
  }

  bool data_processing(std::uint32_t insn, std::uint32_t pc, bool executed) {
    const unsigned op = insn >> 21 & 0xf;
    const bool s = insn >> 20 & 1;
    if (op >= 8 && op <= 11 && !s) return fail_static();  // PSR transfers and the like
    const unsigned rd = insn >> 12 & 0xf;
    const bool test = op >= 8 && op <= 11;
    if (!test && rd == 15) return fail_static();
    Operand o2;
    if (!shifter(insn, pc, o2)) return false;
    if (!executed) return true;
    const Val a = read_reg(insn >> 16 & 0xf, pc);
    const Val& b = o2.val;
    const bool c_in = carry();
    const bool inv = a.s.kind == Kind::kInv && b.s.kind == Kind::kInv;
    const FlagSrc inv_src{}, unknown_src{FlagKind::kUnknown, 0};

    // Logical operations: N, Z from the result, C from the shifter, V kept.
    auto logical = [&](std::uint32_t r, Sym sym) {
      if (s) {
        const FlagSrc nz = sym.kind == Kind::kInv ? inv_src : unknown_src;
        set_flags(nzcv(r >> 31, r == 0, o2.carry, false), nz, nz, o2.carry_src, inv_src, 0xe0000000);
      }
      return test ? true : write_reg(rd, {r, sym});
    };
    const Sym both = inv ? kInvSym : kUnknownSym;
    switch (op) {
      case 0x0: case 0x8: return logical(a.v & b.v, both);
      case 0x1: case 0x9: return logical(a.v ^ b.v, both);
      case 0xc: return logical(a.v | b.v, both);
      case 0xe: return logical(a.v & ~b.v, both);
      case 0xd: return logical(b.v, b.s);
      case 0xf: return logical(~b.v, b.s.kind == Kind::kInv ? kInvSym : kUnknownSym);
      default: break;
    }

    // Arithmetic.
    std::uint32_t r = 0, flags = 0;
    Sym sym = both;
    bool reads_carry = false;
    std::optional<Comparison> cmp;
    switch (op) {
      case 0x2: case 0xa:  // SUB, CMP
        r = a.v - b.v;
        flags = sub_flags(a.v, b.v);
        if (a.s.kind == Kind::kLin && b.s.kind == Kind::kInv) {
          sym = a.s;
          cmp = Comparison{a.s.var, a.v, b.v, false};
        }
        break;
      case 0x4: case 0xb:  // ADD, CMN
        r = a.v + b.v;
        flags = add_flags(a.v, b.v);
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
        flags = sub_flags(b.v, a.v);
        break;
      case 0x5: {  // ADC
        reads_carry = true;
        const std::uint64_t wide = std::uint64_t{a.v} + b.v + c_in;
        r = static_cast<std::uint32_t>(wide);
        flags = nzcv(r >> 31, r == 0, wide >> 32, (~(a.v ^ b.v) & (a.v ^ r)) >> 31);
        break;
      }
      case 0x6: case 0x7: {  // SBC, RSC
        reads_carry = true;
        const std::uint32_t x = op == 0x6 ? a.v : b.v, y = op == 0x6 ? b.v : a.v;
        r = x - y - (c_in ? 0 : 1);
        const bool c_out = c_in ? x >= y : x > y;
        flags = nzcv(r >> 31, r == 0, c_out, ((x ^ y) & (x ^ r)) >> 31);
        break;
      }
      default: return fail_static();
    }
    if (reads_carry && carry_src().kind != FlagKind::kInv) sym = kUnknownSym;
    if (s) {
      FlagSrc src = sym.kind == Kind::kInv ? inv_src : unknown_src;
      if (sym.kind == Kind::kLin && cmp) {
        cmps_.push_back(*cmp);
        src = FlagSrc{FlagKind::kInd, static_cast<std::uint8_t>(cmps_.size() - 1)};
      }
      set_flags(flags, src, src, src, src, 0xf0000000);
    }
    return test ? true : write_reg(rd, {r, sym});
  }

  // Offset addressing without write-back; the address must be the same every iteration.
  bool address(std::uint32_t insn, std::uint32_t pc, std::uint32_t offset, Sym offset_sym, std::uint32_t& out) {
    if (!(insn >> 24 & 1) || (insn >> 21 & 1)) return fail_static();
    const Val base = read_reg(insn >> 16 & 0xf, pc);
    if (base.s.kind != Kind::kInv || offset_sym.kind != Kind::kInv) return false;
    out = (insn >> 23 & 1) ? base.v + offset : base.v - offset;
    return true;
  }

  bool word_or_byte(std::uint32_t insn, std::uint32_t pc, bool executed) {
    std::uint32_t offset = insn & 0xfff;
    Sym offset_sym = kInvSym;
    if (insn >> 25 & 1) {
      if ((insn >> 5 & 3) == 3 && (insn >> 7 & 0x1f) == 0) return fail_static();  // RRX
      Operand o;
      if (!shifter(insn & ~0x02000000U, pc, o)) return false;
      offset = o.val.v;
      offset_sym = o.val.s;
    }
    const unsigned size = (insn >> 22 & 1) ? 1 : 4;
    if (!executed) return (insn >> 24 & 1) && !(insn >> 21 & 1) ? true : fail_static();
    std::uint32_t addr = 0;
    if (!address(insn, pc, offset, offset_sym, addr)) return false;
    return (insn >> 20 & 1) ? load(insn >> 12 & 0xf, addr, size, false) : store(insn >> 12 & 0xf, addr, size, pc);
  }

  bool halfword(std::uint32_t insn, std::uint32_t pc, bool executed) {
    const unsigned sh = insn >> 5 & 3;
    const bool l = insn >> 20 & 1;
    if (sh == 0 || (!l && sh != 1)) return fail_static();  // multiplies, swaps, doubleword transfers
    std::uint32_t offset = 0;
    Sym offset_sym = kInvSym;
    if (insn >> 22 & 1) {
      offset = (insn >> 4 & 0xf0) | (insn & 0xf);
    } else {
      const Val rm = read_reg(insn & 0xf, pc);
      offset = rm.v;
      offset_sym = rm.s.kind == Kind::kInv ? kInvSym : kUnknownSym;
    }
    if (!executed) return (insn >> 24 & 1) && !(insn >> 21 & 1) ? true : fail_static();
    std::uint32_t addr = 0;
    if (!address(insn, pc, offset, offset_sym, addr)) return false;
    const unsigned size = sh == 2 ? 1 : 2;
    return l ? load(insn >> 12 & 0xf, addr, size, sh != 1) : store(insn >> 12 & 0xf, addr, size, pc);
  }

  // The cell at exactly [addr, addr + size); -1 none; -2 one that overlaps it otherwise.
  int find_cell(std::uint32_t addr, unsigned size) const {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const Cell& c = cells_[i];
      if (c.address == addr && c.size == size) return static_cast<int>(i);
      if (addr < c.address + c.size && c.address < addr + size) return -2;
    }
    return -1;
  }

  bool load(unsigned rd, std::uint32_t addr, unsigned size, bool is_signed) {
    if (rd == 15) return fail_static();
    if (addr % size) return false;
    Val v;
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
      if (v.s.kind != Kind::kInv) v.s = kUnknownSym;
    }
    return write_reg(rd, v);
  }

  bool store(unsigned rd, std::uint32_t addr, unsigned size, std::uint32_t pc) {
    if (rd == 15) return fail_static();
    if (addr % size || !mem_.writable(addr, size)) return false;
    Val v = read_reg(rd, pc);
    if (size < 4) {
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
    cells_.push_back({addr, size, v});
    return true;
  }

  LoopMemory& mem_;
  std::uint32_t head_;
  std::array<Val, kRegs> r_;
  std::uint32_t cpsr_;
  std::array<FlagSrc, 4> flags_;
  bool symbolic_;
  std::vector<Cell> cells_;
  std::vector<Comparison> cmps_;
  std::vector<Step> steps_;
  std::uint32_t written_ = 0;
  bool sets_flags_ = false;
  bool reads_memory_ = false;  // a load of memory or a register, not of a location the loop stores to
  bool leaves_ = false;        // a branch back to the head was not taken
  bool conditional_seen_ = false;
  bool static_failure_ = false;
  Exit exit_;
};

// Iterations a value `q` moving by `d` per iteration stays in its range class: 0, 1..2^31-1,
// 2^31, 2^31+1..2^32-1. The flags of a comparison only change where its operand or its result
// changes class.
std::uint64_t iterations_in_class(std::uint32_t q, std::int64_t d) {
  if (q == 0 || q == kSignBit) return 1;
  const std::uint64_t dist = d > 0 ? (q < kSignBit ? std::uint64_t{kSignBit} : 1ULL << 32) - q
                                   : q - (q < kSignBit ? 0ULL : std::uint64_t{kSignBit});
  const auto step = static_cast<std::uint64_t>(d > 0 ? d : -d);
  return (dist + step - 1) / step;
}

}  // namespace

LoopVerdict plan_loop_skip(std::uint32_t head, const LoopState& s, const LoopTiming& t, LoopMemory& mem,
                           std::uint64_t max_iterations) {
  LoopVerdict out;
  // Concrete pass: the path, the registers and locations it writes.
  Walker path(mem, head, s, false, 0, {}, false);
  const bool walked = path.iterate();
  out.low = out.high = head;
  for (const Step& st : path.steps()) {
    out.low = std::min(out.low, st.address);
    out.high = std::max(out.high, st.address);
  }
  if (!walked) {
    out.never = path.static_failure();
    out.leaving = path.leaves();
    return out;
  }

  // Symbolic pass over the same path, the locations read as they are now.
  std::vector<Cell> cells = path.cells();
  for (Cell& c : cells) {
    if (c.address < out.high + 4 && out.low < c.address + c.size) return out;  // code the loop rewrites
    const auto v = mem.load(c.address, c.size);
    if (!v) return out;
    c.value = {*v, {}};
    c.entry = *v;
  }
  Walker sym(mem, head, s, true, path.written_regs(), cells, path.sets_flags());
  if (!sym.iterate() || sym.steps().size() != path.steps().size()) return out;

  // Each written variable: an induction (its own entry plus a step) or recomputed from values that
  // do not change (or from an induction).
  const unsigned nvars = kRegs + static_cast<unsigned>(cells.size());
  std::vector<std::optional<std::uint32_t>> step(nvars);
  std::vector<Val> end(nvars);
  std::vector<std::uint32_t> entry(nvars);
  std::vector<bool> written(nvars, false);
  for (unsigned i = 0; i < kRegs; ++i) {
    end[i] = sym.reg(i);
    entry[i] = s.r[i];
    written[i] = path.written_regs() >> i & 1;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    end[kRegs + i] = sym.cells()[i].value;
    entry[kRegs + i] = cells[i].entry;
    written[kRegs + i] = true;
  }
  for (unsigned v = 0; v < nvars; ++v)
    if (written[v] && end[v].s.kind == Kind::kLin && end[v].s.var == v) step[v] = end[v].v - entry[v];
  for (unsigned v = 0; v < nvars; ++v) {
    if (!written[v]) continue;
    if (end[v].s.kind == Kind::kUnknown) return out;
    if (end[v].s.kind == Kind::kLin && !step[end[v].s.var]) return out;  // reads a recomputed entry
  }

  // Iterations that go on: all of them, or up to where the tested induction leaves the loop.
  const unsigned n = static_cast<unsigned>(path.steps().size());
  bool single_block = path.steps().size() * 4 == t.block_size;
  for (std::size_t i = 0; i < path.steps().size(); ++i)
    single_block = single_block && path.steps()[i].address == head + 4 * i &&
                   (!path.steps()[i].branch || i + 1 == path.steps().size());
  const Picos cost = n * t.insn_ps;
  const Picos last_boundary = single_block ? 0 : cost - t.insn_ps;
  if (t.deadline <= t.now || t.deadline - t.now <= last_boundary) return out;
  std::uint64_t limit = (t.deadline - t.now - last_boundary - 1) / cost + 1;
  // The core charges a block's time as it starts it, so a load reads its location at the end of
  // its block. A register is stable only for reads before the next event is due: a loop that
  // loads skips only iterations that end before the deadline.
  if (path.reads_memory()) limit = std::min(limit, (t.deadline - t.now - 1) / cost);
  limit = std::min(limit, max_iterations);
  if (limit == 0) return out;

  std::uint64_t go_on = limit;
  if (sym.exit().present) {
    const Comparison& c = sym.comparisons()[sym.exit().cmp];
    if (!step[c.var]) return out;
    const auto d = static_cast<std::int64_t>(static_cast<std::int32_t>(*step[c.var]));
    if (d != 0) {
      auto goes_on = [&](std::uint32_t a) {
        const std::uint32_t flags = c.add ? add_flags(a, c.b) : sub_flags(a, c.b);
        return cond_passes(sym.exit().cond, flags) == sym.exit().continue_taken;
      };
      std::uint64_t j = 1;  // the first iteration went on
      for (unsigned round = 0; round < 64 && j < limit; ++round) {
        const std::uint32_t a = c.a0 + static_cast<std::uint32_t>(j * static_cast<std::uint64_t>(d));
        if (!goes_on(a)) break;
        const std::uint32_t r = c.add ? a + c.b : a - c.b;
        j += std::min(iterations_in_class(a, d), iterations_in_class(r, d));
      }
      go_on = std::min(j, limit);
    }
  }
  if (go_on == 0) return out;

  // The state after `go_on` iterations: the last one interpreted from its entry.
  LoopState before = s;
  const std::uint64_t k = go_on - 1;
  for (unsigned v = 0; v < kRegs; ++v)
    if (written[v] && step[v]) before.r[v] = entry[v] + static_cast<std::uint32_t>(k * *step[v]);
  std::vector<Cell> last_cells = cells;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const unsigned v = kRegs + static_cast<unsigned>(i);
    if (step[v]) last_cells[i].value.v = entry[v] + static_cast<std::uint32_t>(k * *step[v]);
  }
  Walker last(mem, head, before, false, 0, last_cells, false);
  if (!last.iterate() || last.steps().size() != path.steps().size() || last.cells().size() != cells.size())
    return out;
  for (std::size_t i = 0; i < path.steps().size(); ++i)
    if (last.steps()[i].address != path.steps()[i].address || last.steps()[i].executed != path.steps()[i].executed)
      return out;

  LoopSkip skip;
  skip.iterations = go_on;
  skip.instructions = n;
  for (unsigned i = 0; i < kRegs; ++i) skip.state.r[i] = last.reg(i).v;
  skip.state.cpsr = last.cpsr();
  for (const Cell& c : last.cells()) skip.stores.push_back({c.address, c.value.v, c.size});
  skip.low = out.low;
  skip.high = out.high;
  for (const Step& st : last.steps()) skip.path.push_back({st.address, st.executed});
  out.skip = std::move(skip);
  return out;
}

std::optional<LoopSkip> IdleSkip::plan(std::uint32_t head, const LoopState& s, const LoopTiming& t, LoopMemory& mem,
                                       std::uint64_t run) {
  if (!worth_trying(head, run)) return std::nullopt;
  const auto it = verdicts_.find(head);
  if (it != verdicts_.end() && (it->second.never || (it->second.run == run && !it->second.retry))) {
    last_head_ = head;
    last_run_ = run;
    return std::nullopt;
  }
  const bool known = it != verdicts_.end();
  LoopVerdict v = plan_loop_skip(head, s, t, mem, kMaxIterations);
  if (!v.skip) {
    Verdict& d = verdicts_[head];
    const unsigned tries = known && d.run == run ? d.tries + 1 : 1;
    // A loop that its path leaves now may wait on its next visit (a poll for FIFO room that the
    // loop filling the FIFO enters through the same head): it is tried a few times in a start.
    d = {v.never, v.leaving && !v.never && tries < kLeavingTries, run, tries, v.low, v.high};
    if (!d.retry) {
      last_head_ = head;
      last_run_ = run;
    }
    return std::nullopt;
  }
  return std::move(v.skip);
}

void IdleSkip::forget(std::uint32_t begin, std::uint32_t end) {
  std::erase_if(verdicts_, [&](const auto& e) { return e.second.low < end && begin <= e.second.high + 3; });
  last_head_ = 0;
  last_run_ = ~0ULL;
}

}  // namespace ev40
