// The core as the firmware sees it: exception entry, bus errors, SDRAM availability, interrupt
// delivery, idle, clocking of instructions, watchdog reset, debugger start.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/cpu.h"
#include "core/debugger.h"
#include "board/s3cev40.h"
#include "common/registers.h"
#include "soc/clock_power.h"

namespace ev40 {
namespace {

constexpr std::uint32_t kBranchSelf = 0xeafffffe;

// A ROM image assembled from words at given addresses; the rest is `b .`, so every vector that
// is taken parks the core where the test can see it.
struct Rom {
  std::map<std::uint32_t, std::vector<std::uint32_t>> code;
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint32_t> words(0x400, kBranchSelf);
    words[0] = 0xea00003e;  // b 0x100
    for (const auto& [addr, ws] : code)
      for (std::size_t i = 0; i < ws.size(); ++i) words[addr / 4 + i] = ws[i];
    std::vector<std::uint8_t> out;
    for (auto w : words)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
  }
};

struct CoreTest : ::testing::Test {
  Machine m;
  void boot(const Rom& rom) {
    m.log().keep_in_memory(true);
    m.program_rom(rom.bytes());
    m.reset(ResetCause::kPower);
  }
  std::uint32_t mode() { return m.cpu().cpsr() & 0x1f; }
  std::uint32_t lr() { return m.cpu().reg(UC_ARM_REG_LR); }
  std::uint32_t spsr() { return m.cpu().reg(UC_ARM_REG_SPSR); }
  bool logged(const std::string& fragment) {
    for (const auto& l : m.log().lines())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
};

TEST_F(CoreTest, ExceptionsEnterTheirVectorsWithTheCoresLinkAndSavedStatus) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> code;  // at 0x100
    std::uint32_t vector, mode, lr;
  };
  const Case cases[] = {
      // mov r0,#1; swi 0
      {"swi", {0xe3a00001, 0xef000000}, 0x08, Cpu::kSvc, 0x108},
      // mov r0,#1; undefined instruction at 0x104
      {"undefined", {0xe3a00001, 0xe7f000f0}, 0x04, Cpu::kUnd, 0x108},
      // mov r1,#0x80000000; mov r2,#2; ldr r3,[r1] at 0x108; mov r4,#4
      {"data abort", {0xe3a01102, 0xe3a02002, 0xe5913000, 0xe3a04004}, 0x10, Cpu::kAbt, 0x110},
      // mov r1,#0x80000000; mov pc,r1
      {"prefetch abort", {0xe3a01102, 0xe1a0f001}, 0x0c, Cpu::kAbt, 0x80000004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine fresh;
    Rom rom;
    rom.code[0x100] = c.code;
    fresh.program_rom(rom.bytes());
    fresh.reset(ResetCause::kPower);
    fresh.run_for(kPicosPerMs);
    EXPECT_EQ(fresh.cpu().pc(), c.vector);
    EXPECT_EQ(fresh.cpu().cpsr() & 0x3f, c.mode);  // ARM state
    EXPECT_TRUE(fresh.cpu().cpsr() & Cpu::kIBit);
    EXPECT_EQ(fresh.cpu().reg(UC_ARM_REG_LR), c.lr);
    EXPECT_EQ(fresh.cpu().reg(UC_ARM_REG_SPSR), Cpu::kSvc | Cpu::kIBit | Cpu::kFBit);
    EXPECT_EQ(fresh.cpu().reg(UC_ARM_REG_R4), 0U) << "nothing after the faulting instruction ran";
  }
}

TEST_F(CoreTest, BusErrorsAreLoggedWithAddressAndPc) {
  Rom rom;
  // mov r1,#0x80000000; str r0,[r1,#4] at 0x104 (unmapped); then the abort vector parks.
  rom.code[0x100] = {0xe3a01102, 0xe5810004};
  boot(rom);
  m.run_for(kPicosPerMs);
  EXPECT_EQ(m.cpu().pc(), 0x10U);
  EXPECT_TRUE(logged("\"type\":\"bus-error\",\"address\":2147483652,\"pc\":260,\"write\":true"));
}

TEST_F(CoreTest, WritingRomIsABusError) {
  Rom rom;
  rom.code[0x100] = {0xe3a01c02, 0xe5810000};  // mov r1,#0x200; str r0,[r1]
  boot(rom);
  m.run_for(kPicosPerMs);
  EXPECT_EQ(m.cpu().pc(), 0x10U);
  EXPECT_TRUE(logged("\"address\":512,\"pc\":260,\"write\":true"));
  EXPECT_EQ(m.rom()[0x200], 0xfe);
}

TEST_F(CoreTest, SdramIsABusErrorUntilTheMemoryControllerSetsItUp) {
  Rom rom;
  // ldr r1,[pc,#0x38]: r1 = 0x0c000000 (literal at 0x140); ldr r2,[r1] at 0x104.
  rom.code[0x100] = {0xe59f1038, 0xe5912000};
  rom.code[0x140] = {0x0c000000};
  boot(rom);
  m.run_for(kPicosPerMs);
  EXPECT_EQ(m.cpu().pc(), 0x10U);
  EXPECT_TRUE(logged("\"address\":201326592,\"pc\":260"));

  // Bank 6 as SDRAM with refresh: the same access works.
  Machine ok;
  ok.program_rom(rom.bytes());
  ok.reset(ResetCause::kPower);
  ok.write32(test::reg(ok, "BANKCON6"), 0x00018000);
  ok.write32(test::reg(ok, "REFRESH"), 0x0086041b);
  ok.sdram()[0] = 0x5a;
  ok.run_for(kPicosPerMs);
  EXPECT_EQ(ok.cpu().reg(UC_ARM_REG_R2), 0x5aU);
  EXPECT_EQ(ok.cpu().pc(), 0x108U);
}

// A power reset clears SDRAM whoever wrote it, also after resets that found nothing to clear.
TEST_F(CoreTest, PowerResetClearsWhatTheGuestAndTheHostWroteToSdram) {
  Rom rom;
  // ldr r1,[pc,#0x38]: r1 = 0x0c000000 (literal at 0x140); mov r0,#0x5a; str r0,[r1,#16]
  rom.code[0x100] = {0xe59f1038, 0xe3a0005a, 0xe5810010};
  rom.code[0x140] = {0x0c000000};
  boot(rom);
  m.write32(test::reg(m, "BANKCON6"), 0x00018000);
  m.write32(test::reg(m, "REFRESH"), 0x0086041b);
  m.run_for(kPicosPerMs);
  ASSERT_EQ(m.read32(0x0c000010), 0x5aU) << "the guest's store";
  m.reset(ResetCause::kButton);
  EXPECT_EQ(m.read32(0x0c000010), 0x5aU) << "a button reset keeps SDRAM";
  m.reset(ResetCause::kPower);
  EXPECT_EQ(m.read32(0x0c000010), 0U);
  m.reset(ResetCause::kPower);
  m.reset(ResetCause::kPower);
  m.write32(0x0c000020, 0x12345678);  // the host, with SDRAM not yet set up for the guest
  m.reset(ResetCause::kPower);
  EXPECT_EQ(m.read32(0x0c000020), 0U);
  m.sdram()[0x30] = 7;
  m.reset(ResetCause::kPower);
  EXPECT_EQ(m.read32(0x0c000030), 0U);
  m.write32(test::reg(m, "BANKCON6"), 0x00018000);
  m.write32(test::reg(m, "REFRESH"), 0x0086041b);
  m.run_for(kPicosPerMs);
  m.reset(ResetCause::kPower);
  EXPECT_EQ(m.read32(0x0c000010), 0U) << "the guest's store after resets with nothing to clear";
}

// Timer 0 one-shot: 8 MHz / 1 / 2 = 4 MHz, 400 ticks = 100 us; vectored, unmasked; core in `b .`
// at 0x100 with IRQ enabled.
void arm_timer0_interrupt(Machine& m, bool vectored) {
  m.write32(test::reg(m, "INTCON"), vectored ? 1 : 5);
  m.write32(test::reg(m, "INTMSK"), 0x07ffffff & ~((1U << 26) | (1U << 13)));
  m.write32(test::reg(m, "TCNTB0"), 400);
  m.write32(test::reg(m, "TCON"), 0x2);  // manual update
  m.write32(test::reg(m, "TCON"), 0x1);  // start, one-shot
  m.cpu().set_reg(UC_ARM_REG_CPSR, Cpu::kSvc);
}

TEST_F(CoreTest, IrqEntersTheSourcesVectorInVectoredModeAnd0x18Otherwise) {
  for (const bool vectored : {true, false}) {
    SCOPED_TRACE(vectored ? "vectored" : "non-vectored");
    Machine fresh;
    Rom rom;
    rom.code[0x100] = {kBranchSelf};
    fresh.program_rom(rom.bytes());
    fresh.reset(ResetCause::kPower);
    fresh.run_for(10 * kPicosPerUs);
    arm_timer0_interrupt(fresh, vectored);
    fresh.run_for(99 * kPicosPerUs);
    EXPECT_EQ(fresh.cpu().pc(), 0x100U) << "not before the timer runs out";
    fresh.run_for(2 * kPicosPerUs);
    EXPECT_EQ(fresh.cpu().pc(), vectored ? 0x60U : 0x18U);
    EXPECT_EQ(fresh.cpu().cpsr() & 0xff, Cpu::kIrq | Cpu::kIBit);
    EXPECT_EQ(fresh.cpu().reg(UC_ARM_REG_LR), 0x104U);
    EXPECT_EQ(fresh.cpu().reg(UC_ARM_REG_SPSR), static_cast<std::uint32_t>(Cpu::kSvc));
  }
}

TEST_F(CoreTest, ASourceStillPendingAfterItsHandlerReturnsIsTakenAgain) {
  for (const bool acknowledge : {false, true}) {
    SCOPED_TRACE(acknowledge ? "acknowledged" : "not acknowledged");
    Machine fresh;
    Rom rom;
    rom.code[0x100] = {kBranchSelf};
    // Timer-0 vector: add r5,r5,#1; [ldr r0,=I_ISPC; mov r1,#0x2000; str r1,[r0]]; subs pc,lr,#4
    rom.code[0x60] = {0xea000040};  // b 0x168
    if (acknowledge)
      rom.code[0x168] = {0xe2855001, 0xe59f0010, 0xe3a01a02, 0xe5801000, 0xe25ef004, 0, 0, test::reg(fresh, "I_ISPC")};
    else
      rom.code[0x168] = {0xe2855001, 0xe25ef004};
    fresh.program_rom(rom.bytes());
    fresh.reset(ResetCause::kPower);
    arm_timer0_interrupt(fresh, true);
    fresh.run_for(kPicosPerMs);
    if (acknowledge)
      EXPECT_EQ(fresh.cpu().reg(UC_ARM_REG_R5), 1U);
    else
      EXPECT_GT(fresh.cpu().reg(UC_ARM_REG_R5), 100U);
  }
}

TEST_F(CoreTest, InstructionsCostCpiCyclesOfTheCurrentClock) {
  Rom rom;
  rom.code[0x100] = {kBranchSelf};
  boot(rom);
  std::uint64_t before = m.cpu().instructions();
  m.run_for(kPicosPerMs);
  EXPECT_NEAR(static_cast<double>(m.cpu().instructions() - before), 4000, 2);  // 8 MHz, 2 cycles each
  m.write32(test::reg(m, "PLLCON"), 0x38021);  // 64 MHz
  EXPECT_EQ(m.clocks().mclk_hz(), 64'000'000U);
  before = m.cpu().instructions();
  m.run_for(kPicosPerMs);
  EXPECT_NEAR(static_cast<double>(m.cpu().instructions() - before), 32000, 2);
}

// Thumb code costs its instructions as ARM code does: a ROM that switches to Thumb state and
// counts in a two-instruction loop (4 bytes at a word address, a block no size tells from ARM)
// keeps time, stays in Thumb state across runs, and is not skipped as idle (the analysis reads
// only ARM code).
TEST_F(CoreTest, ThumbInstructionsCostWhatArmInstructionsCost) {
  Rom rom;
  rom.code[0x100] = {0xe28f0001, 0xe12fff10,  // add r0, pc, #1; bx r0: Thumb at 0x108
                     0x46c02100,              // movs r1, #0; mov r8, r8
                     0xe7fd3101};             // 0x10c: adds r1, #1; b 0x10c
  boot(rom);
  for (int run = 0; run < 10; ++run) m.run_for(100 * kPicosPerUs);  // 4000 instructions at 8 MHz
  EXPECT_TRUE(m.cpu().cpsr() & Cpu::kTBit);
  EXPECT_EQ(m.now(), kPicosPerMs);
  EXPECT_NEAR(static_cast<double>(m.cpu().instructions()), 4000, 2);
  // b 0x100, add, bx, movs, mov: then two instructions an iteration.
  EXPECT_NEAR(static_cast<double>(m.cpu().reg(UC_ARM_REG_R1)), (4000 - 5) / 2.0, 2);
  EXPECT_EQ(m.cpu().idle_skip().skips(), 0U);
}

// A block is charged at its start; a breakpoint inside it gives back what did not run, at the
// rate the block was charged at even when the block itself changed the clock.
TEST_F(CoreTest, ABreakpointAfterAClockChangeInItsBlockStopsAtTheExactTime) {
  Rom rom;
  rom.code[0x100] = {0xe59f0018, 0xe59f1018, 0xe5801000,  // ldr r0,=PLLCON; ldr r1,=64 MHz; str r1,[r0]
                     0xe3a02001, 0xe3a03002, 0xe3a04003,  // mov r2,#1; mov r3,#2; mov r4,#3 (breakpoint)
                     kBranchSelf, 0, test::reg(m, "PLLCON"), 0x38021};
  boot(rom);
  Debugger debugger(m);
  ASSERT_TRUE(debugger.add_breakpoint(0x114));
  Picos stopped_at = 0;
  std::uint64_t executed = 0;
  m.set_debug_hook([&] {
    stopped_at = m.now();
    executed = m.cpu().instructions();
    debugger.remove_all();
  });
  m.run_for(10 * kPicosPerUs);
  // b 0x100 and five instructions of the block, at 8 MHz and 2 cycles each.
  EXPECT_EQ(executed, 6U);
  EXPECT_EQ(stopped_at, 6 * 250 * kPicosPerNs);
  EXPECT_EQ(m.cpu().reg(UC_ARM_REG_R4), 3U) << "the run went on from the breakpoint";
}

TEST_F(CoreTest, IdleHaltsTheCoreUntilAnInterrupt) {
  Rom rom;
  // ldr r0,=CLKCON; ldr r1,[r0]; orr r1,r1,#4; str r1,[r0]; b .
  rom.code[0x100] = {0xe59f0038, 0xe5901000, 0xe3811004, 0xe5801000, kBranchSelf};
  rom.code[0x140] = {test::reg(m, "CLKCON")};
  boot(rom);
  arm_timer0_interrupt(m, true);
  const std::uint64_t before = m.cpu().instructions();
  m.run_for(50 * kPicosPerUs);
  EXPECT_TRUE(m.clocks().idle());
  EXPECT_LT(m.cpu().instructions() - before, 10U);
  m.run_for(60 * kPicosPerUs);
  EXPECT_FALSE(m.clocks().idle());
  EXPECT_EQ(m.cpu().pc(), 0x60U);
  EXPECT_EQ(m.cpu().reg(UC_ARM_REG_LR), 0x114U);
}

TEST_F(CoreTest, TheWatchdogResetsTheBoardUnlessStopped) {
  Rom rom;
  rom.code[0x100] = {kBranchSelf};
  boot(rom);
  m.run_for(10 * kPicosPerS);
  EXPECT_TRUE(logged("\"type\":\"reset\",\"cause\":\"watchdog\""));

  Machine stopped;
  stopped.log().keep_in_memory(true);
  // ldr r0,=WTCON; mov r1,#0; str r1,[r0]; b .
  rom.code[0x100] = {0xe59f0038, 0xe3a01000, 0xe5801000, kBranchSelf};
  rom.code[0x140] = {test::reg(stopped, "WTCON")};
  stopped.program_rom(rom.bytes());
  stopped.reset(ResetCause::kPower);
  stopped.run_for(12 * kPicosPerS);
  for (const auto& l : stopped.log().lines()) EXPECT_EQ(l.find("watchdog"), std::string::npos) << l;
}

TEST_F(CoreTest, DebuggerStartSetsStacksModeAndEntry) {
  const std::vector<std::uint8_t> image = {0xfe, 0xff, 0xff, 0xea};  // b .
  m.debugger_start(image, 0x0c100000, 0x0c100000);
  Cpu& cpu = m.cpu();
  EXPECT_EQ(cpu.cpsr() & 0xff, static_cast<std::uint32_t>(Cpu::kSvc));
  EXPECT_EQ(cpu.pc(), 0x0c100000U);
  EXPECT_EQ(cpu.banked_sp(Cpu::kSvc), 0x0c7ff100U);
  EXPECT_EQ(cpu.banked_sp(Cpu::kIrq), 0x0c7ff400U);
  EXPECT_EQ(cpu.banked_sp(Cpu::kFiq), 0x0c7ff500U);
  EXPECT_EQ(cpu.banked_sp(Cpu::kAbt), 0x0c7ff300U);
  EXPECT_EQ(cpu.banked_sp(Cpu::kUnd), 0x0c7ff200U);
  EXPECT_EQ(m.rom()[3], 0xea);
  EXPECT_EQ(m.run_for(kPicosPerMs), Machine::Stop::kDeadline);
  EXPECT_EQ(cpu.pc(), 0x0c100000U) << "runs from SDRAM";
}

TEST_F(CoreTest, HostRewritesOfCodeTakeEffect) {
  Rom rom;
  rom.code[0x100] = {0xe3a00001, kBranchSelf};  // mov r0,#1; b .
  boot(rom);
  m.run_for(kPicosPerMs);
  EXPECT_EQ(m.cpu().reg(UC_ARM_REG_R0), 1U);
  rom.code[0x100] = {0xe3a00002, kBranchSelf};  // mov r0,#2; b .
  m.program_rom(rom.bytes());
  m.reset(ResetCause::kButton);
  m.run_for(kPicosPerMs);
  EXPECT_EQ(m.cpu().reg(UC_ARM_REG_R0), 2U);
}

TEST_F(CoreTest, OversizedRomIsRefused) {
  const std::vector<std::uint8_t> big((2U << 20) + 1, 0);
  EXPECT_THROW(m.program_rom(big), std::exception);
}

}  // namespace
}  // namespace ev40
