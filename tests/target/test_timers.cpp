// The timer driver on the booted board: the 100 us stopwatch and the timeout on timer 3, the
// calibrated software delay, and the reset of all timers by timers_init.
#include "target/target_fixture.h"

namespace kivo {
namespace {

class Timers : public BoardBooted {};

TEST_F(Timers, StopwatchCountsTicksOf100usAndSaturatesAt65535) {
  const struct {
    Picos wait;
    std::uint32_t ticks;
  } cases[] = {
      {0, 0}, {99_us, 0}, {101_us, 1}, {720_ms, 7200}, {6553400_us, 65534}, {10_s, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ev40::format_time(c.wait));
    t.call("timer3_start");
    if (c.wait) t.run_for(c.wait);
    EXPECT_EQ(t.call("timer3_stop"), c.ticks);
  }
}

TEST_F(Timers, TimeoutRunsOutAfterItsTicksAndStaysOutUntilTheNextStart) {
  t.call("timer3_start_timeout", {10});
  EXPECT_EQ(t.call("timer3_timeout"), 0u) << "at once";
  t.run_for(990_us);
  EXPECT_EQ(t.call("timer3_timeout"), 0u) << "after 0.99 ms";
  t.run_for(20_us);
  EXPECT_EQ(t.call("timer3_timeout"), 1u) << "after 1.01 ms";
  t.run_for(1_s);
  EXPECT_EQ(t.call("timer3_timeout"), 1u) << "a second later";
  t.call("timer3_start_timeout", {10});
  EXPECT_EQ(t.call("timer3_timeout"), 0u) << "started again";
}

TEST_F(Timers, ZeroTimeoutHasAlreadyRunOut) {
  t.call("timer3_start");  // timer 3 counting: a leftover count must not show
  t.call("timer3_start_timeout", {0}, 100_ms);
  EXPECT_EQ(t.call("timer3_timeout"), 1u);
}

TEST_F(Timers, SoftwareDelayLastsItsMillisecondsWithinOnePercent) {
  ASSERT_NE(t.read("_ZL7loop_ms", 4), 0u) << "not calibrated";
  for (const std::uint32_t n : {1u, 10u, 100u, 1000u}) {
    SCOPED_TRACE(std::to_string(n) + " ms");
    const Picos start = board().now();
    t.call("sw_delay_ms", {n}, 5_s);
    const double elapsed = static_cast<double>(board().now() - start);
    const double wanted = static_cast<double>(n * 1_ms);
    EXPECT_NEAR(elapsed, wanted, wanted / 100);
  }
  const Picos start = board().now();
  t.call("sw_delay_ms", {0});
  EXPECT_LT(board().now() - start, 10_us) << "sw_delay_ms(0) waits";
}

TEST_F(Timers, InitStopsTheWheelEmulatorAndRecalibrates) {
  ASSERT_TRUE(board().timers().running(4));
  t.write("_ZL7loop_ms", 0, 4);
  t.call("timers_init");
  EXPECT_FALSE(board().timers().running(4));
  EXPECT_FALSE(board().timers().running(5));
  EXPECT_NE(t.read("_ZL7loop_ms", 4), 0u);
  const auto from = now_ns();
  t.run_for(2_s);
  EXPECT_EQ(events_since("led", from), 0u) << "revolutions still toggle the left LED";
}

}  // namespace
}  // namespace kivo
