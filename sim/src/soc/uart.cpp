#include "soc/uart.h"

#include <string>

#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"

namespace ev40 {

namespace {
constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0c, kUtrstat = 0x10,
                        kUerstat = 0x14, kUfstat = 0x18, kUmstat = 0x1c, kUtxh = 0x20, kUrxh = 0x24,
                        kUbrdiv = 0x28;
// UCON
constexpr std::uint32_t kUconMask = 0x3ff, kSendBreak = 1U << 4, kLoopback = 1U << 5,
                        kRxErrorInt = 1U << 6, kRxLevelType = 1U << 8, kTxLevelType = 1U << 9;
// UFCON
constexpr std::uint32_t kUfconMask = 0xf1, kRxFifoReset = 1U << 1, kTxFifoReset = 1U << 2;
// UTRSTAT, UERSTAT, UFSTAT
constexpr std::uint32_t kRxReady = 1U << 0, kTxBufferEmpty = 1U << 1, kTxEmpty = 1U << 2;
constexpr std::uint32_t kOverrun = 1U << 0;
constexpr std::uint32_t kRxFull = 1U << 8, kTxFull = 1U << 9;
}  // namespace

Uart::Uart(SocContext& ctx, unsigned index)
    : ctx_(ctx),
      index_(index),
      tx_source_(index == 0 ? InterruptController::kUtxd0 : InterruptController::kUtxd1),
      rx_source_(index == 0 ? InterruptController::kUrxd0 : InterruptController::kUrxd1) {
  ctx_.clocks.on_change([this] { on_clock_change(); });
  ctx_.intc.on_acknowledge([this](std::uint32_t mask) { on_acknowledge(mask); });
  reset();
}

void Uart::reset() {
  event_.disarm(ctx_.sched);
  ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
  tx_.clear();
  rx_.clear();
  last_rx_ = 0;
  shifting_ = false;
  shift_byte_ = 0;
  frame_ = TickCounter(bit_time());
  byte_time_ = 0;
  clock_on_ = ctx_.clocks.enabled(index_ == 0 ? ClockPower::kUart0 : ClockPower::kUart1);
}

unsigned Uart::tx_trigger() const { return (ufcon_ & 1U) ? 4 * ((ufcon_ >> 6) & 0x3) : 0; }

unsigned Uart::frame_bits() const {
  const unsigned parity = (ulcon_ & 0x20) ? 1 : 0;  // parity modes are 1xx
  const unsigned stop = (ulcon_ & 0x4) ? 2 : 1;
  return 1 + data_bits() + parity + stop;
}

Picos Uart::bit_time() const { return 16 * (Picos{ubrdiv_} + 1) * ctx_.clocks.cycle_ps(); }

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
  if (ucon_ & kLoopback) receive(byte);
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

void Uart::on_acknowledge(std::uint32_t mask) {
  if ((mask >> tx_source_) & 1U && (ucon_ & kTxLevelType) && tx_irq_mode() && tx_.count <= tx_trigger())
    ctx_.intc.raise(tx_source_);
  if ((mask >> rx_source_) & 1U && (ucon_ & kRxLevelType) && rx_irq_mode() && rx_.count != 0)
    ctx_.intc.raise(rx_source_);
}

void Uart::receive(std::uint8_t byte) {
  if (!rx_enabled() || !clock_on_) return;  // receiver off: the line is not sampled
  if (rx_.count >= capacity()) {
    uerstat_ |= kOverrun;
    if (ucon_ & kRxErrorInt) ctx_.intc.raise(InterruptController::kUerr01);
    return;
  }
  rx_.push(static_cast<std::uint8_t>(byte & ((1U << data_bits()) - 1)));
  if (rx_irq_mode()) ctx_.intc.raise(rx_source_);
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
  const Picos now = ctx_.sched.now();
  advance(now);
  std::uint32_t v = 0;
  switch (offset & ~3U) {
    case kUlcon: v = ulcon_; break;
    case kUcon: v = ucon_; break;
    case kUfcon: v = ufcon_; break;
    case kUmcon: v = umcon_; break;
    case kUtrstat:
      v = (rx_.count ? kRxReady : 0) | (tx_.count == 0 ? kTxBufferEmpty : 0) |
          (tx_.count == 0 && !shifting_ ? kTxEmpty : 0);
      break;
    case kUerstat:
      v = uerstat_;
      uerstat_ = 0;
      break;
    case kUfstat:
      v = (rx_.count & 0xf) | ((tx_.count & 0xf) << 4) | (rx_.count >= capacity() ? kRxFull : 0) |
          (tx_.count >= capacity() ? kTxFull : 0);
      break;
    case kUmstat: v = 0; break;
    case kUtxh: v = 0; break;  // write only
    case kUrxh:
      if (rx_.count) last_rx_ = rx_.pop();
      v = last_rx_;
      break;
    case kUbrdiv: v = ubrdiv_; break;
    default: ctx_.log.unknown_register(now, name(), (index_ == 0 ? kUart0Base : kUart1Base) + offset, false); break;
  }
  return extract_sub_word(v, offset, size);
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Picos now = ctx_.sched.now();
  const std::uint32_t address = (index_ == 0 ? kUart0Base : kUart1Base) + offset;
  advance(now);
  auto merged = [&](std::uint32_t old) { return merge_sub_word(old, offset, value, size); };
  switch (offset & ~3U) {
    case kUlcon: ulcon_ = merged(ulcon_) & 0x7f; break;
    case kUcon: ucon_ = merged(ucon_) & kUconMask & ~kSendBreak; break;
    case kUfcon: {
      const std::uint32_t v = merged(ufcon_);
      if (v & kRxFifoReset) rx_.clear();
      if (v & kTxFifoReset) tx_.clear();
      ufcon_ = v & kUfconMask;
      break;
    }
    case kUmcon: umcon_ = merged(umcon_) & 0x11; break;
    case kUtxh: {
      const auto byte = static_cast<std::uint8_t>(merge_sub_word(0, offset, value, size));
      if (tx_.count >= capacity()) {
        ctx_.log.unknown_register(now, std::string(name()) + " (transmit FIFO full, byte dropped)", address, true);
        return;
      }
      tx_.push(byte);
      break;
    }
    case kUbrdiv:
      ubrdiv_ = merged(ubrdiv_) & 0xffff;
      frame_.set_tick(now, bit_time());
      break;
    case kUtrstat:
    case kUerstat:
    case kUfstat:
    case kUmstat:
    case kUrxh: break;  // read only
    default: ctx_.log.unknown_register(now, name(), address, true); return;
  }
  try_start(now);
}

}  // namespace ev40
