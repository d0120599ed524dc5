// The firmware driven from a real terminal (tmux) as the README's walk-through has a person do
// it: keys typed one at a time, 250 ms apart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/tmux.h"

namespace kivo {
namespace {

class Terminal : public ev40::test::TmuxTest {
 protected:
  void start() { start_window(std::string(EV40SIM_PATH) + " --elf " FIRMWARE_ELF, 80, 40); }
};

TEST_F(Terminal, TheWalkThroughTypedAtAPersonsPace) {
  start();
  ASSERT_TRUE(wait_for("DISPLAY: main menu")) << screen();
  // Step 2: Settings, Set wheel diameter, 26 inch.
  type("012");
  ASSERT_TRUE(wait_for("wheel perimeter set to 207")) << screen();
  type("f");
  auto shown = [&](const std::string& text) {
    std::size_t n = 0;
    const std::string s = screen();
    for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 100 && shown("DISPLAY: main menu") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(shown("DISPLAY: main menu"), 2u) << "f goes back to the main menu:\n" << screen();
  // Step 4: Settings, Set hour and date, then every field.
  type("00");
  ASSERT_TRUE(wait_for("DISPLAY: time & date settings menu")) << screen();
  type("9912731233000");
  ASSERT_TRUE(wait_for("Assigned value for field_no = 6", 10)) << screen();
  EXPECT_TRUE(wait_for("Wday is: sat")) << screen();
  EXPECT_EQ(screen().find("Asking for field_no = 0\nAsking"), std::string::npos) << "no field asked twice";
  keys("C-]");
  EXPECT_TRUE(wait_for("stopped at")) << screen();
}

}  // namespace
}  // namespace kivo
