// The push buttons on ev40sim: taps, holds with auto-repeat, both buttons, contact bounce and a
// tap shorter than the debounce, each a scenario; the event log shows what the speed steps do
// to the revolutions (the left LED toggles once per revolution).
#include "system/system_fixture.h"

namespace kivo {
namespace {

constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs;
constexpr std::uint64_t kTick = 64 * kUs;              // timers 4 and 5
constexpr std::uint64_t kPressDebounce = 470 * kTick;  // a count of 469 down to 0: 30.08 ms
constexpr std::uint64_t kLatency = 20 * kUs;           // of the handlers, at most

// Left-LED events (revolutions) in [from, to).
std::vector<std::uint64_t> revolutions(const SimRun& r, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (const auto& e : r.led("left"))
    if (e.t >= from && e.t < to) out.push_back(e.t);
  return out;
}

class Buttons : public Ev40sim {};

TEST_F(Buttons, TapStepsOnceAndRestartsTheRevolution) {
  const SimRun r = run_elf("button_tap.yaml");
  ASSERT_TRUE(passed(r));
  // The step to index 11 reloads timer 4 with 10227: the next revolution is 10228 ticks after it.
  const std::uint64_t step = r.input_time("right", true) + kPressDebounce;
  const auto after = revolutions(r, step, step + 2000 * kMs);
  ASSERT_FALSE(after.empty());
  EXPECT_NEAR(static_cast<double>(after[0] - step), static_cast<double>(10228 * kTick), static_cast<double>(kLatency));
}

TEST_F(Buttons, HoldingTheRightOneRepeatsUpTo99) {
  EXPECT_TRUE(passed(run_elf("button_hold_right.yaml")));
}

TEST_F(Buttons, HoldingTheLeftOneStopsTheWheelAtIndex0) {
  const SimRun r = run_elf("button_hold_left.yaml");
  ASSERT_TRUE(passed(r));
  // Index 0 from the tenth step on (1.83 s after the press): no revolution until index 1.
  const std::uint64_t zero = r.input_time("left", true) + kPressDebounce + 1000 * kMs + 8 * 100 * kMs + 10 * kMs;
  const std::uint64_t one = r.input_time("right", true) + kPressDebounce;
  EXPECT_TRUE(revolutions(r, zero, one).empty()) << "revolutions at index 0";
  const auto after = revolutions(r, one, one + 4500 * kMs);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NEAR(static_cast<double>(after[0] - one), static_cast<double>(65536 * kTick), static_cast<double>(kLatency));
}

TEST_F(Buttons, BothHeldStepDown) { EXPECT_TRUE(passed(run_elf("button_both.yaml"))); }

TEST_F(Buttons, OnePressIsOneStepDespiteContactBounce) {
  for (const char* bounce : {"5ms", "25ms"}) {
    SCOPED_TRACE(bounce);
    EXPECT_TRUE(passed(run_elf("button_bounce.yaml", {"--bounce", bounce})));
  }
}

TEST_F(Buttons, TapShorterThanTheDebounceLeavesTheRevolutionsAlone) {
  const SimRun r = run_elf("button_short_tap.yaml");
  ASSERT_TRUE(passed(r));
  const std::uint64_t tap = r.input_time("right", true);
  std::uint64_t next_press = 0;
  for (const auto& e : r.events) {
    if (e.is("input") && e["down"] == "true" && e.t > tap) {
      next_press = e.t;
      break;
    }
  }
  ASSERT_GT(next_press, tap);
  const auto revs = revolutions(r, 0, next_press);
  ASSERT_GE(revolutions(r, tap, next_press).size(), 4u) << "revolutions stopped after the tap";
  // Timer 4 kept the phase it got at start-up (a reload at the end of the debounce would shift
  // every revolution by 30 ms).
  const std::uint64_t started = r.line_time("Starting wheel emulator...");
  EXPECT_NEAR(static_cast<double>(revs[0] - started), static_cast<double>(11251 * kTick), 10.0 * kMs);
  for (std::size_t i = 1; i < revs.size(); ++i)
    EXPECT_NEAR(static_cast<double>(revs[i] - revs[i - 1]), static_cast<double>(11251 * kTick),
                static_cast<double>(kTick))
        << "revolution " << i;
}

}  // namespace
}  // namespace kivo
