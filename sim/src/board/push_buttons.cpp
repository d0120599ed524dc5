#include "board/push_buttons.h"

#include <algorithm>

namespace ev40 {

PushButtons::PushButtons(SocContext& ctx, IoPorts& ports, Picos bounce, std::uint64_t seed)
    : ctx_(ctx), ports_(ports), contacts_(ctx.sched, 2, bounce, seed, [this](unsigned b, bool low) { apply(static_cast<Button>(b), low); }) {}

void PushButtons::apply(Button b, bool low) {
  ports_.drive(IoPorts::kG, pin_of(b), low ? std::optional<bool>(false) : std::nullopt);
}

void PushButtons::set(Button b, bool down) {
  ctx_.log.input(ctx_.sched.now(), "button", button_name(b), down);
  down_[b] = down;
  contacts_.change(b, down);
}

bool PushButtons::down(Button b) const { return down_[b]; }

// A reset drops the pending events: the contacts are taken as settled at the button's state.
void PushButtons::reapply() {
  for (const Button b : {kLeft, kRight}) {
    contacts_.settle(b);
    apply(b, down_[b]);
  }
}

void PushButtons::state(StateArchive& a) {
  a.section("buttons");
  contacts_.state(a);
  a.io(down_);
}

}  // namespace ev40
