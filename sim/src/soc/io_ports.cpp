#include "soc/io_ports.h"

namespace ev40 {

namespace {
constexpr std::array<unsigned, IoPorts::kPorts> kPins = {10, 11, 16, 8, 9, 9, 8};
constexpr std::string_view kPinNames[] = {"PIN0", "PIN1", "PIN2",  "PIN3",  "PIN4",  "PIN5",  "PIN6",  "PIN7",
                                          "PIN8", "PIN9", "PIN10", "PIN11", "PIN12", "PIN13", "PIN14", "PIN15"};
// A PCONx with one field per pin: `widths` bits each, pin 0 lowest.
template <std::size_t N>
consteval std::array<FieldSpec, N> pin_fields(const std::array<std::uint8_t, N>& widths) {
  std::array<FieldSpec, N> f{};
  std::uint8_t shift = 0;
  for (std::size_t i = 0; i < N; ++i) {
    f[i] = FieldSpec{kPinNames[i], shift, widths[i]};
    shift = static_cast<std::uint8_t>(shift + widths[i]);
  }
  return f;
}
template <std::size_t N>
consteval std::array<FieldSpec, N> pin_fields(std::uint8_t width) {
  std::array<std::uint8_t, N> w{};
  w.fill(width);
  return pin_fields<N>(w);
}
// A 1-bit field per pin in PCONA and PCONB (0 = output), 2 bits elsewhere (01 = output), 3 bits
// for port F's pins 5..8 (001 = output).
constexpr auto kPconA = pin_fields<10>(1);
constexpr auto kPconB = pin_fields<11>(1);
constexpr auto kPconC = pin_fields<16>(2);
constexpr auto kPconD = pin_fields<8>(2);
constexpr auto kPconE = pin_fields<9>(2);
constexpr auto kPconG = pin_fields<8>(2);
constexpr auto kPconF = pin_fields<9>({2, 2, 2, 2, 2, 3, 3, 3, 3});
constexpr FieldSpec kData8[] = {{"DATA", 0, 8}}, kData9[] = {{"DATA", 0, 9}}, kData10[] = {{"DATA", 0, 10}},
                    kData11[] = {{"DATA", 0, 11}}, kData16[] = {{"DATA", 0, 16}};
constexpr FieldSpec kPullUp8[] = {{"PULL_UP", 0, 8}}, kPullUp9[] = {{"PULL_UP", 0, 9}},
                    kPullUp16[] = {{"PULL_UP", 0, 16}};
constexpr RegisterSpec kRegisters[] = {
    reg("PCONA", 0x00, 0x3ff, kPconA),
    reg("PDATA", 0x04, 0, kData10),
    reg("PCONB", 0x08, 0x7ff, kPconB),
    reg("PDATB", 0x0c, 0, kData11),
    reg("PCONC", 0x10, 0xaaaaaaaa, kPconC),
    reg("PDATC", 0x14, 0, kData16),
    reg("PUPC", 0x18, 0, kPullUp16),
    reg("PCOND", 0x1c, 0, kPconD),
    reg("PDATD", 0x20, 0, kData8),
    reg("PUPD", 0x24, 0, kPullUp8),
    reg("PCONE", 0x28, 0, kPconE),
    reg("PDATE", 0x2c, 0, kData9),
    reg("PUPE", 0x30, 0, kPullUp9),
    reg("PCONF", 0x34, 0, kPconF),
    reg("PDATF", 0x38, 0, kData9),
    reg("PUPF", 0x3c, 0, kPullUp9),
    reg("PCONG", 0x40, 0, kPconG),
    reg("PDATG", 0x44, 0, kData8),
    reg("PUPG", 0x48, 0, kPullUp8),
    reg("SPUCR", 0x4c, 0x4, {{"SPUCR0", 0}, {"SPUCR1", 1}, {"HZ_STOP", 2}}),
    // Trigger mode of EINT0..7, 3 bits each (see Trigger).
    reg("EXTINT", 0x50, 0,
        {{"EINT0", 0, 3}, {"EINT1", 4, 3}, {"EINT2", 8, 3}, {"EINT3", 12, 3}, {"EINT4", 16, 3}, {"EINT5", 20, 3},
         {"EINT6", 24, 3}, {"EINT7", 28, 3}}),
    reg("EXTINTPND", 0x54, 0,
        {{"EINT4", 0, 1, Access::kWriteOneToClear}, {"EINT5", 1, 1, Access::kWriteOneToClear},
         {"EINT6", 2, 1, Access::kWriteOneToClear}, {"EINT7", 3, 1, Access::kWriteOneToClear}}),
};
constexpr std::array<unsigned, IoPorts::kPorts> kPconIndex = {
    index_of(kRegisters, "PCONA"), index_of(kRegisters, "PCONB"), index_of(kRegisters, "PCONC"),
    index_of(kRegisters, "PCOND"), index_of(kRegisters, "PCONE"), index_of(kRegisters, "PCONF"),
    index_of(kRegisters, "PCONG")};
constexpr std::array<unsigned, IoPorts::kPorts> kPdatIndex = {
    index_of(kRegisters, "PDATA"), index_of(kRegisters, "PDATB"), index_of(kRegisters, "PDATC"),
    index_of(kRegisters, "PDATD"), index_of(kRegisters, "PDATE"), index_of(kRegisters, "PDATF"),
    index_of(kRegisters, "PDATG")};
constexpr unsigned kExtintpnd = index_of(kRegisters, "EXTINTPND");
constexpr unsigned kEintPins = 8;
// The fields of EXTINT, EINT0..7 in order.
constexpr auto kEintMode = [] {
  std::array<Field, kEintPins> f{};
  const unsigned index = index_of(kRegisters, "EXTINT");
  for (unsigned n = 0; n < kEintPins; ++n)
    f[n] = Field{index, kRegisters[index].fields[n].shift, kRegisters[index].fields[n].width};
  return f;
}();
constexpr std::uint32_t kEint4567Pending = kRegisters[kExtintpnd].writable;
// The port whose PDAT is at each index, -1 for the others.
constexpr auto kPortOfPdat = [] {
  std::array<int, std::size(kRegisters)> port{};
  port.fill(-1);
  for (unsigned p = 0; p < IoPorts::kPorts; ++p) port[kPdatIndex[p]] = static_cast<int>(p);
  return port;
}();
// The field of pin `pin` in the PCON of `port`.
constexpr Field pcon_field(unsigned port, unsigned pin) {
  const RegisterSpec& r = kRegisters[kPconIndex[port]];
  return Field{kPconIndex[port], r.fields[pin].shift, r.fields[pin].width};
}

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

IoPorts::IoPorts(SocContext& ctx, const Wires& wires)
    : RegisterDevice("I/O ports", kBase, kRegisters, ctx.sched, ctx.log),
      eint_irqs_{wires.lines[0], wires.lines[1], wires.lines[2], wires.lines[3]},
      eint4567_irq_(wires.lines[4]) {
  // PDATx reads the pins' levels (the latch for outputs).
  auto live = [this](unsigned index, std::uint32_t stored) {
    const int port = kPortOfPdat[index];
    return port < 0 ? stored : levels(static_cast<unsigned>(port));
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
std::uint32_t IoPorts::pdat(unsigned port) const { return regs_.get(kPdatIndex[port]); }
unsigned IoPorts::eint_mode(unsigned n) const { return regs_.get(kEintMode[n]); }
bool IoPorts::eint_selected(unsigned n) const { return regs_.get(pcon_field(kG, n)) == 0x3; }

unsigned IoPorts::pin_count(unsigned port) { return port < kPorts ? kPins[port] : 0; }

void IoPorts::reset() {
  regs_.reset();
  for (unsigned p = 0; p < kPorts; ++p) outputs_[p] = output_pins(p);
  eint_levels_ = levels(kG);
  update_irq();
  for (const auto& fn : listeners_) fn();
}

// The pins PCONx makes outputs, as a mask: a 0 bit for ports A and B (which have only outputs
// and special functions), the field 01 elsewhere (001 for port F's 3-bit fields).
std::uint32_t IoPorts::output_pins(unsigned port) const {
  std::uint32_t out = 0;
  for (unsigned pin = 0; pin < pin_count(port); ++pin) {
    const Field f = pcon_field(port, pin);
    if (regs_.get(f) == (f.width == 1 ? 0U : 1U)) out |= 1U << pin;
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
    eint_irqs_[n].pulse();
  } else {
    regs_.set(kExtintpnd, regs_.get(kExtintpnd) | 1U << (n - 4));
  }
}

// EINT0..3 in a level mode and EINT4567 (EXTINTPND not clear) as levels.
void IoPorts::update_irq() {
  const std::uint32_t g = levels(kG);
  for (unsigned n = 0; n < 4; ++n) eint_irqs_[n].set_level(level_active(n, g));
  for (unsigned n = 4; n < kEintPins; ++n)
    if (level_active(n, g)) regs_.set(kExtintpnd, regs_.get(kExtintpnd) | 1U << (n - 4));
  eint4567_irq_.set_level((regs_.get(kExtintpnd) & kEint4567Pending) != 0);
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

std::optional<std::uint32_t> IoPorts::stable_read(std::uint32_t offset, unsigned size) const {
  const auto index = regs_.find(offset);
  if (!index || kPortOfPdat[*index] < 0) return std::nullopt;
  return extract_sub_word(levels(static_cast<unsigned>(kPortOfPdat[*index])), offset, size);
}

void IoPorts::state(StateArchive& a) {
  a.section(name());
  regs_.state(a);
  a.io(driven_);
  a.io(drive_level_);
  a.io(outputs_);
  a.io(eint_levels_);
}

}  // namespace ev40
