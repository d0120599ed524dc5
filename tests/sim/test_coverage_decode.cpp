// Coverage's view of ARM code: which instructions are conditional branches (they give BRDA
// records), where a B or BL goes, and the conditions against the flags.
#include <gtest/gtest.h>

#include "core/coverage.h"

namespace ev40 {
namespace {

// The tests check three pure lookups with tables: from an instruction word to its condition code
// or kNoBranch, from a word and its address to the destination, and from a condition code and
// flags to pass or fail. No machine or program is loaded, so a new case is just one more row.
TEST(CoverageDecode, ConditionalInstructionsThatWriteThePcAreBranches) {
  const struct {
    std::uint32_t insn;
    std::uint8_t cond;
    const char* text;
  } cases[] = {
      {0x0a000000, 0, "beq +8"},
      {0x1afffffe, 1, "bne ."},
      {0xcb000010, 12, "blgt"},
      {0x112fff1e, 1, "bxne lr"},
      {0x149df004, 1, "ldrne pc, [sp], #4"},
      {0x08bd8010, 0, "ldmfdeq sp!, {r4, pc}"},
      {0x11a0f00e, 1, "movne pc, lr"},
      {0xea000000, kNoBranch, "b (always)"},
      {0xeb000000, kNoBranch, "bl (always)"},
      {0xe12fff1e, kNoBranch, "bx lr (always)"},
      {0x08bd0010, kNoBranch, "ldmfdeq sp!, {r4}"},
      {0x08fd8000, kNoBranch, "ldmfdeq sp!, {pc}^ (restores the CPSR)"},
      {0x11b0f00e, kNoBranch, "movnes pc, lr (restores the CPSR)"},
      {0x12800001, kNoBranch, "addne r0, r0, #1"},
      {0x13500000, kNoBranch, "cmpne r0, #0"},
      {0x1580f000, kNoBranch, "strne pc, [r0]"},
      {0x11d0f0b0, kNoBranch, "ldrneh pc, [r0]"},
      {0xfa000000, kNoBranch, "blx (unconditional space)"},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_condition(c.insn), c.cond) << c.text;
}

TEST(CoverageDecode, TargetsOfBAndBl) {
  // An ARM branch counts words from its own address plus 8. Offset 0 gives 0x0c100000 + 8 =
  // 0x0c100008; the offset -2 in the next row gives 0x0c100010 + 8 - 8, the branch itself.
  EXPECT_EQ(branch_target(0x0a000000, 0x0c100000), 0x0c100008u);   // beq +8
  EXPECT_EQ(branch_target(0x1afffffe, 0x0c100010), 0x0c100010u);   // bne .
  EXPECT_EQ(branch_target(0x0bfffffd, 0x0c100010), 0x0c10000cu);   // bleq -4
  EXPECT_EQ(branch_target(0x112fff1e, 0x0c100010), 0u);            // bxne lr: computed
}

TEST(CoverageDecode, ConditionsAgainstTheFlags) {
  constexpr std::uint32_t N = 1U << 31, Z = 1U << 30, C = 1U << 29, V = 1U << 28;
  const struct {
    std::uint8_t cond;
    std::uint32_t flags;
    bool passes;
  } cases[] = {
      {0, Z, true},      {0, 0, false},     {1, 0, true},      {2, C, true},       {3, C, false},
      {4, N, true},      {5, N, false},     {6, V, true},      {7, V, false},      {8, C, true},
      {8, C | Z, false}, {9, Z, true},      {9, C, false},     {10, N | V, true},  {10, N, false},
      {11, N, true},     {12, 0, true},     {12, Z, false},    {12, N, false},     {13, Z, true},
      {13, V, true},     {13, N | V, false}, {14, 0, true},
  };
  // Or-ing in 0x13 sets mode bits below the flags, so a condition that looked at more than the top
  // four bits would fail. The cast to int prints the code as a number, where a uint8_t would print
  // as a character.
  for (const auto& c : cases) EXPECT_EQ(condition_passes(c.cond, c.flags | 0x13), c.passes) << int(c.cond) << " " << c.flags;
}

}  // namespace
}  // namespace ev40
