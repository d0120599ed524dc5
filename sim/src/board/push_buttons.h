// The two push buttons: left on PG6 (EINT6), right on PG7 (EINT7); a pressed button pulls its pin
// low, a released one leaves it to the pull-up. With contact bounce configured, each press and
// release chatters for up to `bounce` (a pseudo-random pattern from a fixed seed, so runs repeat)
// before settling.
//
// Bounce: the pin takes the new level at once, then toggles an even number of times (2, 4 or 6)
// at pseudo-random moments within `bounce` after the change, so it ends at the new level. A new
// change of the same button cancels the chatter still pending from the previous one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "board/contact_bounce.h"
#include "core/scheduler.h"
#include "core/time.h"
#include "soc/io_ports.h"
#include "soc/soc_context.h"

namespace ev40 {

class PushButtons {
 public:
  enum Button : unsigned { kLeft = 0, kRight = 1 };
  PushButtons(SocContext& ctx, IoPorts& ports, Picos bounce, std::uint64_t seed);

  // At the current virtual time; logged as an input event.
  void set(Button b, bool down);
  bool down(Button b) const;
  static std::string_view button_name(Button b) { return b == kLeft ? "left" : "right"; }
  // Re-applies the pin drive after a reset (settled: chatter still pending is dropped).
  void reapply();
  void state(StateArchive& a);

 private:
  static unsigned pin_of(Button b) { return b == kLeft ? 6 : 7; }
  void apply(Button b, bool low);

  SocContext& ctx_;
  IoPorts& ports_;
  ContactBounce contacts_;
  std::array<bool, 2> down_{};  // what the user does
};

}  // namespace ev40
