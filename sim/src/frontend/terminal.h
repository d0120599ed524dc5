// The interactive front-end's terminal: raw mode (restored on exit and on termination signals),
// the keys that drive the board, and how terminal auto-repeat becomes a held push button.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/push_buttons.h"
#include "core/time.h"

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

// What the status line shows, gathered from the board by the app.
struct StatusInfo {
  bool left_led = false, right_led = false;
  std::uint8_t segments = 0xff;  // the 7-segment latch (0 = segment lit)
  std::string held;              // buttons and keys held, e.g. "[ E"
  Picos now = 0;                 // virtual time
  double speed = 0;              // virtual time per wall time, 0 if not known yet
};
// The status line's text, at most `width` columns.
std::string format_status(const StatusInfo& info, unsigned width);

// A status line on the terminal's last row, kept apart from the console text above it by a
// scroll region: the console scrolls in rows 1 to N-1 and never overwrites it. The region follows
// a change of the window's size; the terminal is given back whole on destruction and on the
// termination signals RawTerminal handles.
class StatusLine {
 public:
  explicit StatusLine(int fd);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  void show(const StatusInfo& info);

 private:
  bool setup();  // (re)sets the scroll region for the window's size; false if it has no size
  int fd_;
  unsigned rows_ = 0, cols_ = 0;
};

// Turns the key presses a terminal delivers for one key into a held button, in virtual time. A
// terminal reports only presses: the first when the key goes down, then, while it is held,
// auto-repeats after an initial delay (typically 250 to 660 ms) at 25 to 40 per second. So the
// button goes down at the first press and stays down for kFirstHold, long enough to bridge the
// initial delay; once repeats arrive it is released kRepeatGap after the last one. A tap is
// therefore a press of kFirstHold, shorter than the 1 s after which the firmware starts
// repeating a held button. The times are the board's, so a tap is the same press paced or not.
class ButtonHold {
 public:
  static constexpr Picos kFirstHold = 800 * kPicosPerMs;
  static constexpr Picos kRepeatGap = 150 * kPicosPerMs;

  // A press of the key at virtual time `now`; true when the button must go down.
  bool press(Picos now);
  // True, once, when the button must go up at `now`.
  bool release_due(Picos now);
  bool held() const { return held_; }
  // When the button goes up if no repeat comes (kNever while not held).
  Picos release_at() const { return held_ ? release_at_ : kNever; }

 private:
  bool held_ = false;
  Picos release_at_ = 0;
};

}  // namespace ev40
