/*
 * Carries a running machine's console text, LCD picture and state to the page server, and the
 * pages' inputs back to the machine. Each poll() first applies the waiting inputs, then publishes;
 * a pause keeps it looping there, so the caller runs no further slice and virtual time stands
 * still. Console text and changed pictures go out on every call, while the state and the speed
 * measurement are limited by wall time.
 */
#include "frontend/web_frontend.h"

#include <algorithm>

namespace ev40 {

namespace {
// How often the page hears of the LEDs, the clock and the speed at most.
constexpr auto kStateEvery = std::chrono::milliseconds(20);
// The window over which the speed against real time is measured.
constexpr auto kSpeedWindow = std::chrono::milliseconds(500);
}  // namespace

// Taking the machine's current time keeps whatever it ran before this point out of the first speed
// window.
WebFrontEnd::WebFrontEnd(Machine& m, std::uint16_t port) : m_(m), server_(port), speed_virtual_(m.now()) {}

// Pause and resume only set a flag, which poll() acts on after the whole batch, so a pause and a
// resume taken together cause no wait.
void WebFrontEnd::apply(const WebInput& in) {
  switch (in.kind) {
    case WebInput::kKey: m_.keypad().press(in.index, in.down); break;
    case WebInput::kButton:
      m_.buttons().set(in.index == 0 ? PushButtons::kLeft : PushButtons::kRight, in.down);
      break;
    case WebInput::kPause: paused_ = true; break;
    case WebInput::kResume: paused_ = false; break;
    case WebInput::kResetPower: m_.reset(ResetCause::kPower); break;
    case WebInput::kResetButton: m_.reset(ResetCause::kButton); break;
  }
}

void WebFrontEnd::publish(bool force_state) {
  if (!console_.empty()) {
    server_.publish_console(console_);
    console_.clear();
  }
  LcdController& lcd = m_.lcd();
  // frames_ starts at the largest value, so the first call gets past this test.
  if (lcd.frames() != frames_ || lcd.on() != panel_on_) {
    frames_ = lcd.frames();
    panel_on_ = lcd.on();
    // Only a changed picture is sent. A frame count of 0 sends it regardless, because a blank
    // picture would equal the zero-filled shown_.
    if (!std::equal(shown_.begin(), shown_.end(), lcd.levels().begin()) || frames_ == 0) {
      std::copy(lcd.levels().begin(), lcd.levels().end(), shown_.begin());
      server_.publish_frame(shown_.data());
    }
  }
  const auto wall = Clock::now();
  if (!force_state && wall - last_state_ < kStateEvery) return;
  last_state_ = wall;
  if (wall - speed_wall_ >= kSpeedWindow) {
    const double seconds = std::chrono::duration<double>(wall - speed_wall_).count();
    // 250 ms of virtual time in 500 ms of wall time gives 0.5.
    speed_ = paused_ ? 0 : static_cast<double>(m_.now() - speed_virtual_) / static_cast<double>(kPicosPerS) / seconds;
    speed_wall_ = wall;
    speed_virtual_ = m_.now();
  }
  BoardState s;
  s.led_left = m_.leds().left();
  s.led_right = m_.leds().right();
  s.segments = m_.segments().value();
  s.button_left = m_.buttons().down(PushButtons::kLeft);
  s.button_right = m_.buttons().down(PushButtons::kRight);
  // Bit k stands for key k: keys 0 and 14 held give 0x4001.
  for (unsigned k = 0; k < Keypad::kKeys; ++k)
    if (m_.keypad().down(k)) s.keys_held |= static_cast<std::uint16_t>(1U << k);
  s.panel_on = lcd.on();
  s.now = m_.now();
  s.speed = speed_;
  s.paused = paused_;
  server_.publish_state(s);
}

bool WebFrontEnd::poll(const std::function<bool()>& quit, const std::function<void()>& idle) {
  for (const WebInput& in : server_.take_inputs()) apply(in);
  publish(false);
  if (!paused_) return false;
  // quit can end the wait with paused_ still set. Inputs are taken on every round, since a resume
  // arrives as one of them.
  while (paused_ && !quit()) {
    publish(true);
    server_.wait_for_input(std::chrono::milliseconds(50));
    for (const WebInput& in : server_.take_inputs()) apply(in);
    if (idle) idle();
  }
  speed_wall_ = Clock::now();  // the pause is not counted in the speed
  speed_virtual_ = m_.now();
  publish(true);
  return true;
}

}  // namespace ev40
