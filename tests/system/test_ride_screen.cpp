// The ride screen driven by keys from reset: its figures on entry, while riding, for edge values
// and after a re-entry; E starting and stopping the ride once per press, with clean contacts and
// with contact bounce; F leaving it with the ride going on.
#include "system/screen_traces.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

class RideScreen : public Ev40sim {
 protected:
  // Times of the presses of keypad key `name`.
  static std::vector<std::uint64_t> presses(const SimRun& r, std::string_view name) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.events)
      if (e.is("input") && e["device"] == "key" && e["name"] == name && e["down"] == "true") out.push_back(e.t);
    return out;
  }
  static std::size_t counted_between(const SimRun& r, std::uint64_t from, std::uint64_t to) {
    std::size_t n = 0;
    for (const auto& e : r.events)
      n += e.is("serial") && e.t >= from && e.t < to && e["line"].starts_with("current speed:");
    return n;
  }
};

TEST_F(RideScreen, FiguresKeysAndReEntry) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--bounce", "5ms"}}) {
    SCOPED_TRACE(extra.empty() ? "clean contacts" : "contact bounce");
    const SimRun r = run_elf("ride_screen.yaml", extra);
    ASSERT_TRUE(passed(r));
    // The ride screen draws no trace: the main menu comes back once per F.
    EXPECT_EQ(lines_with(r.console, "DISPLAY: "),
              (std::vector<std::string>{"DISPLAY: main menu", "DISPLAY: primary settings menu",
                                        "DISPLAY: wheel settings menu", "DISPLAY: primary settings menu",
                                        "DISPLAY: main menu", "DISPLAY: main menu"}));
    // E: start, stop, start. Nothing is counted while stopped, and counting goes on after F.
    const auto e = presses(r, "E"), f = presses(r, "F");
    ASSERT_EQ(e.size(), 3u);
    ASSERT_EQ(f.size(), 2u);  // the wheel screen's, then the ride screen's
    EXPECT_EQ(counted_between(r, 0, e[0]), 0u);
    EXPECT_GE(counted_between(r, e[0], e[1]), 2u);
    EXPECT_EQ(counted_between(r, e[1] + 1'000'000, e[2]), 0u) << "revolutions counted while stopped";
    EXPECT_GE(counted_between(r, f[1], ~0ull), 2u) << "the ride stopped when the screen was left";
  }
}

TEST_F(RideScreen, EachEToggleOnceWithBouncingContacts) {
  const SimRun r = run_elf("ride_keys_bounce.yaml", {"--bounce", "5ms"});
  ASSERT_TRUE(passed(r));
  EXPECT_EQ(presses(r, "E").size(), 7u);
  EXPECT_EQ(lines_with(r.console, "DISPLAY: "),
            (std::vector<std::string>{"DISPLAY: main menu", "DISPLAY: main menu"}));
}

// A key pressed soon after E's release is a press of its own (E held 150 ms, F or E 60 ms
// after; F tapped 40 ms after), with clean contacts and with bounce.
TEST_F(RideScreen, AKeyRightAfterEIsNotLost) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--bounce", "5ms"}}) {
    SCOPED_TRACE(extra.empty() ? "clean contacts" : "contact bounce");
    const SimRun r = run_elf("ride_key_after_e.yaml", extra);
    ASSERT_TRUE(passed(r));
    EXPECT_EQ(presses(r, "E").size(), 4u);
  }
}

}  // namespace
}  // namespace kivo
