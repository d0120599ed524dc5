// Execution counts of a code image, for coverage: how often each instruction word ran and how often
// each conditional branch was taken and not taken, counted from the basic blocks the core runs.
//
// Modelling choices:
// - A block hook of its own counts, added only while a counter exists: runs without coverage pay
//   nothing, and the core's own block hook stays as it is. It runs after the core's hook, and
//   not at all for a block the core's hook refuses (Unicorn calls no further hook once one has
//   stopped the engine): the block runs, and is counted, when the core starts it next.
// - A block is counted as a whole at its start, as the core charges its time: the instructions
//   after an abort inside it count as run, and so do those after a debugger stop in its middle,
//   which count again when the core resumes there.
// - A block's execution is two counters, at its first word and after its last, so that the count of
//   every word is their running sum whatever the sizes Unicorn cuts blocks to.
// - The image runs at its link addresses (SDRAM) and, before the start-up code has copied it, from
//   ROM at 0: both count as the image's words.
// - A conditional instruction that writes the PC (B, BL, BX, LDR, LDM, data processing; not those
//   that also restore the CPSR) ends its block; whether it was taken is decided at the next block:
//   by its address when that is the instruction after the branch or the target of a B or BL, else
//   (an exception entered in between, a computed target) from the condition flags, which neither
//   the branch nor entering an exception changes.
// - Loops that idle skipping jumps over are counted iteration by iteration from the path the skip
//   reports: the counts are those of the run with every iteration executed.
// - ARM state only: a Thumb block is counted by its words, its branches are not judged.
#pragma once

#include <cstdint>
#include <vector>

#include <unicorn/unicorn.h>

namespace ev40 {

class Cpu;
struct LoopSkip;

// The counts of an image's words, as summed over runs.
struct CodeCounts {
  std::vector<std::uint64_t> executed, taken, not_taken;  // per word
  explicit CodeCounts(std::size_t words = 0) : executed(words), taken(words), not_taken(words) {}
  CodeCounts& operator+=(const CodeCounts& other);
};

// The condition (0..14) of a conditional ARM instruction that writes the PC, or kNoBranch.
inline constexpr std::uint8_t kNoBranch = 0xff;
std::uint8_t branch_condition(std::uint32_t insn);
// The target of a B or BL at `address`, 0 for any other instruction.
std::uint32_t branch_target(std::uint32_t insn, std::uint32_t address);
// Whether the condition passes with the flags of `cpsr`.
bool condition_passes(std::uint8_t cond, std::uint32_t cpsr);

class CodeCounter {
 public:
  // Counts the code of an image linked at `base` as `cpu` runs it; `conditions` has, for each word
  // of the image, its branch_condition() (kNoBranch for data and for anything but a branch), and
  // `targets` its branch_target().
  CodeCounter(Cpu& cpu, std::uint32_t base, std::vector<std::uint8_t> conditions, std::vector<std::uint32_t> targets);
  ~CodeCounter();
  CodeCounter(const CodeCounter&) = delete;
  CodeCounter& operator=(const CodeCounter&) = delete;

  // The counts so far (a branch that ended the last block is judged with the flags now).
  CodeCounts counts();
  std::uint32_t base() const { return base_; }
  std::size_t words() const { return cond_.size(); }

 private:
  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  void judge_branch(std::uint64_t next);
  void skipped(const LoopSkip& skip);
  // The image's word at `address` (either of its two places), or words() if outside.
  std::size_t word_of(std::uint64_t address) const {
    std::uint64_t off = address - base_;
    if (off >= bytes_) off = address;
    return off < bytes_ ? static_cast<std::size_t>(off >> 2) : cond_.size();
  }

  Cpu& cpu_;
  std::uint32_t base_;
  std::uint64_t bytes_;
  uc_hook hook_ = 0;
  std::vector<std::uint8_t> cond_;                  // per word: branch_condition or kNoBranch
  std::vector<std::uint32_t> target_;               // per word: a B or BL's target, else 0
  std::vector<std::uint64_t> starts_, ends_;        // blocks starting at a word, ending before it
  std::vector<std::uint64_t> skipped_;              // executions in skipped iterations
  std::vector<std::uint64_t> taken_, not_taken_;
  std::size_t pending_ = 0;                         // word of the branch that ended the last block
  bool has_pending_ = false;
};

}  // namespace ev40
