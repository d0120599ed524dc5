// I/O ports A..G (PCONx, PDATx, PUPx), SPUCR, EXTINT and EXTINTPND. A pin's level comes from its
// output latch when configured as an output, else from the board (a driven level), else from its
// pull-up (high) when enabled; an undriven pin without pull-up reads high (the board's own
// resistors). EINT0..7 are port G pins 0..7 when PCONG selects their EINT function (0b11), with
// the trigger modes of EXTINT (low level, high level, falling, rising, both edges). EINT0..3
// request their own interrupt sources; EINT4..7 latch into EXTINTPND (write 1 to clear) and
// request the shared EINT4567 source, again after an acknowledge while EXTINTPND is not clear.
//
// Interrupt lines (update_irq()): EINT0..3 in a level mode are levels (the pin's level is
// present); in an edge mode each edge raises a pulse. EINT4567 is the level "EXTINTPND not clear";
// a pin in a level mode keeps its EXTINTPND flag set while its level lasts. The interrupt
// controller takes a level again after each acknowledge while it holds.
//
// Details of the model:
// - Reset values are the chip's: PCONA 0x3ff and PCONB 0x7ff (every pin its function), PCONC
//   0xaaaaaaaa (function 1), PCOND..PCONG 0 (inputs), PUPx 0 (pull-ups on), SPUCR 0x4, EXTINT 0,
//   EXTINTPND 0. The data latches, undefined on the chip, reset to 0. What the board drives is
//   kept across a reset (a held button stays held).
// - Pin configuration: ports A and B one bit per pin (0 output, 1 function); C, D, E, G two bits
//   (00 input, 01 output, 10/11 functions); F two bits for PF0..4 and three for PF5..8 (000
//   input, 001 output, others functions). Function and input pins both read what the board
//   drives, else high; PUPx are stored but, since an undriven pin reads high either way, do not
//   change levels. PDATx reads the level of every pin (the latch for outputs).
// - Edges are evaluated on every change of a pin's level, whatever made it (board drive, PCON or
//   PDAT write); selecting the EINT function or another trigger mode is not an edge itself. A
//   level mode requests while its level is present (also re-latching EXTINTPND when it is
//   cleared). Offsets without a register are guest errors. The GPIO clock gate does not stop
//   the external interrupts, which on the chip work even with the clocks stopped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/device.h"
#include "core/register_map.h"
#include "soc/soc_context.h"
#include "soc/wiring.h"

namespace ev40 {

class IoPorts : public RegisterDevice {
 public:
  static constexpr std::uint32_t kBase = 0x01d20000;
  static constexpr std::uint32_t kSize = 0x58;
  enum Port : unsigned { kA = 0, kB, kC, kD, kE, kF, kG };
  static constexpr unsigned kPorts = 7;

  // `wires`: the EINT0..3 and EINT4567 lines.
  IoPorts(SocContext& ctx, const Wires& wires);
  void reset() override;
  void state(StateArchive& a) override;
  // The data registers read pin levels, which change only with register writes and with what the
  // board drives, and board devices change their drive only in events.
  std::optional<std::uint32_t> stable_read(std::uint32_t offset, unsigned size) const override;

  // Board side. `level` nullopt = the board does not drive the pin.
  void drive(Port port, unsigned pin, std::optional<bool> level);
  bool level(Port port, unsigned pin) const;
  bool is_output(Port port, unsigned pin) const;
  // Pins of `port` (10 for A, 11 for B, ...); 0 for no port.
  static unsigned pin_count(unsigned port);
  // Called after any change that may alter pin levels or directions (port, pin-change mask).
  void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

 private:
  std::uint32_t levels(unsigned port) const;
  std::uint32_t pcon(unsigned port) const;
  std::uint32_t output_pins(unsigned port) const;
  std::uint32_t pdat(unsigned port) const;
  bool eint_selected(unsigned n) const;
  unsigned eint_mode(unsigned n) const;
  bool level_active(unsigned n, std::uint32_t g_levels) const;
  void request(unsigned n);
  void changed();
  void update_irq();

  std::array<IrqLine, 4> eint_irqs_;
  IrqLine eint4567_irq_;
  std::vector<std::function<void()>> listeners_;
  std::array<std::uint32_t, kPorts> driven_{}, drive_level_{};  // board side, per pin bit
  std::array<std::uint32_t, kPorts> outputs_{};  // output pins per port, from PCONx
  std::uint32_t eint_levels_ = 0xff;  // port G levels at the last evaluation
};

}  // namespace ev40
