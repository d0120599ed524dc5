#include "frontend/hostio/board_inputs.h"

#include "board/s3cev40.h"

namespace ev40 {

void BoardInputs::key(unsigned key, bool down) {
  if (m_.in_past()) return;
  m_.keypad().press(key, down);
  if (listener_) listener_->key(m_.now(), key, down);
}

void BoardInputs::button(PushButtons::Button b, bool down) {
  if (m_.in_past()) return;
  m_.buttons().set(b, down);
  if (listener_) listener_->button(m_.now(), b, down);
}

std::size_t BoardInputs::serial(std::string_view bytes) {
  if (m_.in_past()) return 0;
  const std::size_t taken = m_.serial_input(bytes);
  if (listener_ && taken) listener_->serial(m_.now(), bytes.substr(0, taken));
  return taken;
}

void BoardInputs::reset(ResetCause cause) {
  // The time the reset takes effect: a reset does not move virtual time.
  if (m_.in_past()) return;
  const Picos t = m_.now();
  m_.reset(cause);
  if (listener_) listener_->reset(t, cause);
}

}  // namespace ev40
