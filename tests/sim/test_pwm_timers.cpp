#include "soc/pwm_timers.h"

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

constexpr std::uint32_t tcntb(unsigned n) { return n == 5 ? 0x48 : 0x0c + 12 * n; }
constexpr std::uint32_t tcnto(unsigned n) { return n == 5 ? 0x4c : 0x14 + 12 * n; }
constexpr unsigned tcon_shift(unsigned n) { return n == 0 ? 0 : 4 + 4 * n; }
// TCON field values: start, manual update, auto-reload.
constexpr std::uint32_t kStart = 0x1, kUpdate = 0x2;
constexpr std::uint32_t auto_reload(unsigned n) { return n == 5 ? 0x4 : 0x8; }
constexpr unsigned source_of(unsigned n) { return InterruptController::kTimer0 - n; }

class PwmTimersTest : public SocFixture {
 protected:
  PwmTimersTest() { set_pll_64mhz(); }

  void w(std::uint32_t off, std::uint32_t v) { timers.write(off, v, 4); }
  std::uint32_t r(std::uint32_t off) { return timers.read(off, 4); }
  // Read-modify-write of one field, as the drivers do.
  void set_field(std::uint32_t off, unsigned shift, std::uint32_t width_mask, std::uint32_t v) {
    w(off, (r(off) & ~(width_mask << shift)) | (v << shift));
  }
  void tcon(unsigned n, std::uint32_t bits) { set_field(kTcon, tcon_shift(n), 0xf, bits); }
  void prescaler(unsigned p, std::uint32_t v) { set_field(kTcfg0, 8 * p, 0xff, v); }
  void divider(unsigned n, std::uint32_t sel) { set_field(kTcfg1, 4 * n, 0xf, sel); }
  // TCNTB, manual update, start: the way every driver starts a timer.
  void load_and_start(unsigned n, std::uint32_t count, bool reload) {
    w(tcntb(n), count);
    tcon(n, kUpdate | (reload ? auto_reload(n) : 0));
    tcon(n, kStart | (reload ? auto_reload(n) : 0));
  }
  // The interrupt of timer n is requested exactly at `t`: not a picosecond earlier.
  void expect_interrupt_at(unsigned n, Picos t) {
    run_until(t - 1);
    EXPECT_FALSE(pending(source_of(n))) << "timer " << n << " early, before " << format_time(t);
    run_until(t);
    EXPECT_TRUE(pending(source_of(n))) << "timer " << n << " missing at " << format_time(t);
    acknowledge(source_of(n));
  }

  PwmTimers timers{ctx, wires(chip_block("timers"))};
  const std::uint32_t kTcfg0 = reg(timers, "TCFG0"), kTcfg1 = reg(timers, "TCFG1"), kTcon = reg(timers, "TCON");
};

// A count of N reads N down to 0 inclusive: a period is N + 1 ticks.
TEST_F(PwmTimersTest, WheelTimerInterruptsEvery720064usExactly) {
  prescaler(2, 255);
  divider(4, 3);  // 1/16: 64 MHz / 256 / 16 = 15625 Hz, 64 us
  const Picos t0 = sched.now();
  load_and_start(4, 11250, true);
  const Picos period = 11251 * us(64);
  static_assert(11251 * us(64) == 720'064 * kPicosPerUs);
  for (unsigned k = 1; k <= 5; ++k) expect_interrupt_at(4, t0 + k * period);
  // Mid-period the count has gone down by whole ticks of 64 us.
  run_until(t0 + 5 * period + us(64) * 100 + 1);
  EXPECT_EQ(r(tcnto(4)), 11250u - 100);
  EXPECT_TRUE(timers.running(4));
}

TEST_F(PwmTimersTest, StopwatchCountsTenKilohertzAndStopsAtZero) {
  prescaler(1, 199);
  divider(3, 4);  // 1/32: 320 kHz / 32 = 10 kHz
  const Picos t0 = sched.now();
  load_and_start(3, 0xffff, false);
  EXPECT_EQ(r(tcnto(3)), 0xffffu);  // loaded at once: the driver's wait for non-zero ends
  run_until(t0 + ms(720));
  EXPECT_EQ(r(tcnto(3)), 65535u - 7200);
  run_until(t0 + 65535 * us(100) - 1);
  EXPECT_EQ(r(tcnto(3)), 1u);
  run_until(t0 + 65535 * us(100));
  EXPECT_EQ(r(tcnto(3)), 0u);  // the last tick, at 0, is still to come
  expect_interrupt_at(3, t0 + 65536 * us(100));
  EXPECT_EQ(r(tcnto(3)), 0u);
  run_until(t0 + sec(10));
  EXPECT_EQ(r(tcnto(3)), 0u);
  EXPECT_FALSE(pending(InterruptController::kTimer3));
  EXPECT_FALSE(timers.running(3));
  // Clearing the start bit and reading, as timer3_stop does: 0xffff - 0 = 65535 ticks.
  tcon(3, 0);
  EXPECT_EQ(0xffffu - r(tcnto(3)), 65535u);
}

// Input tick = (prescaler + 1) * divider processor cycles, for every timer's own fields.
TEST_F(PwmTimersTest, TickIsPrescalerTimesDividerCycles) {
  struct Case {
    unsigned timer;
    std::uint32_t prescaler, divider_sel;
    Picos tick;
  };
  const Case cases[] = {
      {0, 0, 0, 2 * 15625},          {1, 9, 1, 10 * 4 * 15625},  {2, 255, 2, 256 * 8 * 15625},
      {3, 1, 3, 2 * 16 * 15625},     {4, 7, 4, 8 * 32 * 15625},  {5, 255, 3, 256 * 16 * 15625},
      {5, 0, 9, 32 * 15625},  // selectors above 4 count as 1/32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("timer " + std::to_string(c.timer));
    timers.reset();
    prescaler(c.timer / 2, c.prescaler);
    divider(c.timer, c.divider_sel);
    const Picos t0 = sched.now();
    load_and_start(c.timer, 1000, false);
    run_until(t0 + 3 * c.tick - 1);
    EXPECT_EQ(r(tcnto(c.timer)), 998u);
    run_until(t0 + 3 * c.tick);
    EXPECT_EQ(r(tcnto(c.timer)), 997u);
    expect_interrupt_at(c.timer, t0 + 1001 * c.tick);
    // No other timer's source was requested.
    EXPECT_EQ(intc.pending(), 0u);
  }
  EXPECT_FALSE(log_of("unimplemented").empty());  // the 1/32 fallback was reported
}

TEST_F(PwmTimersTest, CountOfZeroNeitherCountsNorInterrupts) {
  load_and_start(4, 0, true);
  EXPECT_FALSE(timers.running(4));
  EXPECT_EQ(sched.next_deadline(), kNever);
  run_for(sec(5));
  EXPECT_EQ(r(tcnto(4)), 0u);
  EXPECT_EQ(intc.pending(), 0u);
  // An auto-reload of TCNTB = 0 stops the timer at 0 after its last interrupt.
  const Picos t0 = sched.now();
  load_and_start(0, 10, true);
  w(tcntb(0), 0);
  expect_interrupt_at(0, t0 + 11 * 31250);
  run_for(sec(1));
  EXPECT_FALSE(pending(InterruptController::kTimer0));
  EXPECT_FALSE(timers.running(0));
}

TEST_F(PwmTimersTest, AutoReloadTakesTheBufferAtTheReload) {
  const Picos tick = 31250;
  const Picos t0 = sched.now();
  load_and_start(1, 100, true);
  w(tcntb(1), 40);  // takes effect with the next period
  expect_interrupt_at(1, t0 + 101 * tick);
  expect_interrupt_at(1, t0 + 142 * tick);
  expect_interrupt_at(1, t0 + 183 * tick);
}

TEST_F(PwmTimersTest, StartBitFreezesAndResumesKeepingTheTickPhase) {
  const Picos tick = 31250;
  const Picos t0 = sched.now();
  load_and_start(2, 100, false);
  run_until(t0 + 10 * tick + tick / 2);
  tcon(2, 0);  // stop: count 90 (91 ticks to go), half a tick done
  run_for(sec(1));
  EXPECT_EQ(r(tcnto(2)), 90u);
  EXPECT_FALSE(timers.running(2));
  const Picos resumed = sched.now();
  tcon(2, kStart);
  expect_interrupt_at(2, resumed + 91 * tick - tick / 2);
}

TEST_F(PwmTimersTest, RewritingTconForAnotherTimerDoesNotRestart) {
  const Picos tick = 31250;
  const Picos t0 = sched.now();
  load_and_start(0, 200, true);
  run_until(t0 + 50 * tick + 7);
  // Other timers' fields changed by read-modify-write; timer 0's start bit stays set.
  load_and_start(3, 0xffff, false);
  tcon(0, kStart | auto_reload(0));
  EXPECT_EQ(r(tcnto(0)), 150u);
  expect_interrupt_at(0, t0 + 201 * tick);
}

TEST_F(PwmTimersTest, ManualUpdateWhileRunningRestartsFromTheNewCount) {
  prescaler(2, 255);
  divider(4, 3);
  const Picos tick = us(64);
  const Picos t0 = sched.now();
  load_and_start(4, 11250, true);
  run_until(t0 + ms(30) + 5);
  // The wheel emulator's speed step: TCNTB4 = c[11], load, start with auto-reload.
  const Picos step = sched.now();
  load_and_start(4, 10227, true);
  expect_interrupt_at(4, step + 10228 * tick);
  expect_interrupt_at(4, step + 2 * 10228 * tick);
}

// Changing the divider (or the prescaler) mid-tick: the fraction of the tick already elapsed is
// kept, the rest runs at the new rate.
TEST_F(PwmTimersTest, DividerChangeWhileRunningKeepsThePhase) {
  const Picos tick = 31250;  // 1/2 at 64 MHz
  const Picos t0 = sched.now();
  load_and_start(0, 100, false);
  run_until(t0 + 10 * tick + tick / 2);
  divider(0, 1);  // 1/4: ticks twice as long
  EXPECT_EQ(r(tcnto(0)), 90u);
  // Half of a (new) tick remains, then 90 new ticks (89 down to 0).
  expect_interrupt_at(0, t0 + 10 * tick + tick / 2 + tick + 90 * 2 * tick);
}

TEST_F(PwmTimersTest, ProcessorClockChangeKeepsThePhase) {
  timers.reset();
  clocks.reset();  // 8 MHz: 1/2 gives a 250 ns tick
  const Picos slow = 250'000, fast = 31'250;
  const Picos t0 = sched.now();
  load_and_start(5, 1000, false);
  run_until(t0 + 400 * slow + slow / 2);
  set_pll_64mhz();
  EXPECT_EQ(r(tcnto(5)), 600u);
  expect_interrupt_at(5, t0 + 400 * slow + slow / 2 + fast / 2 + 600 * fast);
}

TEST_F(PwmTimersTest, GatedOffTimerBlockPauses) {
  const Picos tick = 31250;
  const Picos t0 = sched.now();
  load_and_start(1, 100, true);
  run_until(t0 + 30 * tick);
  gate(ClockPower::kTimer, false);
  EXPECT_FALSE(timers.running(1));
  run_for(ms(500));
  EXPECT_EQ(r(tcnto(1)), 70u);
  EXPECT_FALSE(pending(InterruptController::kTimer1));
  const Picos back = sched.now();
  gate(ClockPower::kTimer, true);
  expect_interrupt_at(1, back + 71 * tick);
  // The bridge clock (BDMA, bit 7) feeds the whole peripheral bus: without it the timers stop too.
  gate(ClockPower::kBdma, false);
  EXPECT_FALSE(timers.running(1));
}

// A zero crossing that happened while the CPU finished its block (its event not fired yet) is
// accounted before a register access that follows it.
TEST_F(PwmTimersTest, CrossingBeforeTheEventFiresIsSeenByRegisterAccesses) {
  const Picos tick = 31250;
  const Picos t0 = sched.now();
  load_and_start(0, 100, true);
  sched.advance_to(t0 + 104 * tick);  // no events fired
  EXPECT_EQ(r(tcnto(0)), 97u);  // reloaded at 101 ticks, 3 ticks into the next period
  EXPECT_FALSE(pending(InterruptController::kTimer0));
  tcon(0, kStart | auto_reload(0));  // any write takes the crossing first
  EXPECT_TRUE(pending(InterruptController::kTimer0));
  acknowledge(InterruptController::kTimer0);
  run_until(t0 + 104 * tick);  // the stale event adds nothing
  EXPECT_FALSE(pending(InterruptController::kTimer0));
  expect_interrupt_at(0, t0 + 202 * tick);
}

// The event that ends a period may run late (the CPU stops at block boundaries); the next period
// is still counted from the exact crossing.
TEST_F(PwmTimersTest, LateEventsDoNotDrift) {
  const Picos tick = 31250;
  const Picos t0 = sched.now();
  load_and_start(0, 100, true);
  for (unsigned k = 1; k <= 3; ++k) {
    sched.advance_to(t0 + k * 101 * tick + 777);
    sched.fire_due();
    EXPECT_TRUE(pending(InterruptController::kTimer0));
    acknowledge(InterruptController::kTimer0);
    EXPECT_EQ(r(tcnto(0)), 100u);
  }
  expect_interrupt_at(0, t0 + 404 * tick);
}

TEST_F(PwmTimersTest, RegistersReadBackAndResetClearsEverything) {
  w(kTcfg0, 0x12345678);
  w(kTcfg1, 0x00432104);
  w(kTcon, 0x00808410);  // dead zone, inverter 1, auto-reload 2 and 4: nothing started
  w(tcntb(2), 0xbeef);
  w(0x0c + 12 * 2 + 4, 0x1234);  // TCMPB2
  timers.write(tcntb(5) + 1, 0x12, 1);  // byte store into the high byte of TCNTB5
  EXPECT_EQ(r(kTcfg0), 0x12345678u);
  EXPECT_EQ(r(kTcfg1), 0x00432104u);
  EXPECT_EQ(r(kTcon), 0x00808410u);
  EXPECT_EQ(r(tcntb(2)), 0xbeefu);
  EXPECT_EQ(timers.count_buffer(2), 0xbeef);
  EXPECT_EQ(r(0x0c + 12 * 2 + 4), 0x1234u);
  EXPECT_EQ(r(tcntb(5)), 0x1200u);
  EXPECT_TRUE(log_of("guest-error").empty());
  w(tcnto(2), 5);  // read only
  EXPECT_EQ(r(tcnto(2)), 0u);
  r(0x50);
  const auto errors = log_of("guest-error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("\"register\":\"TCNTO2\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("\"address\":" + std::to_string(PwmTimers::kBase + 0x50)), std::string::npos) << errors[1];

  load_and_start(2, 0xbeef, true);
  timers.reset();
  for (std::uint32_t off = 0; off < PwmTimers::kSize; off += 4) EXPECT_EQ(r(off), 0u) << off;
  for (unsigned n = 0; n < PwmTimers::kTimers; ++n) EXPECT_FALSE(timers.running(n));
  EXPECT_EQ(sched.next_deadline(), kNever);
}

}  // namespace
}  // namespace ev40::test
