// The board's two LEDs on PB9 (left) and PB10 (right): lit while the pin is an output driven low.
// Each change is logged.
#pragma once

#include "soc/io_ports.h"
#include "soc/soc_context.h"

namespace ev40 {

class Leds {
 public:
  Leds(SocContext& ctx, IoPorts& ports);
  bool left() const { return left_; }
  bool right() const { return right_; }
  // Re-reads the pins (after a reset) and logs changes.
  void update();
  void state(StateArchive& a);

 private:
  SocContext& ctx_;
  IoPorts& ports_;
  bool left_ = false, right_ = false;
};

}  // namespace ev40
