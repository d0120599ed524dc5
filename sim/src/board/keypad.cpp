/*
 * Models a key matrix read through address bits. A press goes through ContactBounce, which calls
 * set_contact at once and again on each chatter toggle, and that updates the shared any-key line.
 * Bus reads combine the closed contacts with the scan lines selected by the offset, giving
 * active-low data bits. Each key keeps two states, down for the key itself and closed for its
 * contact, which can differ while the contact chatters.
 */
#include "board/keypad.h"

#include <algorithm>

namespace ev40 {

namespace {
constexpr std::array<std::string_view, Keypad::kKeys> kNames = {"0", "1", "2", "3", "4", "5", "6", "7",
                                                                "8", "9", "A", "B", "C", "D", "E", "F"};
constexpr unsigned kNcs3Pin = 8;  // PB8
static_assert(Keypad::scan_line_of(0x2) == 0 && Keypad::data_bit_of(0x2) == 1);
static_assert(Keypad::scan_line_of(0xd) == 3 && Keypad::data_bit_of(0xd) == 2);
}  // namespace

Keypad::Keypad(SocContext& ctx, IoPorts& ports, Picos bounce, std::uint64_t seed)
    : ctx_(ctx), ports_(ports), contacts_(ctx.sched, kKeys, bounce, seed, [this](unsigned key, bool closed) { set_contact(key, closed); }) {}

std::optional<unsigned> Keypad::key_of(std::string_view name) {
  if (name.size() != 1) return std::nullopt;
  const char c = name[0];
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

std::string_view Keypad::key_name(unsigned key) { return key < kKeys ? kNames[key] : std::string_view("?"); }

// The any-key line follows the contacts; the port model sees only its changes.
void Keypad::update_line() {
  const bool low = std::any_of(keys_.begin(), keys_.end(), [](const State& s) { return s.closed; });
  if (low == line_low_) return;
  line_low_ = low;
  // A closed contact pulls the line low; with none closed, nullopt is passed rather than a high
  // level.
  ports_.drive(IoPorts::kG, kAnyKeyPin, low ? std::optional<bool>(false) : std::nullopt);
}

void Keypad::set_contact(unsigned key, bool closed) {
  keys_[key].closed = closed;
  update_line();
}

void Keypad::press(unsigned key, bool down) {
  if (key >= kKeys) return;
  ctx_.log.input(ctx_.sched.now(), "key", key_name(key), down);
  keys_[key].down = down;
  // change calls set_contact before it returns, so the line and later reads reflect the press at
  // once, whatever chatter follows.
  contacts_.change(key, down);
}

std::uint8_t Keypad::read_byte(std::uint32_t offset) const {
  if (!line_low_) return 0xff;  // no contact closed (the any-key line follows every contact)
  std::uint8_t bits = 0xff;
  for (unsigned key = 0; key < kKeys; ++key) {
    const bool line_driven = ((offset >> (1 + scan_line_of(key))) & 1U) == 0;
    if (line_driven && keys_[key].closed) bits &= static_cast<std::uint8_t>(~(1U << data_bit_of(key)));
  }
  return bits;
}

std::uint32_t Keypad::read(std::uint32_t offset, unsigned size) {
  if (ports_.is_output(IoPorts::kB, kNcs3Pin)) {
    ctx_.log.guest_error(ctx_.sched.now(), name(), "", kBase + offset, false,
                         "read while PB8 is not nGCS3 (PCONB bit 8 clear): the data bus floats");
    return size >= 4 ? 0xffffffffU : (size == 2 ? 0xffffU : 0xffU);
  }
  return held(offset, size);
}

// A halfword or word read is byte reads at consecutive addresses, as on the 8-bit bank.
std::uint32_t Keypad::held(std::uint32_t offset, unsigned size) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(read_byte(offset + i)) << (8 * i);
  return v;
}

// Gives the same value as read but logs nothing: a floating bus yields nullopt instead of a guest
// error.
std::optional<std::uint32_t> Keypad::stable_read(std::uint32_t offset, unsigned size) const {
  if (ports_.is_output(IoPorts::kB, kNcs3Pin)) return std::nullopt;
  return held(offset, size);
}

void Keypad::write(std::uint32_t offset, std::uint32_t, unsigned) {
  ctx_.log.guest_error(ctx_.sched.now(), name(), "", kBase + offset, true, "the keypad is read-only");
}

// The pending chatter events are gone with the reset: each contact settles at its key's state, and
// the line is driven again whatever it was before.
void Keypad::reset() {
  for (unsigned key = 0; key < kKeys; ++key) {
    // Settling makes no callback, so closed is set here directly and the line is worked out once
    // after the loop.
    contacts_.settle(key);
    keys_[key].closed = keys_[key].down;
  }
  line_low_ = std::any_of(keys_.begin(), keys_.end(), [](const State& s) { return s.closed; });
  ports_.drive(IoPorts::kG, kAnyKeyPin, line_low_ ? std::optional<bool>(false) : std::nullopt);
}

void Keypad::state(StateArchive& a) {
  a.section(name());
  contacts_.state(a);
  for (State& k : keys_) {
    a.io(k.down);
    a.io(k.closed);
  }
  a.io(line_low_);
}

}  // namespace ev40
