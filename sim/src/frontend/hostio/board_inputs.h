// The board's inputs from outside a scenario: keypad keys, push buttons, console text into UART0
// and resets, as the terminal, the serial back-end, the board page and the debugger's monitor
// apply them. Each is applied at the virtual time of the call and told to the listener (the
// recorder), in the order applied. While a debugger holds the board at a point of its history
// (Machine::in_past), inputs are dropped: serial() then takes nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include "board/push_buttons.h"
#include "core/time.h"

namespace ev40 {

class Machine;
enum class ResetCause;

class InputListener {
 public:
  virtual ~InputListener() = default;
  virtual void key(Picos t, unsigned key, bool down) = 0;
  virtual void button(Picos t, PushButtons::Button b, bool down) = 0;
  // The bytes UART0's input queue took (what it could not take is not told).
  virtual void serial(Picos t, std::string_view bytes) = 0;
  virtual void reset(Picos t, ResetCause cause) = 0;
};

class BoardInputs {
 public:
  explicit BoardInputs(Machine& m) : m_(m) {}
  // `l` (null: none) outlives the run.
  void set_listener(InputListener* l) { listener_ = l; }

  void key(unsigned key, bool down);
  void button(PushButtons::Button b, bool down);
  // Queues `bytes` for UART0's receiver; returns how many it took.
  std::size_t serial(std::string_view bytes);
  void reset(ResetCause cause);

 private:
  Machine& m_;
  InputListener* listener_ = nullptr;
};

}  // namespace ev40
