#include "board/push_buttons.h"

#include <algorithm>

namespace ev40 {

PushButtons::PushButtons(SocContext& ctx, IoPorts& ports, Picos bounce, std::uint64_t seed)
    : ctx_(ctx), ports_(ports), bounce_(bounce), rng_(seed ? seed : 0x9e3779b97f4a7c15ULL) {}

// xorshift64: a fixed sequence from the seed, so bounce patterns repeat run after run.
std::uint64_t PushButtons::next_random() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return rng_;
}

void PushButtons::apply(Button b, bool low) {
  state_[b].pin_low = low;
  ports_.drive(IoPorts::kG, pin_of(b), low ? std::optional<bool>(false) : std::nullopt);
}

void PushButtons::set(Button b, bool down) {
  const Picos now = ctx_.sched.now();
  ctx_.log.input(now, "button", button_name(b), down);
  State& s = state_[b];
  s.down = down;
  for (const auto id : s.chatter) ctx_.sched.cancel(id);
  s.chatter.clear();
  apply(b, down);
  if (bounce_ == 0) return;

  const unsigned toggles = 2 + 2 * static_cast<unsigned>(next_random() % 3);
  std::vector<Picos> at(toggles);
  for (auto& t : at) t = now + 1 + next_random() % bounce_;
  std::sort(at.begin(), at.end());
  for (unsigned i = 0; i < toggles; ++i) {
    const bool low = (i % 2 == 0) ? !down : down;  // odd count of toggles so far: away from the new level
    s.chatter.push_back(ctx_.sched.schedule_at(at[i], [this, b, low](Picos) { apply(b, low); }));
  }
}

bool PushButtons::down(Button b) const { return state_[b].down; }

// A reset drops the pending events: the contacts are taken as settled at the button's state.
void PushButtons::reapply() {
  for (const Button b : {kLeft, kRight}) {
    for (const auto id : state_[b].chatter) ctx_.sched.cancel(id);
    state_[b].chatter.clear();
    apply(b, state_[b].down);
  }
}

}  // namespace ev40
