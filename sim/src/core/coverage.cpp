/*
 * Counts how often each word of a code image ran and which way its conditional branches went.
 * on_block marks where a block starts and ends and leaves a closing branch pending, which the next
 * block or counts() settles through judge_branch. Iterations jumped over by idle skipping arrive
 * through skipped() and are kept apart until counts() adds them in.
 */
#include "core/coverage.h"

#include <algorithm>

#include "core/arm_subset.h"
#include "core/cpu.h"
#include "core/errors.h"

namespace ev40 {

CodeCounts& CodeCounts::operator+=(const CodeCounts& other) {
  // The shorter side grows with zeros, so counts of different lengths can be summed.
  if (executed.size() < other.executed.size()) {
    executed.resize(other.executed.size());
    taken.resize(other.executed.size());
    not_taken.resize(other.executed.size());
  }
  for (std::size_t i = 0; i < other.executed.size(); ++i) {
    executed[i] += other.executed[i];
    taken[i] += other.taken[i];
    not_taken[i] += other.not_taken[i];
  }
  return *this;
}

std::uint8_t branch_condition(std::uint32_t insn) {
  const std::uint32_t cond = insn >> 28;
  if (cond >= 14) return kNoBranch;
  const bool writes_pc = [&] {
    if ((insn & 0x0ffffff0U) == 0x012fff10U) return true;                           // BX
    if ((insn & 0x0e000000U) == 0x0a000000U) return true;                           // B, BL
    if ((insn & 0x0c100000U) == 0x04100000U) return (insn >> 12 & 15) == 15;        // LDR
    if ((insn & 0x0e100000U) == 0x08100000U) return (insn & 0x8000U) && !(insn & (1U << 22));  // LDM
    if ((insn & 0x0c000000U) == 0) {                                                // data processing
      const std::uint32_t op = insn >> 21 & 15;
      const bool extra = !(insn & (1U << 25)) && (insn & 0x90U) == 0x90U;          // multiply, halfword
      // Opcodes 8 to 11 only compare and write no register. For example 0x01a0f00e (MOVEQ pc, lr)
      // has opcode 13, S clear and Rd 15, so it yields condition 0.
      return !extra && (op < 8 || op > 11) && !(insn & (1U << 20)) && (insn >> 12 & 15) == 15;
    }
    return false;
  }();
  return writes_pc ? static_cast<std::uint8_t>(cond) : kNoBranch;
}

std::uint32_t branch_target(std::uint32_t insn, std::uint32_t address) {
  const arm::Form form = arm::form_of(insn);
  return form == arm::Form::kBranch || form == arm::Form::kBranchLink ? arm::branch_target(insn, address) : 0;
}

// AL and the unused 0xf pass: a conditional branch is never recorded with them.
bool condition_passes(std::uint8_t cond, std::uint32_t cpsr) {
  return cond >= 0xe || condition_passes(std::uint32_t{cond} << 28, cpsr);
}

CodeCounter::CodeCounter(Cpu& cpu, std::uint32_t base, std::vector<std::uint8_t> conditions,
                         std::vector<std::uint32_t> targets)
    : cpu_(cpu), base_(base), bytes_(4 * std::uint64_t{conditions.size()}), cond_(std::move(conditions)), target_(std::move(targets)) {
  const std::size_t words = cond_.size();
  target_.resize(words);
  // The extra slot takes the end mark of a block that reaches the image's last word.
  starts_.assign(words + 1, 0);
  ends_.assign(words + 1, 0);
  skipped_.assign(words, 0);
  taken_.assign(words, 0);
  not_taken_.assign(words, 0);
  if (uc_hook_add(cpu_.engine(), &hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&CodeCounter::on_block), this, 1, 0) !=
      UC_ERR_OK)
    throw EmulationFault("cannot add the coverage hook");
  cpu_.set_skip_observer([this](const LoopSkip& s) { skipped(s); });
}

CodeCounter::~CodeCounter() {
  // Both registrations hold this object's address, so they must go before it does; the Cpu has to
  // outlive the counter.
  cpu_.set_skip_observer({});
  uc_hook_del(cpu_.engine(), hook_);
}

void CodeCounter::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  auto* c = static_cast<CodeCounter*>(self);
  // Comes before the range check, because the branch may have led out of the image.
  if (c->has_pending_) c->judge_branch(address);
  const std::size_t first = c->word_of(address);
  if (first >= c->cond_.size()) return;
  const std::size_t end = std::min(first + std::max<std::size_t>(size >> 2, 1), c->cond_.size());
  ++c->starts_[first];
  ++c->ends_[end];
  if (c->cond_[end - 1] != kNoBranch) {
    c->pending_ = end - 1;
    c->has_pending_ = true;
  }
}

void CodeCounter::judge_branch(std::uint64_t next) {
  has_pending_ = false;
  const std::uint32_t at = base_ + 4 * static_cast<std::uint32_t>(pending_);
  const std::uint32_t rom_at = 4 * static_cast<std::uint32_t>(pending_);  // the same word run from ROM
  const std::uint32_t target = target_[pending_];
  bool taken;
  // A target equal to the next instruction says nothing by address, so it falls through to the
  // flags. With base 0x0c000000, word 4 and target 0x0c000100, a next block at 0x0c000100 or 0x100
  // means taken, and one at 0x0c000014 or 0x14 means not taken.
  if (target != 0 && target != at + 4 && (next == target || next == target - base_)) {
    taken = true;
  } else if (target != at + 4 && (next == at + 4 || next == rom_at + 4)) {
    taken = false;
  } else {
    taken = condition_passes(cond_[pending_], cpu_.cpsr());
  }
  if (taken)
    ++taken_[pending_];
  else
    ++not_taken_[pending_];
}

void CodeCounter::skipped(const LoopSkip& skip) {
  for (const LoopStep& st : skip.path) {
    const std::size_t w = word_of(st.address);
    if (w >= cond_.size()) continue;
    // A step whose condition failed counts as executed too, just as it does within a block.
    skipped_[w] += skip.iterations;
    if (cond_[w] != kNoBranch) (st.executed ? taken_[w] : not_taken_[w]) += skip.iterations;
  }
}

CodeCounts CodeCounter::counts() {
  // No 32-bit address equals this value, so the flags decide. Judging clears the pending branch,
  // so the next block cannot count it again.
  if (has_pending_) judge_branch(~0ULL);
  CodeCounts out(cond_.size());
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < cond_.size(); ++i) {
    // A block over words 2 to 4 adds one to starts_[2] and ends_[5], so the running sum is 1 for
    // words 2, 3 and 4 and back to 0 at word 5.
    running += starts_[i];
    running -= ends_[i];
    out.executed[i] = running + skipped_[i];
  }
  out.taken = taken_;
  out.not_taken = not_taken_;
  return out;
}

}  // namespace ev40
