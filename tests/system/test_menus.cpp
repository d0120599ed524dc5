// The menus driven by keys from reset: the main menu's frame and date, the menu tree with every
// key of each screen, the wheel sizes. The screens are compared with their reference images and
// the sequence of screen traces with the keys pressed.
#include "system/screen_traces.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

class Menus : public Ev40sim {};

TEST_F(Menus, MainMenuAfterStartUpAndItsRedraw) {
  const SimRun r = run_elf("main_menu.yaml");
  ASSERT_TRUE(passed(r));
  EXPECT_EQ(lines_with(r.console, "DISPLAY: "),
            (std::vector<std::string>{"DISPLAY: main menu", "DISPLAY: main menu"}));
  EXPECT_EQ(lines_with(r.console, "Wday is: "), (std::vector<std::string>{"Wday is: tue", "Wday is: tue"}));
}

TEST_F(Menus, EveryScreenAndKeyOfTheTree) {
  const SimRun r = run_elf("menus.yaml");
  ASSERT_TRUE(passed(r));
  // One trace per drawing: a key that does nothing redraws once, F goes back one level, and
  // the ride screen (which has no trace) gives the main menu back once.
  const std::vector<std::string> expected = {
      "DISPLAY: main menu",
      "DISPLAY: primary settings menu",  // 0
      "DISPLAY: primary settings menu",  // 5
      "DISPLAY: primary settings menu",  // A
      "DISPLAY: body settings menu",     // 2
      "DISPLAY: body settings menu",     // 0
      "DISPLAY: primary settings menu",  // F
      "DISPLAY: wheel settings menu",    // 1
      "DISPLAY: wheel settings menu",    // 9
      "DISPLAY: wheel settings menu",    // 5
      "DISPLAY: primary settings menu",  // F
      "DISPLAY: main menu",              // F
      "DISPLAY: main menu",              // 1, then F on the ride screen
  };
  EXPECT_EQ(lines_with(r.console, "DISPLAY: "), expected);
  // Every drawing reads the clock for its title bar.
  EXPECT_EQ(lines_with(r.console, "Wday is: ").size(), expected.size());
}

TEST_F(Menus, EachWheelSizeSetsItsPerimeter) {
  const SimRun r = run_elf("wheel_sizes.yaml");
  ASSERT_TRUE(passed(r));
  EXPECT_EQ(lines_with(r.console, "wheel perimeter set to "),
            (std::vector<std::string>{"wheel perimeter set to 160", "wheel perimeter set to 192",
                                      "wheel perimeter set to 207", "wheel perimeter set to 219",
                                      "wheel perimeter set to 231"}));
}

}  // namespace
}  // namespace kivo
