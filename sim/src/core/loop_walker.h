// The interpreter of one iteration of a guest loop, for the idle-skip analysis (core/idle_skip.h
// says what a loop may do). The concrete pass finds the path and what it writes; the symbolic
// pass runs the same path again and also classifies every value and flag across iterations, with
// the written variables known.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/arm_subset.h"
#include "core/idle_skip.h"

namespace ev40::loop {

constexpr unsigned kMaxSteps = 64;
constexpr unsigned kMaxCells = 8;
constexpr unsigned kRegs = 15;  // r0..r14; r15 reads as the instruction's address + 8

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

// A memory location the loop stores to: a variable of the loop like a register.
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

// Interprets one iteration of the loop at `head` from state `s`. The symbolic pass is given the
// registers the concrete pass wrote, the cells it found (with their present values) and whether
// it set flags.
class Walker {
 public:
  Walker(LoopMemory& mem, std::uint32_t head, const LoopState& s, bool symbolic, std::uint32_t written_regs,
         std::vector<Cell> cells, bool entry_flags);

  // Runs from the head until it branches back there. False: the loop does not qualify.
  bool iterate();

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
  // The shifter operand: value, carry out and the kind of the carry out.
  struct Operand {
    Val val;
    bool carry;
    FlagSrc carry_src;
  };

  // A failure before any conditional instruction: no state can make the loop qualify.
  bool fail_static() {
    if (!conditional_seen_) static_failure_ = true;
    return false;
  }
  bool consume(std::uint32_t cond, bool branch, bool executed);
  Val read_reg(unsigned i, std::uint32_t pc) const { return i == 15 ? Val{pc + 8, kInvSym} : r_[i]; }
  bool write_reg(unsigned i, Val v) {
    if (i == 15) return fail_static();
    r_[i] = v;
    written_ |= 1U << i;
    return true;
  }
  FlagSrc carry_src() const { return flags_[arm::kC]; }
  bool carry() const { return cpsr_ >> 29 & 1; }
  void set_flags(std::uint32_t value, FlagSrc n, FlagSrc z, FlagSrc c, FlagSrc v, std::uint32_t mask);

  bool shifter(std::uint32_t insn, std::uint32_t pc, Operand& out);
  bool shifted_register(std::uint32_t insn, std::uint32_t pc, Operand& out);
  bool execute(std::uint32_t insn, std::uint32_t pc, bool executed);
  bool data_processing(std::uint32_t insn, std::uint32_t pc, bool executed);
  bool logical(std::uint32_t insn, std::uint32_t r, Sym sym, const Operand& o2);
  bool arithmetic(std::uint32_t insn, const Val& a, const Val& b);
  bool address(std::uint32_t insn, std::uint32_t pc, std::uint32_t offset, Sym offset_sym, std::uint32_t& out);
  bool word_or_byte(std::uint32_t insn, std::uint32_t pc, bool executed);
  bool halfword(std::uint32_t insn, std::uint32_t pc, bool executed);
  int find_cell(std::uint32_t addr, unsigned size) const;
  bool load(unsigned rd, std::uint32_t addr, unsigned size, bool is_signed);
  bool store(unsigned rd, std::uint32_t addr, unsigned size, std::uint32_t pc);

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

}  // namespace ev40::loop
