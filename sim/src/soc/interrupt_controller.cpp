#include "soc/interrupt_controller.h"

#include <array>

#include "core/event_log.h"
#include "core/scheduler.h"

namespace ev40 {

namespace {
constexpr std::uint32_t kIntcon = 0x00, kIntpnd = 0x04, kIntmod = 0x08, kIntmsk = 0x0c, kIPslv = 0x10,
                        kIPmst = 0x14, kICslv = 0x18, kICmst = 0x1c, kIIspr = 0x20, kIIspc = 0x24,
                        kFIspr = 0x38, kFIspc = 0x3c;
constexpr std::uint32_t kSourceBits = (1U << InterruptController::kSources) - 1;
// INTCON: bit 0 F (1 = FIQ disabled), bit 1 I (1 = IRQ disabled), bit 2 V (1 = non-vectored).
constexpr std::uint32_t kIntconF = 1U << 0, kIntconI = 1U << 1, kIntconV = 1U << 2;
constexpr std::uint32_t kDefaultPmst = 0x1f1b, kDefaultPslv = 0x1b1b1b1b;

// Vector of each source, indexed by source number.
constexpr std::array<std::uint32_t, InterruptController::kSources> kVectors = {
    0xc0, 0xa0, 0x94, 0x90, 0x8c, 0x88, 0x84, 0x80,  // ADC .. URXD0
    0x74, 0x70, 0x6c, 0x68, 0x64, 0x60,              // TIMER5 .. TIMER0
    0x54, 0x50, 0x4c, 0x48, 0x44, 0x40,              // UERR01 .. ZDMA0
    0x34, 0x30, 0x2c, 0x28, 0x24, 0x20,              // TICK .. EINT0
};
}  // namespace

std::uint32_t InterruptController::vector_of(unsigned source) { return kVectors.at(source); }

void InterruptController::reset() {
  intcon_ = 0x7;
  intpnd_ = 0;
  intmod_ = 0;
  intmsk_ = 0x07ffffff;
  i_pslv_ = kDefaultPslv;
  i_pmst_ = kDefaultPmst;
  i_cslv_ = kDefaultPslv;
  i_cmst_ = 0x1b;
  i_ispr_ = 0;
  f_ispr_ = 0;
  levels_ = 0;  // the models drive their levels again after their own reset
}

void InterruptController::raise(unsigned source) {
  if (source >= kSources || (intpnd_ & (1U << source))) return;
  intpnd_ |= 1U << source;
  changed();
}

void InterruptController::set_level(unsigned source, bool high) {
  if (source >= kSources || level(source) == high) return;
  if (high) {
    levels_ |= 1U << source;
    raise(source);
  } else {
    levels_ &= ~(1U << source);
  }
}

std::uint32_t InterruptController::deliverable(bool fiq) const {
  if (intmsk_ & kGlobalMask) return 0;
  const std::uint32_t routed = fiq ? intmod_ : ~intmod_;
  return intpnd_ & ~intmsk_ & routed & kSourceBits;
}

bool InterruptController::irq_line() const { return !(intcon_ & kIntconI) && deliverable(false) != 0; }
bool InterruptController::fiq_line() const { return !(intcon_ & kIntconF) && deliverable(true) != 0; }
bool InterruptController::wake_request() const { return (deliverable(false) | deliverable(true)) != 0; }

// The fixed default order is EINT0 (bit 25) first down to ADC (bit 0): the highest set bit wins.
int InterruptController::highest(std::uint32_t bits) { return bits ? 31 - __builtin_clz(bits) : -1; }

std::optional<InterruptController::Entry> InterruptController::take(bool fiq) {
  if (fiq ? !fiq_line() : !irq_line()) return std::nullopt;
  const int source = highest(deliverable(fiq));
  if (fiq) {
    // FIQ is never vectored on this chip.
    f_ispr_ = 1U << source;
    return Entry{0x1c, true, -1};
  }
  i_ispr_ = 1U << source;
  if (intcon_ & kIntconV) return Entry{0x18, false, -1};
  return Entry{vector_of(static_cast<unsigned>(source)), false, source};
}

std::uint32_t InterruptController::read(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
    case kIntcon: v = intcon_; break;
    case kIntpnd: v = intpnd_; break;
    case kIntmod: v = intmod_; break;
    case kIntmsk: v = intmsk_; break;
    case kIPslv: v = i_pslv_; break;
    case kIPmst: v = i_pmst_; break;
    case kICslv: v = i_cslv_; break;
    case kICmst: v = i_cmst_; break;
    case kIIspr: v = i_ispr_; break;
    case kFIspr: v = f_ispr_; break;
    case kIIspc:
    case kFIspc: v = 0; break;
    default: log_.unknown_register(sched_.now(), name(), kBase + offset, false); break;
  }
  return extract_sub_word(v, offset, size);
}

void InterruptController::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3U;
  auto merged = [&](std::uint32_t old) { return merge_sub_word(old, offset, value, size); };
  switch (reg) {
    case kIntcon: intcon_ = merged(intcon_) & 0x7; break;
    case kIntpnd: break;  // read only
    case kIntmod: intmod_ = merged(intmod_) & kSourceBits; break;
    case kIntmsk: intmsk_ = merged(intmsk_) & 0x07ffffff; break;
    case kIPslv:
    case kIPmst: {
      std::uint32_t& r = reg == kIPslv ? i_pslv_ : i_pmst_;
      r = merged(r);
      if ((reg == kIPslv && r != kDefaultPslv) || (reg == kIPmst && (r & 0x1fff) != kDefaultPmst))
        log_.unknown_register(sched_.now(), "interrupt priority (non-default order not modelled)",
                              kBase + offset, true);
      break;
    }
    case kIIspc:
    case kFIspc: {
      const std::uint32_t clear = (size >= 4 ? value : merge_sub_word(0, offset, value, size)) & kSourceBits;
      intpnd_ &= ~clear;
      (reg == kIIspc ? i_ispr_ : f_ispr_) &= ~clear;
      intpnd_ |= clear & levels_;  // a level still high requests again
      for (const auto& fn : ack_listeners_) fn(clear);
      break;
    }
    case kICslv:
    case kICmst:
    case kIIspr:
    case kFIspr: break;  // read only
    default: log_.unknown_register(sched_.now(), name(), kBase + offset, true); break;
  }
  changed();
}

}  // namespace ev40
