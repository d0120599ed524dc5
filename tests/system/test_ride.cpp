// A ride on the emulated wheel, started and watched by a scenario: the first revolution only
// arms the stopwatch, each later one is counted and traced, a completed kilometre is traced.
#include "system/system_fixture.h"

namespace kivo {
namespace {

class Ride : public Ev40sim {};

TEST_F(Ride, RevolutionsAreCountedAndTraced) {
  const SimRun r = run_elf("ride.yaml");
  ASSERT_TRUE(passed(r));

  // The first revolution of the ride lights the right LED and traces nothing: the console
  // line that follows it is the second revolution's.
  const auto right = r.led("right");
  ASSERT_EQ(right.size(), 1u) << "the right LED toggles once, when the ride is armed";
  ASSERT_TRUE(right[0].on());
  const auto left = r.led("left");
  std::vector<std::uint64_t> revolutions;
  constexpr std::uint64_t kHandlerTime = 10'000;  // ns: the two toggles of one handler run
  for (const auto& e : left)
    if (e.t + kHandlerTime >= right[0].t) revolutions.push_back(e.t);
  ASSERT_GE(revolutions.size(), 5u);
  EXPECT_LT(right[0].t - revolutions[0], kHandlerTime) << "both LEDs toggle on the first revolution";

  // Console lines per revolution, from the first of the ride on.
  std::vector<std::vector<std::string>> lines(revolutions.size());
  for (const auto& e : r.events) {
    if (!e.is("serial") || e.t < revolutions[0]) continue;
    std::size_t i = 0;
    while (i + 1 < revolutions.size() && revolutions[i + 1] <= e.t) ++i;
    lines[i].push_back(e["line"]);
  }
  const std::vector<std::vector<std::string>> expected = {
      {},
      {"current speed:10"},
      {"current speed:10"},
      {"current speed:10", "total km completed: 1", "push back: 1666"},
      {"current speed:10"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "revolution " << i;
}

}  // namespace
}  // namespace kivo
