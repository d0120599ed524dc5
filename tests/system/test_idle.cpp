// The board left alone after start-up: revolutions every 0.720064 s toggle the left LED only, and
// nothing resets the board.
#include "system/system_fixture.h"

namespace kivo {
namespace {

constexpr std::uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs;
constexpr std::uint64_t kRevolution = 11251 * 64 * kUs;  // c[10] = 11250 down to 0, 64 us each
constexpr std::uint64_t kTick = 64 * kUs;

class Idle : public Ev40sim {};

// Each left-LED change comes one revolution after the previous one, within one timer tick.
void expect_revolutions_every(const std::vector<Event>& left, std::uint64_t period) {
  for (std::size_t i = 1; i < left.size(); ++i) {
    SCOPED_TRACE("left-LED event " + std::to_string(i));
    EXPECT_NEAR(static_cast<double>(left[i].t - left[i - 1].t), static_cast<double>(period),
                static_cast<double>(kTick));
    EXPECT_NE(left[i].on(), left[i - 1].on());
  }
}

TEST_F(Idle, LeftLedTogglesEveryRevolutionAndNothingIsTraced) {
  const SimRun r = run_elf("idle.yaml");
  ASSERT_TRUE(passed(r));
  const auto left = r.led("left");
  ASSERT_GE(left.size(), 5u);
  // The emulator starts right after "Starting wheel emulator...": its first revolution follows
  // one period after the start-up traces.
  const std::uint64_t traced = r.line_time("Starting wheel emulator...");
  EXPECT_GT(left[0].t, traced + kRevolution - 10 * kMs);
  EXPECT_LT(left[0].t, traced + kRevolution + 10 * kMs);
  EXPECT_TRUE(left[0].on());
  expect_revolutions_every(left, kRevolution);
  for (const auto& e : r.led("right")) EXPECT_FALSE(e.on()) << "right LED lit at " << e.t;
  EXPECT_EQ(r.console.find("current speed:"), std::string::npos);
}

TEST_F(Idle, AMinuteWithoutWatchdogReset) {
  const SimRun r = run_elf("minute.yaml");
  ASSERT_TRUE(passed(r));
  const auto resets = r.of_type("reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["cause"], "power");
  EXPECT_EQ(resets[0].t, 0u);
  const auto left = r.led("left");
  ASSERT_GE(left.size(), 83u) << "revolutions stopped";
  expect_revolutions_every(left, kRevolution);
  EXPECT_EQ(r.console.find("Kivo Firmware"), r.console.rfind("Kivo Firmware")) << "banner printed again";
}

}  // namespace
}  // namespace kivo
