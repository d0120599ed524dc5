// The 4×4 matrix keypad in bank 3 at 0x06000000 (chip select nGCS3 on PB8), with its any-key line
// on PG1 (EINT1). Key k (legend "0"–"9", "A"–"F", scan code k) sits on scan line k / 4, selected by
// address bit 1 + k / 4 low, and answers on data bit 3 − k % 4, which reads 0 while it is held.
//
// Details of the model:
// - A read decodes address bits 1–4 only: each of them that is low drives its scan line, and a data
//   bit reads 0 if a held key of any driven line is on it (the wired AND of the lines; the firmware
//   drives exactly one line at a time). With no line driven the bits read 1. Data bits 7–4 are not
//   connected and read 1. The keypad is 8 bits wide, as bank 3 is: a halfword or word read is taken
//   as consecutive byte reads, each with its own address, assembled little-endian.
// - While PB8 is not nGCS3 (PCONB bit 8 clear: the pin is an output) the chip select never reaches
//   the keypad and the data bus floats: a read gives all ones (no key held) and is logged as a
//   guest error. The any-key line does not depend on the chip select.
// - A write is a guest error and changes nothing (the keypad has no storage).
// - No ghost keys: three keys held at the corners of a rectangle read as exactly those three.
// - The any-key line is driven low while any key contact is closed and left to the pull-up
//   otherwise; it reaches EINT1 through the port model, so PCONG and EXTINT decide the interrupt.
// - Bounce: a key's contact takes the new state at once, then toggles an even number of times (2,
//   4 or 6) at pseudo-random moments within `bounce` after the change (a fixed sequence from the
//   seed, so runs repeat), ending at the new state. The chatter shows on the key's data bit and on
//   the any-key line alike. A new change of the same key cancels its chatter still pending.
// - A reset keeps what the user holds: pending chatter is dropped and each contact settles at its
//   key's state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "board/contact_bounce.h"
#include "core/device.h"
#include "core/scheduler.h"
#include "core/time.h"
#include "soc/io_ports.h"
#include "soc/soc_context.h"

namespace ev40 {

class Keypad : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x06000000;
  static constexpr std::uint32_t kSize = 0x1000;
  static constexpr unsigned kKeys = 16;
  static constexpr unsigned kAnyKeyPin = 1;  // PG1, EINT1

  Keypad(SocContext& ctx, IoPorts& ports, Picos bounce, std::uint64_t seed);
  std::string_view name() const override { return "keypad"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  // The held keys change only with presses, releases and their chatter, all events: a poll of the
  // keypad waits for the next event (unless PB8 is not nGCS3, when each read is a guest error).
  std::optional<std::uint32_t> stable_read(std::uint32_t offset, unsigned size) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  void state(StateArchive& a) override;

  // Key `key` (0..15, its scan code) goes down or up at the current virtual time; logged as an
  // input event. Other values are ignored.
  void press(unsigned key, bool down);
  bool down(unsigned key) const { return key < kKeys && keys_[key].down; }

  // "0".."9", "A".."F" in either case; nullopt for anything else.
  static std::optional<unsigned> key_of(std::string_view name);
  // The key's legend, "0".."9", "A".."F".
  static std::string_view key_name(unsigned key);
  // Matrix position: the scan line (0..3, address bit line + 1 low) and the data bit (0..3).
  static constexpr unsigned scan_line_of(unsigned key) { return key / 4; }
  static constexpr unsigned data_bit_of(unsigned key) { return 3 - key % 4; }

 private:
  struct State {
    bool down = false;    // what the user does
    bool closed = false;  // what the contact does now, chatter included
  };
  std::uint8_t read_byte(std::uint32_t offset) const;
  std::uint32_t held(std::uint32_t offset, unsigned size) const;
  void set_contact(unsigned key, bool closed);
  void update_line();

  SocContext& ctx_;
  IoPorts& ports_;
  ContactBounce contacts_;
  std::array<State, kKeys> keys_{};
  bool line_low_ = false;
};

}  // namespace ev40
