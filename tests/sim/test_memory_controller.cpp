/*
 * Checks when the memory controller declares bank 6 usable as SDRAM, and how its registers and the
 * two system configuration registers store values. Readiness depends on two registers together,
 * the memory type in BANKCON6 and the refresh enable in REFRESH, so the tests write them in
 * different orders and widths and query sdram_ready() after each step. A counter on the change
 * callback shows which writes are announced.
 */
#include "soc/memory_controller.h"

#include <array>

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

// The start-up code's table, stored to BWSCON..MRSRB7 in this order.
constexpr std::array<std::uint32_t, 13> kMemconf = {0x01000000, 0x00000400, 0x00007ffc, 0x00000000, 0x00007ffc,
                                                    0x00000000, 0x00000000, 0x00018000, 0x00000000, 0x0086041b,
                                                    0x00000016, 0x00000020, 0x00000000};

class MemoryControllerTest : public SocFixture {
 protected:
  // The constructor body runs after `changes` is initialised, so the callback has a valid counter
  // from the start.
  MemoryControllerTest() { mc.on_change([this] { ++changes; }); }
  MemoryController mc{ctx};
  const std::uint32_t kBankcon6 = reg(mc, "BANKCON6"), kRefresh = reg(mc, "REFRESH");
  int changes = 0;
};

TEST_F(MemoryControllerTest, ResetStateHasNoSdram) {
  EXPECT_FALSE(mc.sdram_ready());
  // BANKCON6 resets to memory type 00 and REFRESH to 0x2c0000, where bit 23 is clear, so both
  // conditions for SDRAM fail.
  const std::array<std::uint32_t, 13> expected = {0x2, 0x700, 0x700, 0x700, 0x700, 0x700, 0x700,
                                                  0x8, 0x8, 0x2c0000, 0, 0, 0};
  for (std::uint32_t i = 0; i < 13; ++i) EXPECT_EQ(mc.read(4 * i, 4), expected[i]) << "register " << i;
}

TEST_F(MemoryControllerTest, StartupTableMakesBank6Sdram) {
  for (std::uint32_t i = 0; i < 13; ++i) {
    mc.write(4 * i, kMemconf[i], 4);
    // Usable once both BANKCON6 (register 7) and REFRESH (register 9) hold their values.
    EXPECT_EQ(mc.sdram_ready(), i >= 9) << "after register " << i;
  }
  EXPECT_TRUE(mc.sdram_ready());
  // One call for each write, even the last, which stores the 0 that the register already held.
  EXPECT_EQ(changes, 13);
  for (std::uint32_t i = 1; i < 13; ++i) EXPECT_EQ(mc.read(4 * i, 4), kMemconf[i]) << "register " << i;
  // Bank 0's width comes from the boot pins (16 bits), whatever is written.
  EXPECT_EQ(mc.read(0, 4), kMemconf[0] | 0x2);
}

TEST_F(MemoryControllerTest, SdramNeedsBothMemoryTypeAndRefresh) {
  struct Case {
    std::uint32_t bankcon6, refresh;
    bool ready;
  };
  // SDRAM needs both type bits of BANKCON6 (0x18000) and bit 23 of REFRESH. The last case sets bit
  // 0 of BANKCON6 and clears the other REFRESH bits to show that they do not count.
  const Case cases[] = {
      {0x18000, 0x86041b, true},   {0x18000, 0x06041b, false},  // refresh off
      {0x08000, 0x86041b, false},  {0x10000, 0x86041b, false},  // memory type 01, 10
      {0x18001, 0x800000, true},
  };
  for (const auto& c : cases) {
    mc.write(kBankcon6, c.bankcon6, 4);
    mc.write(kRefresh, c.refresh, 4);
    EXPECT_EQ(mc.sdram_ready(), c.ready) << std::hex << c.bankcon6 << " " << c.refresh;
  }
  // A byte store into the top of REFRESH turns refresh off (and back on).
  mc.write(kRefresh + 2, 0x06, 1);
  // The byte at offset 2 holds bits 16 to 23, so 0x800000 became 0x060000 with bit 23 clear.
  // Writing 0x86 next sets it again.
  EXPECT_FALSE(mc.sdram_ready());
  mc.write(kRefresh + 2, 0x86, 1);
  EXPECT_TRUE(mc.sdram_ready());
  mc.reset();
  EXPECT_FALSE(mc.sdram_ready());
}

TEST_F(MemoryControllerTest, UnknownOffsetsAreGuestErrors) {
  // 0x34 is 4 x 13, the first offset past the last register. The refused write must not reach the
  // change callback.
  mc.write(0x34, 1, 4);
  EXPECT_EQ(mc.read(0x38, 4), 0u);
  EXPECT_EQ(log_of("guest-error").size(), 2u);
  EXPECT_EQ(changes, 0);
}

TEST_F(MemoryControllerTest, SystemConfigRegistersAreStored) {
  // One class serves both registers; the base address selects the name and the reset value.
  SystemConfig syscfg{ctx, SystemConfig::kSyscfgBase}, sbuscon{ctx, SystemConfig::kSbusconBase};
  EXPECT_EQ(syscfg.read(0, 4), 0x1u);
  EXPECT_EQ(sbuscon.read(0, 4), 0x80001b1bu);
  syscfg.write(0, 0, 4);
  sbuscon.write(0, 0x8000001b, 4);
  EXPECT_EQ(syscfg.read(0, 4), 0u);
  EXPECT_EQ(sbuscon.read(0, 4), 0x8000001bu);
  syscfg.reset();
  EXPECT_EQ(syscfg.read(0, 4), 0x1u);
  EXPECT_EQ(syscfg.name(), "SYSCFG");
  EXPECT_EQ(sbuscon.name(), "SBUSCON");
  sbuscon.write(4, 1, 4);
  EXPECT_EQ(log_of("guest-error").size(), 1u);
  // The values stored so far are accepted silently. The cache setting below is logged as
  // unimplemented.
  EXPECT_TRUE(log_of("unimplemented").empty());
  syscfg.write(0, 0x4, 4);  // 8 KB cache
  ASSERT_EQ(log_of("unimplemented").size(), 1u);
  EXPECT_NE(log_of("unimplemented")[0].find("\"register\":\"SYSCFG\""), std::string::npos);
}

}  // namespace
}  // namespace ev40::test
