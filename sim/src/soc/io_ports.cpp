#include "soc/io_ports.h"

#include "soc/interrupt_controller.h"

namespace ev40 {

namespace {
constexpr std::uint32_t kSpucr = 0x4c, kExtint = 0x50, kExtintpnd = 0x54;
constexpr std::array<unsigned, IoPorts::kPorts> kPins = {10, 11, 16, 8, 9, 9, 8};
constexpr std::array<std::uint32_t, IoPorts::kPorts> kPconMask = {0x3ff, 0x7ff, 0xffffffff, 0xffff, 0x3ffff,
                                                                  0x3fffff, 0xffff};
constexpr std::array<std::uint32_t, IoPorts::kPorts> kPconReset = {0x3ff, 0x7ff, 0xaaaaaaaa, 0, 0, 0, 0};
constexpr std::uint32_t kSpucrReset = 0x4;
constexpr unsigned kEintPins = 8;

// EXTINT trigger modes (3 bits per EINT): 000 low level, 001 high level, 01x falling edge,
// 10x rising edge, 11x both edges.
enum Trigger : unsigned { kLowLevel = 0, kHighLevel = 1 };
bool edge_triggers(unsigned mode, bool before, bool after) {
  switch (mode >> 1) {
    case 1: return before && !after;
    case 2: return !before && after;
    case 3: return before != after;
    default: return false;
  }
}

// Register at `reg` (word offset) of ports A..G: which port, and 0 PCON, 1 PDAT, 2 PUP.
struct PortReg {
  unsigned port, kind;
};
std::optional<PortReg> decode(std::uint32_t reg) {
  if (reg < 0x10) return PortReg{reg / 8, (reg % 8) / 4};
  if (reg < kSpucr) return PortReg{2 + (reg - 0x10) / 12, ((reg - 0x10) % 12) / 4};
  return std::nullopt;
}
}  // namespace

IoPorts::IoPorts(SocContext& ctx) : ctx_(ctx) {
  ctx_.intc.on_acknowledge([this](std::uint32_t mask) { on_acknowledge(mask); });
  reset();
}

unsigned IoPorts::pin_count(unsigned port) { return port < kPorts ? kPins[port] : 0; }

void IoPorts::reset() {
  pcon_ = kPconReset;
  pdat_.fill(0);
  pup_.fill(0);
  spucr_ = kSpucrReset;
  extint_ = 0;
  extintpnd_ = 0;
  eint_levels_ = levels(kG);
  for (const auto& fn : listeners_) fn();
}

bool IoPorts::is_output(Port port, unsigned pin) const {
  if (pin >= pin_count(port)) return false;
  const std::uint32_t con = pcon_[port];
  switch (port) {
    case kA:
    case kB: return ((con >> pin) & 1U) == 0;
    case kF:
      if (pin >= 5) return ((con >> (10 + 3 * (pin - 5))) & 0x7) == 0x1;
      return ((con >> (2 * pin)) & 0x3) == 0x1;
    default: return ((con >> (2 * pin)) & 0x3) == 0x1;
  }
}

bool IoPorts::level(Port port, unsigned pin) const {
  if (pin >= pin_count(port)) return true;
  if (is_output(port, pin)) return (pdat_[port] >> pin) & 1U;
  if ((driven_[port] >> pin) & 1U) return (drive_level_[port] >> pin) & 1U;
  return true;
}

std::uint32_t IoPorts::levels(unsigned port) const {
  std::uint32_t v = 0;
  for (unsigned pin = 0; pin < pin_count(port); ++pin)
    if (level(static_cast<Port>(port), pin)) v |= 1U << pin;
  return v;
}

bool IoPorts::level_active(unsigned n, std::uint32_t g_levels) const {
  if (!eint_selected(n)) return false;
  const bool high = (g_levels >> n) & 1U;
  const unsigned mode = eint_mode(n);
  return (mode == kLowLevel && !high) || (mode == kHighLevel && high);
}

void IoPorts::request(unsigned n) {
  if (n < 4) {
    ctx_.intc.raise(InterruptController::kEint0 - n);
  } else {
    extintpnd_ |= 1U << (n - 4);
    ctx_.intc.raise(InterruptController::kEint4567);
  }
}

// After anything that may have moved a pin: the external interrupts see the new port G levels,
// then the board hears about it.
void IoPorts::changed() {
  const std::uint32_t now_levels = levels(kG);
  for (unsigned n = 0; n < kEintPins; ++n) {
    if (!eint_selected(n)) continue;
    const bool before = (eint_levels_ >> n) & 1U, after = (now_levels >> n) & 1U;
    if (level_active(n, now_levels) || edge_triggers(eint_mode(n), before, after)) request(n);
  }
  eint_levels_ = now_levels;
  for (const auto& fn : listeners_) fn();
}

void IoPorts::on_acknowledge(std::uint32_t mask) {
  const std::uint32_t g = levels(kG);
  for (unsigned n = 0; n < 4; ++n)
    if (((mask >> (InterruptController::kEint0 - n)) & 1U) && level_active(n, g)) request(n);
  if ((mask >> InterruptController::kEint4567) & 1U) {
    for (unsigned n = 4; n < kEintPins; ++n)
      if (level_active(n, g)) extintpnd_ |= 1U << (n - 4);
    if (extintpnd_ & 0xf) ctx_.intc.raise(InterruptController::kEint4567);
  }
}

void IoPorts::drive(Port port, unsigned pin, std::optional<bool> level) {
  if (pin >= pin_count(port)) return;
  const std::uint32_t bit = 1U << pin;
  if (level) {
    driven_[port] |= bit;
    drive_level_[port] = *level ? drive_level_[port] | bit : drive_level_[port] & ~bit;
  } else {
    driven_[port] &= ~bit;
  }
  changed();
}

std::uint32_t IoPorts::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3U;
  std::uint32_t v = 0;
  if (const auto r = decode(reg)) {
    switch (r->kind) {
      case 0: v = pcon_[r->port]; break;
      case 1: v = levels(r->port); break;
      default: v = pup_[r->port]; break;
    }
  } else if (reg == kSpucr) {
    v = spucr_;
  } else if (reg == kExtint) {
    v = extint_;
  } else if (reg == kExtintpnd) {
    v = extintpnd_;
  } else {
    ctx_.log.unknown_register(ctx_.sched.now(), name(), kBase + offset, false);
  }
  return extract_sub_word(v, offset, size);
}

std::optional<std::uint32_t> IoPorts::stable_read(std::uint32_t offset, unsigned size) const {
  const auto r = decode(offset & ~3U);
  if (!r || r->kind != 1) return std::nullopt;
  return extract_sub_word(levels(r->port), offset, size);
}

void IoPorts::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3U;
  auto merged = [&](std::uint32_t old) { return merge_sub_word(old, offset, value, size); };
  if (const auto r = decode(reg)) {
    const unsigned p = r->port;
    const std::uint32_t pins = (1U << pin_count(p)) - 1;
    switch (r->kind) {
      case 0: pcon_[p] = merged(pcon_[p]) & kPconMask[p]; break;
      case 1: pdat_[p] = merged(pdat_[p]) & pins; break;
      default: pup_[p] = merged(pup_[p]) & pins; break;
    }
  } else if (reg == kSpucr) {
    spucr_ = merged(spucr_) & 0x7;
  } else if (reg == kExtint) {
    extint_ = merged(extint_) & 0x77777777;
  } else if (reg == kExtintpnd) {
    extintpnd_ &= ~merge_sub_word(0, offset, value, size);
    // A level still present latches again at once.
    const std::uint32_t g = levels(kG);
    for (unsigned n = 4; n < kEintPins; ++n)
      if (level_active(n, g)) request(n);
    return;
  } else {
    ctx_.log.unknown_register(ctx_.sched.now(), name(), kBase + offset, true);
    return;
  }
  changed();
}

}  // namespace ev40
