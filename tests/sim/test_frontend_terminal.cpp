// The interactive front-end's pieces: what typed keys mean, how auto-repeat holds a button, and
// how realtime pacing follows the wall clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend/pacer.h"
#include "frontend/terminal.h"

namespace ev40 {
namespace {

using namespace std::chrono_literals;
using Action = KeyDecoder::Action;

std::string describe(const std::vector<Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    switch (a.kind) {
      case Action::kButton: out += a.button == PushButtons::kLeft ? "<L>" : "<R>"; break;
      case Action::kKey: out += "<" + std::to_string(a.key) + ">"; break;
      case Action::kQuit: out += "<Q>"; break;
      case Action::kSerial: out += "{" + a.bytes + "}"; break;
    }
  }
  return out;
}

TEST(FrontendKeys, HexDigitsAreKeysBracketsAreButtonsCtrlBracketQuitsTheRestGoesToTheConsole) {
  struct Case {
    std::string typed;
    const char* actions;
  };
  const Case cases[] = {
      {"[", "<L>"},
      {"]", "<R>"},
      {"\x1d", "<Q>"},
      {"ab\r", "<10><11>{\r}"},
      {"a[b]]c", "<10><L><11><R><R><12>"},
      {"09Ff", "<0><9><15><15>"},
      {"xyz\r", "{xyz\r}"},
      {"\x03", "{\x03}"},                // Ctrl-C goes to the board like any byte
      {"\x1b[A", "{\x1b[A}"},            // cursor up: its '[' is not the left button
      {"\x1b[15~]", "{\x1b[15~}<R>"},    // F5, then a key
      {"\x1bOP[", "{\x1bOP}<L>"},        // F1 (SS3), then a key
      {"\x1b", "{\x1b}"},                // Escape alone
      {"x\x1b", "{x\x1b}"},
      {"\x1b[", "{\x1b[}"},              // an incomplete sequence still goes out whole
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(describe(KeyDecoder::decode(c.typed)), c.actions);
  }
}

TEST(FrontendKeys, AutoRepeatHoldsTheButtonAndATapIsOneShortPressInVirtualTime) {
  constexpr Picos ms = kPicosPerMs;
  struct Event {
    Picos at;     // virtual time
    bool key;     // a key press (else only a look at the clock)
    bool change;  // press(): the button goes down; look: the button goes up
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
  };
  std::vector<Event> held = {{0, true, true}, {499 * ms, false, false}};
  // Repeats from 500 ms every 40 ms, up to 1980 ms.
  for (Picos t = 500 * ms; t <= 1980 * ms; t += 40 * ms) held.push_back({t, true, false});
  held.push_back({2129 * ms, false, false});
  held.push_back({2130 * ms, false, true});

  const Case cases[] = {
      {"a tap is a press of the first hold", {{0, true, true}, {799 * ms, false, false}, {800 * ms, false, true}}},
      {"a held key stays down through the repeat delay and goes up a gap after the last repeat", held},
      {"a repeat early in the first hold does not shorten it",
       {{0, true, true}, {300 * ms, true, false}, {799 * ms, false, false}, {800 * ms, false, true}}},
      {"a key after the release is a new press",
       {{0, true, true}, {800 * ms, false, true}, {900 * ms, true, true}, {1700 * ms, false, true}}},
      {"a late look releases once", {{0, true, true}, {5000 * ms, false, true}, {6000 * ms, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ButtonHold h;
    for (const auto& e : c.events) {
      SCOPED_TRACE(e.at / ms);
      EXPECT_EQ(e.key ? h.press(e.at) : h.release_due(e.at), e.change);
    }
    EXPECT_FALSE(h.held());
  }
}

// A fake wall clock whose sleeps overshoot, as real ones do.
struct FakeWall {
  Pacer::Clock::time_point now{};
  std::chrono::nanoseconds overshoot = 300us;
  int sleeps = 0;
  Pacer::WallClock clock() {
    return {[this] { return now; },
            [this](Pacer::Clock::time_point t) {
              ++sleeps;
              now = std::max(now, t) + overshoot;
            }};
  }
};

TEST(FrontendPacer, VirtualTimeFollowsTheWallClockWithoutAccumulatingSleepErrors) {
  FakeWall wall;
  Pacer pacer(0, wall.clock());
  const auto start = wall.now;
  // 10 s in slices of 1 ms, each taking 100 us of host time to emulate.
  for (Picos t = kPicosPerMs; t <= 10 * kPicosPerS; t += kPicosPerMs) {
    wall.now += 100us;
    pacer.pace(t);
  }
  EXPECT_EQ(wall.sleeps, 10000);
  const auto elapsed = wall.now - start;
  EXPECT_GE(elapsed, 10s);
  EXPECT_LE(elapsed, 10s + 300us) << "one overshoot, not ten thousand";
}

TEST(FrontendPacer, ASlowHostRunsFlatOutAndAStallDoesNotMakeTheBoardRace) {
  FakeWall wall;
  Pacer pacer(0, wall.clock());
  // Each slice of 1 ms takes 2 ms to emulate: never a sleep.
  for (Picos t = kPicosPerMs; t <= 100 * kPicosPerMs; t += kPicosPerMs) {
    wall.now += 2ms;
    pacer.pace(t);
  }
  EXPECT_EQ(wall.sleeps, 0);

  // Then the process is stopped for 5 s: afterwards the board goes on in realtime from where it
  // is instead of running 5 s without sleeping to catch up.
  wall.now += 5s;
  pacer.pace(101 * kPicosPerMs);
  EXPECT_EQ(wall.sleeps, 0);
  const auto resumed = wall.now;
  for (Picos t = 102 * kPicosPerMs; t <= 110 * kPicosPerMs; t += kPicosPerMs) {
    wall.now += 100us;
    pacer.pace(t);
  }
  EXPECT_EQ(wall.sleeps, 9);
  EXPECT_GE(wall.now - resumed, 9ms);
}

}  // namespace
}  // namespace ev40
