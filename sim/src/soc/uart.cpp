#include "soc/uart.h"

#include <span>
#include <string>

#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"

namespace ev40 {

namespace {
// Register maps of UART0 and UART1 (the same but for the names).
#define EV40_UART_REGISTERS(n)                      \
  {                                                 \
    {"ULCON" n, 0x00, 0, 0x7f},                     \
    {"UCON" n, 0x04, 0, 0x3ff},                     \
    {"UFCON" n, 0x08, 0, 0xf7},                     \
    {"UMCON" n, 0x0c, 0, 0x11},                     \
    {"UTRSTAT" n, 0x10, 0x6, 0, Access::kReadOnly}, \
    {"UERSTAT" n, 0x14, 0, 0, Access::kReadOnly},   \
    {"UFSTAT" n, 0x18, 0, 0, Access::kReadOnly},    \
    {"UMSTAT" n, 0x1c, 0, 0, Access::kReadOnly},    \
    {"UTXH" n, 0x20, 0, 0xff, Access::kWriteOnly},  \
    {"URXH" n, 0x24, 0, 0, Access::kReadOnly},      \
    {"UBRDIV" n, 0x28, 0, 0xffff},                  \
  }
constexpr RegisterSpec kUart0Registers[] = EV40_UART_REGISTERS("0");
constexpr RegisterSpec kUart1Registers[] = EV40_UART_REGISTERS("1");
#undef EV40_UART_REGISTERS
// UCON
constexpr std::uint32_t kSendBreak = 1U << 4, kLoopback = 1U << 5,
                        kRxErrorInt = 1U << 6, kRxLevelType = 1U << 8, kTxLevelType = 1U << 9;
// UFCON, UMCON
constexpr std::uint32_t kUfconMask = 0xf1, kAfc = 1U << 4, kRxFifoReset = 1U << 1, kTxFifoReset = 1U << 2;
// UTRSTAT, UERSTAT, UFSTAT
constexpr std::uint32_t kRxReady = 1U << 0, kTxBufferEmpty = 1U << 1, kTxEmpty = 1U << 2;
constexpr std::uint32_t kOverrun = 1U << 0;
constexpr std::uint32_t kRxFull = 1U << 8, kTxFull = 1U << 9;
}  // namespace

Uart::Uart(SocContext& ctx, unsigned index)
    : ctx_(ctx),
      index_(index),
      tx_source_(index == 0 ? InterruptController::kUtxd0 : InterruptController::kUtxd1),
      rx_source_(index == 0 ? InterruptController::kUrxd0 : InterruptController::kUrxd1),
      regs_(index == 0 ? "UART0" : "UART1", index == 0 ? kUart0Base : kUart1Base,
            index == 0 ? std::span<const RegisterSpec>(kUart0Registers) : std::span<const RegisterSpec>(kUart1Registers),
            ctx.sched, ctx.log) {
  ctx_.clocks.on_change([this] { on_clock_change(); });
  regs_.on_read([this](unsigned index, std::uint32_t stored) { return on_read(index, stored); });
  regs_.on_write([this](unsigned index, std::uint32_t, std::uint32_t value) { on_write(index, value); });
  // A look from outside: the status as it is, the byte next in the receive FIFO without taking it.
  regs_.on_peek([this](unsigned index, std::uint32_t stored) -> std::uint32_t {
    if (index == kUtrstat) return utrstat();
    if (index == kUfstat) return ufstat();
    if (index == kUrxh) return rx_.count ? rx_.data[rx_.head] : last_rx_;
    return stored;
  });
  reset();
}

void Uart::reset() {
  event_.disarm(ctx_.sched);
  regs_.reset();
  tx_.clear();
  rx_.clear();
  last_rx_ = 0;
  shifting_ = false;
  shift_byte_ = 0;
  frame_ = TickCounter(bit_time());
  byte_time_ = 0;
  clock_on_ = ctx_.clocks.enabled(index_ == 0 ? ClockPower::kUart0 : ClockPower::kUart1);
  update_irq();
}

unsigned Uart::tx_trigger() const { return (ufcon() & 1U) ? 4 * ((ufcon() >> 6) & 0x3) : 0; }

unsigned Uart::frame_bits() const {
  const unsigned parity = (ulcon() & 0x20) ? 1 : 0;  // parity modes are 1xx
  const unsigned stop = (ulcon() & 0x4) ? 2 : 1;
  return 1 + data_bits() + parity + stop;
}

Picos Uart::bit_time() const { return 16 * (Picos{regs_.get(kUbrdiv)} + 1) * ctx_.clocks.cycle_ps(); }

Picos Uart::frame_time() const { return frame_bits() * bit_time(); }

// Frames whose last bit ended at or before `now` are delivered, each at its own time.
void Uart::advance(Picos now) {
  while (shifting_ && frame_.zero_time() <= now) finish_frame(frame_.zero_time());
}

void Uart::finish_frame(Picos at) {
  frame_.stop(at);
  shifting_ = false;
  const auto byte = static_cast<std::uint8_t>(shift_byte_ & ((1U << data_bits()) - 1));
  byte_time_ = at;
  if (ucon() & kLoopback) receive(byte);
  else if (sink_) sink_(byte);
  try_start(at);
}

// The shifter, if idle, takes the next byte at `at` and starts its frame there.
void Uart::try_start(Picos at) {
  if (!shifting_ && tx_.count != 0 && tx_enabled() && clock_on_) {
    const unsigned before = tx_.count;
    shift_byte_ = tx_.pop();
    shifting_ = true;
    frame_.set_tick(at, bit_time());
    frame_.load(at, frame_bits());
    frame_.start(at);
    if (tx_irq_mode() && before > tx_trigger() && tx_.count <= tx_trigger()) ctx_.intc.raise(tx_source_);
  }
  update_irq();
  reschedule();
}

void Uart::reschedule() {
  event_.arm(ctx_.sched, frame_.zero_time(), [this](Picos when) {
    advance(when);
    reschedule();
  });
}

void Uart::on_clock_change() {
  const Picos now = ctx_.sched.now();
  advance(now);
  clock_on_ = ctx_.clocks.enabled(index_ == 0 ? ClockPower::kUart0 : ClockPower::kUart1);
  if (!clock_on_) frame_.stop(now);
  frame_.set_tick(now, bit_time());
  if (clock_on_) {
    if (shifting_) frame_.start(now);
    else try_start(now);
  }
  reschedule();
}

// The level-type lines (UCON bits 9 and 8); pulse-type requests are raised where they happen.
void Uart::update_irq() {
  ctx_.intc.set_level(tx_source_, (ucon() & kTxLevelType) && tx_irq_mode() && tx_.count <= tx_trigger());
  ctx_.intc.set_level(rx_source_, (ucon() & kRxLevelType) && rx_irq_mode() && rx_.count != 0);
}

void Uart::receive(std::uint8_t byte) {
  if (!rx_enabled() || !clock_on_) return;  // receiver off: the line is not sampled
  if (rx_.count >= capacity()) {
    regs_.set(kUerstat, regs_.get(kUerstat) | kOverrun);
    if (ucon() & kRxErrorInt) ctx_.intc.raise(InterruptController::kUerr01);
    return;
  }
  rx_.push(static_cast<std::uint8_t>(byte & ((1U << data_bits()) - 1)));
  if (rx_irq_mode()) ctx_.intc.raise(rx_source_);
  update_irq();
}

// Of the reads, only URXH's changes what the interrupt lines depend on; advance() updates them
// for the frames it completes.
std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
  advance(ctx_.sched.now());
  return regs_.read(offset, size);
}

// UTRSTAT and UFSTAT from the FIFOs and the shifter as they are.
std::uint32_t Uart::utrstat() const {
  return (rx_.count ? kRxReady : 0) | (tx_.count == 0 ? kTxBufferEmpty : 0) |
         (tx_.count == 0 && !shifting_ ? kTxEmpty : 0);
}

std::uint32_t Uart::ufstat() const {
  return (rx_.count & 0xf) | ((tx_.count & 0xf) << 4) | (rx_.count >= capacity() ? kRxFull : 0) |
         (tx_.count >= capacity() ? kTxFull : 0);
}

// The status registers and URXH read the state of the moment.
std::uint32_t Uart::on_read(unsigned index, std::uint32_t stored) {
  switch (index) {
    case kUtrstat:
      return utrstat();
    case kUfstat:
      return ufstat();
    case kUerstat:
      regs_.set(kUerstat, 0);  // cleared by the read
      return stored;
    case kUrxh:
      if (rx_.count) {
        last_rx_ = rx_.pop();
        update_irq();
      }
      return last_rx_;
    default:
      return stored;
  }
}

// A read returns this until the next event: the state moves only where the frame in progress
// ends (the event armed there delivers it) and with events. Once that end has passed, a read
// would first bring the transmitter up to date, so nothing is offered.
std::optional<std::uint32_t> Uart::stable_read(std::uint32_t offset, unsigned size) const {
  if (shifting_ && frame_.zero_time() <= ctx_.sched.now()) return std::nullopt;
  const auto index = regs_.find(offset);
  if (!index) return std::nullopt;
  std::uint32_t v = 0;
  switch (*index) {
    case kUtrstat:
      v = utrstat();
      break;
    case kUfstat:
      v = ufstat();
      break;
    case kUlcon:
    case kUcon:
    case kUfcon:
    case kUmcon:
    case kUmstat:
    case kUbrdiv:
      v = regs_.get(*index);
      break;
    default:
      return std::nullopt;  // UERSTAT and URXH change with the read; UTXH reads nothing
  }
  return extract_sub_word(v, offset, size);
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Picos now = ctx_.sched.now();
  advance(now);
  regs_.write(offset, value, size);
  try_start(now);
}

void Uart::on_write(unsigned index, std::uint32_t value) {
  const Picos now = ctx_.sched.now();
  switch (index) {
    case kUcon:
      if (value & kSendBreak) {
        regs_.unimplemented(index, "send break");
        regs_.set(kUcon, value & ~kSendBreak);
      }
      break;
    case kUfcon:
      if (value & kRxFifoReset) rx_.clear();
      if (value & kTxFifoReset) tx_.clear();
      regs_.set(kUfcon, value & kUfconMask);
      break;
    case kUmcon:
      if (value & kAfc) regs_.unimplemented(index, "auto flow control");
      break;
    case kUtxh:
      regs_.set(kUtxh, 0);  // the bytes of the next store merge with nothing
      if (tx_.count >= capacity()) {
        const RegisterSpec& reg = regs_.specs()[index];
        ctx_.log.guest_error(now, regs_.block(), reg.name, regs_.base() + reg.offset, true,
                             "transmit FIFO full, byte dropped");
        return;
      }
      tx_.push(static_cast<std::uint8_t>(value));
      break;
    case kUbrdiv:
      frame_.set_tick(now, bit_time());
      break;
    default:
      break;
  }
}

}  // namespace ev40
