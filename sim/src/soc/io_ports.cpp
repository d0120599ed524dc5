#include "soc/io_ports.h"

#include "soc/interrupt_controller.h"

namespace ev40 {

namespace {
constexpr std::array<unsigned, IoPorts::kPorts> kPins = {10, 11, 16, 8, 9, 9, 8};
constexpr RegisterSpec kRegisters[] = {
    {"PCONA", 0x00, 0x3ff, 0x3ff},
    {"PDATA", 0x04, 0, 0x3ff},
    {"PCONB", 0x08, 0x7ff, 0x7ff},
    {"PDATB", 0x0c, 0, 0x7ff},
    {"PCONC", 0x10, 0xaaaaaaaa, 0xffffffff},
    {"PDATC", 0x14, 0, 0xffff},
    {"PUPC", 0x18, 0, 0xffff},
    {"PCOND", 0x1c, 0, 0xffff},
    {"PDATD", 0x20, 0, 0xff},
    {"PUPD", 0x24, 0, 0xff},
    {"PCONE", 0x28, 0, 0x3ffff},
    {"PDATE", 0x2c, 0, 0x1ff},
    {"PUPE", 0x30, 0, 0x1ff},
    {"PCONF", 0x34, 0, 0x3fffff},
    {"PDATF", 0x38, 0, 0x1ff},
    {"PUPF", 0x3c, 0, 0x1ff},
    {"PCONG", 0x40, 0, 0xffff},
    {"PDATG", 0x44, 0, 0xff},
    {"PUPG", 0x48, 0, 0xff},
    {"SPUCR", 0x4c, 0x4, 0x7},
    {"EXTINT", 0x50, 0, 0x77777777},
    {"EXTINTPND", 0x54, 0, 0xf, Access::kWriteOneToClear},
};
// Table index of each port's PCON; its PDAT follows.
constexpr std::array<unsigned, IoPorts::kPorts> kPconIndex = {0, 2, 4, 7, 10, 13, 16};
enum : unsigned { kExtint = 20, kExtintpnd = 21 };
static_assert(kRegisters[kPconIndex[IoPorts::kG]].offset == 0x40 && kRegisters[kExtintpnd].offset == 0x54);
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

}  // namespace

IoPorts::IoPorts(SocContext& ctx) : ctx_(ctx), regs_("I/O ports", kBase, kRegisters, ctx.sched, ctx.log) {
  // PDATx reads the pins' levels (the latch for outputs).
  auto live = [this](unsigned index, std::uint32_t stored) {
    for (unsigned p = 0; p < kPorts; ++p)
      if (index == kPconIndex[p] + 1) return levels(p);
    return stored;
  };
  regs_.on_read(live);
  regs_.on_peek(live);
  regs_.on_write([this](unsigned index, std::uint32_t, std::uint32_t) {
    if (index == kExtintpnd) {
      update_irq();  // a level still present latches again at once
      return;
    }
    for (unsigned p = 0; p < kPorts; ++p)
      if (index == kPconIndex[p]) outputs_[p] = output_pins(p);
    changed();
  });
  reset();
}

std::uint32_t IoPorts::pcon(unsigned port) const { return regs_.get(kPconIndex[port]); }
std::uint32_t IoPorts::pdat(unsigned port) const { return regs_.get(kPconIndex[port] + 1); }
unsigned IoPorts::eint_mode(unsigned n) const { return (regs_.get(kExtint) >> (4 * n)) & 0x7; }

unsigned IoPorts::pin_count(unsigned port) { return port < kPorts ? kPins[port] : 0; }

void IoPorts::reset() {
  regs_.reset();
  for (unsigned p = 0; p < kPorts; ++p) outputs_[p] = output_pins(p);
  eint_levels_ = levels(kG);
  update_irq();
  for (const auto& fn : listeners_) fn();
}

// The pins PCONx makes outputs, as a mask: a 0 bit for ports A and B (which have only outputs
// and special functions), the field 01 elsewhere, and for port F's pins 5..8 the 3-bit field 001.
std::uint32_t IoPorts::output_pins(unsigned port) const {
  const std::uint32_t con = pcon(port);
  std::uint32_t out = 0;
  for (unsigned pin = 0; pin < pin_count(port); ++pin) {
    bool output = false;
    switch (port) {
      case kA:
      case kB: output = ((con >> pin) & 1U) == 0; break;
      case kF:
        output = pin >= 5 ? ((con >> (10 + 3 * (pin - 5))) & 0x7) == 0x1 : ((con >> (2 * pin)) & 0x3) == 0x1;
        break;
      default: output = ((con >> (2 * pin)) & 0x3) == 0x1; break;
    }
    if (output) out |= 1U << pin;
  }
  return out;
}

bool IoPorts::is_output(Port port, unsigned pin) const { return pin < pin_count(port) && ((outputs_[port] >> pin) & 1U); }

bool IoPorts::level(Port port, unsigned pin) const { return pin >= pin_count(port) || ((levels(port) >> pin) & 1U); }

// Outputs read their latch; inputs what the board drives, or high (pulled up or floating).
std::uint32_t IoPorts::levels(unsigned port) const {
  const std::uint32_t out = outputs_[port];
  const std::uint32_t in = ~driven_[port] | drive_level_[port];
  return ((pdat(port) & out) | (in & ~out)) & ((1U << pin_count(port)) - 1);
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
    regs_.set(kExtintpnd, regs_.get(kExtintpnd) | 1U << (n - 4));
  }
}

// EINT0..3 in a level mode and EINT4567 (EXTINTPND not clear) as levels.
void IoPorts::update_irq() {
  const std::uint32_t g = levels(kG);
  for (unsigned n = 0; n < 4; ++n) ctx_.intc.set_level(InterruptController::kEint0 - n, level_active(n, g));
  for (unsigned n = 4; n < kEintPins; ++n)
    if (level_active(n, g)) regs_.set(kExtintpnd, regs_.get(kExtintpnd) | 1U << (n - 4));
  ctx_.intc.set_level(InterruptController::kEint4567, (regs_.get(kExtintpnd) & 0xf) != 0);
}

// After anything that may have moved a pin: the external interrupts see the new port G levels,
// then the board hears about it.
void IoPorts::changed() {
  const std::uint32_t now_levels = levels(kG);
  for (unsigned n = 0; n < kEintPins; ++n) {
    if (!eint_selected(n)) continue;
    const bool before = (eint_levels_ >> n) & 1U, after = (now_levels >> n) & 1U;
    if (edge_triggers(eint_mode(n), before, after)) request(n);
  }
  eint_levels_ = now_levels;
  update_irq();
  for (const auto& fn : listeners_) fn();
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

std::uint32_t IoPorts::read(std::uint32_t offset, unsigned size) { return regs_.read(offset, size); }

void IoPorts::write(std::uint32_t offset, std::uint32_t value, unsigned size) { regs_.write(offset, value, size); }

std::optional<std::uint32_t> IoPorts::stable_read(std::uint32_t offset, unsigned size) const {
  const auto index = regs_.find(offset);
  for (unsigned p = 0; index && p < kPorts; ++p)
    if (*index == kPconIndex[p] + 1) return extract_sub_word(levels(p), offset, size);
  return std::nullopt;
}

}  // namespace ev40
