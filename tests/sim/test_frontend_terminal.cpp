// The interactive front-end's pieces: what typed keys mean, how auto-repeat holds a button, and
// how realtime pacing follows the wall clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend/hostio/pacer.h"
#include "frontend/hostio/terminal.h"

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

// A terminal's bytes against time, as presses on the board. Each case is a list of bytes with the
// wall time they are read at (ms; several at one time are one chunk); the board runs in step with
// the wall clock (x1), or `fast` (virtual time 10 times the wall's), and is looked at every 1 ms
// of virtual time. The result lists each change: input, v (down) or ^ (up), virtual time in ms.
struct Typed {
  unsigned at;        // wall ms
  std::string bytes;  // inputs: '0'-'9', 'a'-'f', '[' ']'; 'x' a console byte
};

std::string presses(const std::vector<Typed>& typed, unsigned until_ms, unsigned speed = 1) {
  KeyQueue q;
  const auto t0 = KeyQueue::Clock::time_point{} + std::chrono::hours(1);
  std::string out;
  std::size_t next = 0;
  for (unsigned v = 0; v <= until_ms * speed; ++v) {
    const auto wall = t0 + std::chrono::microseconds(v * 1000 / speed);
    while (next < typed.size() && typed[next].at * speed <= v) {
      bool same_chunk = false;
      for (const char c : typed[next].bytes) {
        if (c == 'x') q.other();
        else if (c == '[' || c == ']') q.typed(c == '[' ? KeyQueue::kLeftButton : KeyQueue::kRightButton, wall, same_chunk);
        else q.typed(static_cast<unsigned>(std::stoul(std::string(1, c), nullptr, 16)), wall, same_chunk);
        same_chunk = true;
      }
      ++next;
    }
    for (const auto& c : q.step(static_cast<Picos>(v) * kPicosPerMs, wall)) {
      const std::string name = c.input == KeyQueue::kLeftButton    ? "["
                               : c.input == KeyQueue::kRightButton ? "]"
                                                                   : std::string(1, "0123456789abcdef"[c.input]);
      out += (out.empty() ? "" : " ") + name + (c.down ? "v" : "^") + std::to_string(v);
    }
  }
  return out;
}

TEST(FrontendKeys, EachTypedKeyIsItsOwnPressQueuedWithPressKeysHoldAndGap) {
  struct Case {
    const char* what;
    std::vector<Typed> typed;
    const char* presses;
  };
  const Case cases[] = {
      {"two keys 250 ms apart: one after the other, 150 ms down and 250 ms up",
       {{0, "0"}, {250, "1"}}, "0v0 0^150 1v400 1^550"},
      {"the same key twice 300 ms apart is pressed twice", {{0, "5"}, {300, "5"}}, "5v0 5^150 5v400 5^550"},
      {"the same key again 120 ms after is still typed", {{0, "5"}, {120, "5"}}, "5v0 5^150 5v400 5^550"},
      {"a paste (one chunk) types every key, repeated ones too", {{10, "007"}},
       "0v10 0^160 0v410 0^560 7v810 7^960"},
      {"the push buttons have press-button's gap", {{0, "["}, {100, "]"}}, "[v0 [^150 ]v300 ]^450"},
      {"a console byte between two quick ones: two keys", {{0, "3"}, {40, "x"}, {60, "3"}},
       "3v0 3^150 3v400 3^550"},
      {"a held key: typed once, then held from its first repeat until 150 ms after the last",
       {{0, "]"}, {500, "]"}, {530, "]"}, {560, "]"}, {590, "]"}, {620, "]"}, {650, "]"}},
       "]v0 ]^150 ]v500 ]^800"},
      {"repeats within the first press make it a hold", {{0, "e"}, {40, "e"}, {70, "e"}}, "ev0 e^220"},
      {"a key typed while another is held waits for it", {{0, "]"}, {30, "]"}, {60, "]"}, {300, "1"}},
       "]v0 ]^210 1v360 1^510"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(presses(c.typed, 3000), c.presses);
  }
}

TEST(FrontendKeys, TapsLastTheSameVirtualTimeInAFastRunAndAHoldAsLongAsTheRepeats) {
  // Ten times faster than the wall clock: a typed key still lasts 150 ms of virtual time; a hold
  // lasts as long as the terminal repeats the key (wall time), so 10 times as much virtual time,
  // and starts after the first press, which is over before the first repeat comes.
  EXPECT_EQ(presses({{0, "0"}, {250, "1"}}, 1000, 10), "0v0 0^150 1v2500 1^2650");
  EXPECT_EQ(presses({{0, "e"}, {40, "e"}, {70, "e"}}, 1000, 10), "ev0 e^150 ev400 e^2200");
}

TEST(FrontendKeys, TheQueueIsBounded) {
  KeyQueue q;
  const auto t = KeyQueue::Clock::now();
  for (std::size_t i = 0; i < KeyQueue::kMaxQueued; ++i) EXPECT_TRUE(q.typed(i % 10, t, i > 0));
  EXPECT_FALSE(q.typed(3, t, true)) << "a key past the bound is dropped";
  EXPECT_EQ(q.queued(), KeyQueue::kMaxQueued);
  EXPECT_EQ(q.step(0, t).size(), 1u);
  EXPECT_EQ(q.queued(), KeyQueue::kMaxQueued - 1);
  EXPECT_TRUE(q.typed(3, t, true)) << "room again once a press has started";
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
