// The interactive front-end's terminal: raw mode (restored on exit and on termination signals),
// the keys that drive the board, and how terminal auto-repeat becomes a held push button.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "board/push_buttons.h"

namespace ev40 {

// Puts the terminal on `fd` in raw mode: no line editing, no echo, no signal keys (Ctrl-C goes to
// the board's console like any other byte); output still turns "\n" into "\r\n". The previous
// mode comes back on destruction, and on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE or SIGABRT
// before the signal takes its default effect. One instance at a time.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
};

// What typed bytes mean: '0'-'9' and 'a'-'f' (or 'A'-'F') are the keypad's keys, '[' and ']' the
// left and right push buttons, Ctrl-] quits, anything else goes to the console. Escape sequences (arrow and function keys, which contain '[') are
// passed to the console whole; a terminal sends each in one piece, so a sequence is only looked
// for within one chunk of input.
class KeyDecoder {
 public:
  static constexpr char kQuit = 0x1d;  // Ctrl-]
  struct Action {
    enum Kind { kButton, kKey, kQuit, kSerial } kind;
    PushButtons::Button button = PushButtons::kLeft;
    unsigned key = 0;   // kKey: 0..15
    std::string bytes;  // kSerial
  };
  static std::vector<Action> decode(std::string_view chunk);
};

// Turns the key presses a terminal delivers for one key into a held button. A terminal reports
// only presses: the first when the key goes down, then, while it is held, auto-repeats after an
// initial delay (typically 250 to 660 ms) at 25 to 40 per second. So the button goes down at the
// first press and stays down for kFirstHold, long enough to bridge the initial delay; once
// repeats arrive it is released kRepeatGap after the last one. A tap is therefore a press of
// kFirstHold, shorter than the 1 s after which the firmware starts repeating a held button.
class ButtonHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFirstHold = std::chrono::milliseconds(800);
  static constexpr auto kRepeatGap = std::chrono::milliseconds(150);

  // A press of the key at `now`; true when the button must go down.
  bool press(Clock::time_point now);
  // True, once, when the button must go up at `now`.
  bool release_due(Clock::time_point now);
  bool held() const { return held_; }

 private:
  bool held_ = false;
  Clock::time_point release_at_{};
};

}  // namespace ev40
