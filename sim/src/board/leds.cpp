/*
 * Recomputes both LEDs from port B whenever the ports change, remembering the last result so that
 * only transitions are logged.
 */
#include "board/leds.h"

namespace ev40 {

namespace {
constexpr unsigned kLeftPin = 9, kRightPin = 10;
}  // namespace

Leds::Leds(SocContext& ctx, IoPorts& ports) : ctx_(ctx), ports_(ports) {
  ports_.on_change([this] { update(); });
  update();
}

void Leds::update() {
  // A low pin that is not an output counts as dark.
  auto lit = [this](unsigned pin) { return ports_.is_output(IoPorts::kB, pin) && !ports_.level(IoPorts::kB, pin); };
  const bool left = lit(kLeftPin), right = lit(kRightPin);
  if (left != left_) {
    left_ = left;
    ctx_.log.led(ctx_.sched.now(), "left", left);
  }
  if (right != right_) {
    right_ = right;
    ctx_.log.led(ctx_.sched.now(), "right", right);
  }
}

void Leds::state(StateArchive& a) {
  a.section("LEDs");
  // Loading replaces the flags without logging; the next update() compares against them.
  a.io(left_);
  a.io(right_);
}

}  // namespace ev40
