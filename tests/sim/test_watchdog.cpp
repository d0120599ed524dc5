#include "soc/watchdog.h"

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {


class WatchdogTest : public SocFixture {
 protected:
  void w(std::uint32_t off, std::uint32_t v) { wdt.write(off, v, 4); }
  std::uint32_t r(std::uint32_t off) { return wdt.read(off, 4); }

  Watchdog wdt{ctx, wires(chip_block("watchdog"))};
  const std::uint32_t kWtcon = reg(wdt, "WTCON"), kWtdat = reg(wdt, "WTDAT"), kWtcnt = reg(wdt, "WTCNT");
};

TEST_F(WatchdogTest, RunsFromResetAndResetsTheBoardAtZero) {
  EXPECT_TRUE(wdt.running());
  EXPECT_EQ(r(kWtcon), 0x8021u);
  EXPECT_EQ(r(kWtdat), 0x8000u);
  EXPECT_EQ(r(kWtcnt), 0x8000u);
  // 8 MHz / 129 / 16: one tick every 258 us, 32768 ticks.
  const Picos tick = 129 * 16 * 125'000ULL;
  run_until(100 * tick);
  EXPECT_EQ(r(kWtcnt), 0x8000u - 100);
  run_until(0x8000 * tick - 1);
  EXPECT_TRUE(resets.empty());
  run_until(0x8000 * tick);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], "watchdog");
  EXPECT_FALSE(pending(InterruptController::kWdt));  // interrupt not enabled at reset
}

TEST_F(WatchdogTest, WtconZeroStopsIt) {
  run_for(ms(1));
  w(kWtcon, 0);
  EXPECT_FALSE(wdt.running());
  const std::uint32_t frozen = r(kWtcnt);
  run_for(sec(60));
  EXPECT_EQ(r(kWtcnt), frozen);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(sched.next_deadline(), kNever);
}

// Interrupt-only watchdog: prescaler and clock select set the tick; it reloads from WTDAT.
TEST_F(WatchdogTest, IntervalTimerFromPrescalerAndClockSelect) {
  set_pll_64mhz();
  struct Case {
    std::uint32_t prescaler, select;
    Picos tick;
  };
  const Case cases[] = {{0, 0, 16 * 15625ULL}, {1, 1, 2 * 32 * 15625ULL}, {99, 2, 100 * 64 * 15625ULL},
                        {255, 3, 256 * 128 * 15625ULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE("prescaler " + std::to_string(c.prescaler) + " select " + std::to_string(c.select));
    w(kWtcon, 0);
    w(kWtdat, 50);
    w(kWtcnt, 20);
    const Picos t0 = sched.now();
    w(kWtcon, c.prescaler << 8 | 1U << 5 | c.select << 3 | 1U << 2);
    for (const Picos at : {t0 + 20 * c.tick, t0 + 70 * c.tick, t0 + 120 * c.tick}) {
      run_until(at - 1);
      EXPECT_FALSE(pending(InterruptController::kWdt));
      run_until(at);
      EXPECT_TRUE(pending(InterruptController::kWdt));
      acknowledge(InterruptController::kWdt);
    }
  }
  EXPECT_TRUE(resets.empty());
}

TEST_F(WatchdogTest, RewritingTheCountPostponesTheReset) {
  const Picos tick = 129 * 16 * 125'000ULL;
  run_until(0x7000 * tick);
  w(kWtcnt, 0x8000);  // the program kicks the dog
  run_until(0x8000 * tick);
  EXPECT_TRUE(resets.empty());
  run_until(0xf000 * tick);
  EXPECT_EQ(resets.size(), 1u);
}

TEST_F(WatchdogTest, FollowsTheProcessorClockAndTakesZeroCountsAsOne) {
  set_pll_64mhz();  // at time 0: the whole count runs at 64 MHz
  const Picos tick = 129 * 16 * 15625ULL;
  run_until(0x8000 * tick - 1);
  EXPECT_TRUE(resets.empty());
  run_until(0x8000 * tick);
  EXPECT_EQ(resets.size(), 1u);
  // Reload value 0: a time-out every tick, never a stall.
  w(kWtdat, 0);
  w(kWtcnt, 0);
  run_for(10 * tick);
  EXPECT_EQ(resets.size(), 11u);
}

TEST_F(WatchdogTest, ResetRestoresRunningStateAndUnknownOffsetsAreGuestErrors) {
  w(kWtcon, 0);
  w(kWtdat, 7);
  wdt.reset();
  EXPECT_TRUE(wdt.running());
  EXPECT_EQ(r(kWtcon), 0x8021u);
  EXPECT_EQ(r(kWtdat), 0x8000u);
  r(0xc);
  w(0xc, 1);
  EXPECT_EQ(log_of("guest-error").size(), 2u);
}

}  // namespace
}  // namespace ev40::test
