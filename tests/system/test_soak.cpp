// A long random walk through every screen, as a restless rider would do it: a fixed-seed stream
// of key presses, push-button taps and holds and pauses, with bouncing contacts, generated as a
// scenario and played on the booted board. Afterwards: no fatal stop, no watchdog reset, no bus error,
// and the ride figures agree with the revolutions the console traced.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "frontend/scenario/scenario.h"
#include "harness/target.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

// Follows the firmware's screens key by key, so that the walk reaches every screen and keeps
// count of what the ride should be. The wheel size is changed only while the ride is stopped:
// then no revolution can be counted with a perimeter the trace has not shown yet.
class Walk {
 public:
  explicit Walk(std::uint32_t seed) : rng_(seed) {}

  std::string scenario(int presses, int button_actions) {
    std::ostringstream y;
    y << "name: soak walk\nversion: 1\ntimeout: 120min\nsteps:\n"
      << "  - wait-serial: {text: \"DISPLAY: main menu\\n\", timeout: 2s}\n"
      << "  - expect-no-serial: \"ERROR FATAL\"\n";
    int keys = 0, buttons = 0;
    while (keys < presses || buttons < button_actions) {
      const int pick = uniform(0, 99);
      if (buttons < button_actions && (pick < 12 || keys >= presses)) {
        button(y);
        ++buttons;
      } else if (pick < 15) {
        // Pauses in the menus, where the board only waits for a key: the ride screen redraws
        // twice a second, which is what costs emulation time.
        if (screen_ != kRide) y << "  - delay: " << uniform(1000, 15000) << "ms\n";
      } else if (keys < presses) {
        key(y, next_key());
        ++keys;
      }
    }
    y << "  - delay: 2s\n";
    return y.str();
  }

  bool running() const { return running_; }
  std::uint64_t visits(int screen) const { return visits_[screen]; }
  enum Screen { kMain, kSettings, kWheel, kBody, kDate, kRide, kScreens };

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  char any_key() { return "0123456789ABCDEF"[uniform(0, 15)]; }
  char one_of(const char* keys) { return keys[uniform(0, static_cast<int>(std::char_traits<char>::length(keys)) - 1)]; }

  // A key fitting the screen now, mostly one that does something, sometimes any key.
  char next_key() {
    const bool wild = uniform(0, 9) == 0;
    char k = 0;
    switch (screen_) {
      case kMain: k = wild ? any_key() : one_of("0011111"); break;
      case kSettings: k = wild ? any_key() : one_of("0011223344F5FF"); break;
      case kWheel: k = wild ? any_key() : one_of(running_ ? "F9F5" : "01234F9"); break;
      case kBody: k = wild ? any_key() : one_of("F0F"); break;
      case kDate: k = wild || uniform(0, 15) == 0 ? any_key() : "0123456789"[uniform(0, 9)]; break;
      case kRide: k = wild ? any_key() : one_of("EEEEF3"); break;
      default: break;
    }
    if (screen_ == kWheel && running_ && k >= '0' && k <= '4') k = 'F';
    return k;
  }

  void key(std::ostringstream& y, char k) {
    // Long enough to be read after the 30 ms settling time even with 5 ms of chatter, and a gap
    // in which the screen redraws and settles after the release.
    y << "  - press-key: {key: " << k << ", hold: " << uniform(60, 400) << "ms, gap: " << uniform(260, 700)
      << "ms}\n";
    if (screen_ == kRide && uniform(0, 3) == 0) y << "  - delay: " << uniform(300, 1500) << "ms\n";
    ++visits_[screen_];
    apply(k);
  }

  void button(std::ostringstream& y) {
    const char* side = uniform(0, 1) ? "left" : "right";
    // Taps, and holds long enough for the auto-repeat.
    const int hold = uniform(0, 3) == 0 ? uniform(1200, 3500) : uniform(40, 300);
    y << "  - press-button: {button: " << side << ", hold: " << hold << "ms, gap: " << uniform(150, 500) << "ms}\n";
  }

  void apply(char k) {
    const int digit = k <= '9' ? k - '0' : 10 + k - 'A';
    switch (screen_) {
      case kMain:
        if (digit == 0) screen_ = kSettings;
        if (digit == 1) screen_ = kRide;
        break;
      case kSettings:
        if (digit == 0) screen_ = kDate, field_ = 0, first_ = -1;
        if (digit == 1) screen_ = kWheel;
        if (digit == 2) screen_ = kBody;
        if (digit == 0xf) screen_ = kMain;
        break;
      case kWheel:
        if (digit <= 4 || digit == 0xf) screen_ = kSettings;
        break;
      case kBody:
        if (digit == 0xf) screen_ = kSettings;
        break;
      case kRide:
        if (digit == 0xe) running_ = !running_;
        if (digit == 0xf) screen_ = kMain;
        break;
      case kDate: date_key(digit); break;
      default: break;
    }
  }

  void date_key(int digit) {
    static constexpr int lo[] = {0, 1, 1, 1, 0, 0, 0}, hi[] = {99, 12, 7, 31, 23, 59, 59};
    if (digit > 9) {
      first_ = -1;  // rejected; the field is asked again
      return;
    }
    int value;
    if (field_ == 2) {
      value = digit;
    } else if (first_ < 0) {
      first_ = digit;
      return;
    } else {
      value = first_ * 10 + digit;
    }
    first_ = -1;
    if (value >= lo[field_] && value <= hi[field_] && ++field_ == 7) screen_ = kSettings;
  }

  std::mt19937 rng_;
  Screen screen_ = kMain;
  bool running_ = false;
  int field_ = 0, first_ = -1;
  std::uint64_t visits_[kScreens] = {};
};

TEST(Soak, RandomWalkThroughEveryScreen) {
  Walk walk(20130101);
  const std::string text = walk.scenario(2000, 300);
  std::cout << "soak: keys pressed on the main, settings, wheel, body, date and ride screens:";
  for (int s = 0; s < Walk::kScreens; ++s) {
    std::cout << " " << walk.visits(s);
    ASSERT_GT(walk.visits(s), 20u) << "screen " << s << " is hardly visited";
  }
  std::cout << "\n";

  ev40::MachineConfig cfg;
  cfg.bounce = 5 * ev40::kPicosPerMs;
  ev40::Target t(FIRMWARE_ELF, cfg);
  t.machine().log().keep_in_memory(true);
  t.boot();
  const ev40::Scenario sc = ev40::parse_scenario(text, "soak.yaml", &t.image());
  ev40::ScenarioRunner runner(t.machine(), sc);
  const auto result = runner.run();
  ASSERT_EQ(result, ev40::ScenarioRunner::Result::kPassed) << runner.message();

  const double minutes = static_cast<double>(t.machine().now()) / (60.0 * ev40::kPicosPerS);
  std::cout << "soak: " << minutes << " min of virtual time\n";
  EXPECT_GE(minutes, 30.0);

  const std::string& console = t.machine().serial_output();
  EXPECT_EQ(console.find("ERROR FATAL"), std::string::npos);
  for (const auto& line : t.machine().log().lines()) {
    EXPECT_EQ(line.find("\"type\":\"bus-error\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"cause\":\"watchdog\""), std::string::npos) << line;
  }

  // Each counted revolution added the perimeter traced last before it; the handler writes its
  // line whole, so it is found even inside a screen trace it interrupted.
  const std::regex traced(R"((wheel perimeter set to |current speed:)([0-9]+)\n)");
  std::uint64_t perimeter = 0, distance = 0, revolutions = 0, fastest = 0, wheels = 0;
  for (auto it = std::sregex_iterator(console.begin(), console.end(), traced); it != std::sregex_iterator(); ++it) {
    const std::uint64_t v = std::stoull((*it)[2]);
    if ((*it)[1] == "current speed:") {
      distance += perimeter;
      fastest = std::max(fastest, v);
      ++revolutions;
    } else {
      perimeter = v;
      ++wheels;
    }
  }
  std::cout << "soak: " << revolutions << " revolutions counted, " << wheels << " wheel sizes chosen\n";
  EXPECT_GT(revolutions, 100u);
  EXPECT_GT(wheels, 3u);
  const std::uint32_t total_distance = t.read("TOTAL_DISTANCE", 4), total_time = t.read("TOTAL_TIME", 4);
  const std::uint32_t average = t.read("AVERAGE_SPEED", 4), maximum = t.read("MAXIMUM_SPEED", 4);
  EXPECT_EQ(total_distance, distance);
  EXPECT_EQ(maximum, fastest);
  EXPECT_GE(maximum, average);
  ASSERT_GT(total_time, 0u);
  EXPECT_EQ(average, static_cast<std::uint64_t>(total_distance) * 360 / total_time);
  EXPECT_EQ(t.read("LAST_KILOMETER_NO", 2), total_distance / 100000);
  EXPECT_EQ(t.read("RUNNING", 1), walk.running() ? 1u : 0u) << "a press of E was lost or taken twice";
}

}  // namespace
}  // namespace kivo
