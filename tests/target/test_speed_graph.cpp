// The bar graph drawn into the framebuffer on the loaded image: bar heights from the history,
// the alternating colours, and nothing written above the bars.
#include <vector>

#include "target/screen.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

constexpr int kBottom = 230, kFirstColumn = 165, kBarWidth = 5;

// The left column and the colour of each bar: bar 0 black from 165, bar 1 dark grey from 170, ...,
// bar 29 dark grey from 310.
struct BarPlace {
  int x0, colour;
};
constexpr BarPlace kBars[30] = {
    {165, kBlack}, {170, kDarkGray}, {175, kBlack}, {180, kDarkGray}, {185, kBlack}, {190, kDarkGray},
    {195, kBlack}, {200, kDarkGray}, {205, kBlack}, {210, kDarkGray}, {215, kBlack}, {220, kDarkGray},
    {225, kBlack}, {230, kDarkGray}, {235, kBlack}, {240, kDarkGray}, {245, kBlack}, {250, kDarkGray},
    {255, kBlack}, {260, kDarkGray}, {265, kBlack}, {270, kDarkGray}, {275, kBlack}, {280, kDarkGray},
    {285, kBlack}, {290, kDarkGray}, {295, kBlack}, {300, kDarkGray}, {305, kBlack}, {310, kDarkGray},
};

class SpeedGraph : public ImageLoaded {
 protected:
  // Paints the graph's quarter light grey, so that untouched pixels show, then draws `speeds`.
  Screen draw(const std::vector<std::uint8_t>& speeds) {
    const std::uint32_t h = t.address_of("last_speeds");
    for (std::size_t i = 0; i < speeds.size(); ++i) t.write(h + static_cast<std::uint32_t>(i), speeds[i], 1);
    t.call("lcd_clear");
    t.call("lcd_draw_hline", {161, 317, 121, kLightGray, 118});
    t.call("display_speed_graph", {h});
    return Screen(t);
  }

  // Bar `bar` covers rows kBottom - height .. kBottom in its colour, light grey above.
  static void expect_bar(const Screen& s, int bar, int height) {
    SCOPED_TRACE("bar " + std::to_string(bar) + ", height " + std::to_string(height));
    const auto [x0, colour] = kBars[bar];
    EXPECT_TRUE(s.all(x0, kBottom - height, x0 + kBarWidth, kBottom + 1, colour));
    EXPECT_TRUE(s.all(x0, 121, x0 + kBarWidth, kBottom - height, kLightGray));
  }
};

TEST_F(SpeedGraph, BarHeightsFollowTheSpeedUpTo100) {
  // speed -> height; a speed of 0 still draws the bottom row.
  const std::vector<std::pair<std::uint8_t, int>> cases = {
      {0, 0}, {1, 1}, {2, 2}, {37, 37}, {99, 99}, {100, 100}, {101, 100}, {255, 100},
  };
  std::vector<std::uint8_t> speeds(30, 1);
  for (std::size_t i = 0; i < cases.size(); ++i) speeds[i] = cases[i].first;
  const Screen s = draw(speeds);
  for (std::size_t i = 0; i < cases.size(); ++i) expect_bar(s, static_cast<int>(i), cases[i].second);
  for (int bar = static_cast<int>(cases.size()); bar < 30; ++bar) expect_bar(s, bar, 1);

  // Nothing outside columns 165..314 nor below row 230.
  EXPECT_TRUE(s.all(161, 121, kFirstColumn, 239, kLightGray));
  EXPECT_TRUE(s.all(315, 121, 318, 239, kLightGray));
  EXPECT_TRUE(s.all(kFirstColumn, kBottom + 1, 315, 239, kLightGray));
}

TEST_F(SpeedGraph, ColoursStayWithThePositionsAsTheHistoryShifts) {
  std::vector<std::uint8_t> speeds(30);
  for (int i = 0; i < 30; ++i) speeds[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(10 + 3 * i);
  draw(speeds);
  t.call("push_back", {t.address_of("last_speeds"), 40});
  t.call("lcd_clear");
  t.call("lcd_draw_hline", {161, 317, 121, kLightGray, 118});
  t.call("display_speed_graph", {t.address_of("last_speeds")});
  const Screen s(t);
  for (int bar = 0; bar < 29; ++bar) expect_bar(s, bar, 10 + 3 * (bar + 1));
  expect_bar(s, 29, 40);
  EXPECT_EQ(s.level(165, 230), kBlack);
  EXPECT_EQ(s.level(170, 230), kDarkGray);
  EXPECT_EQ(s.level(314, 230), kDarkGray);
}

}  // namespace
}  // namespace kivo
