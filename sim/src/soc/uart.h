// UART (UART0 at 0x01d00000, UART1 at 0x01d04000): ULCON, UCON, UFCON, UMCON, UTRSTAT, UERSTAT,
// UFSTAT, UMSTAT, UTXH, URXH, UBRDIV. 16-byte FIFOs; the transmitter shifts one frame (10 bits
// for 8N1; start + data + parity + stop in general) every 16·(UBRDIV+1) processor clocks and hands
// each byte to the sink when its last bit has been sent. Received bytes come from receive().
//
// Details of the model:
// - Reset: every register 0 (UTRSTAT reads 0x6: transmitter empty), FIFOs empty. UBRDIV has no
//   defined reset value on the chip; it resets to 0 here.
// - UFCON bit 0 selects the 16-byte FIFOs, else 1-byte holding registers; the FIFO reset bits
//   empty the FIFO and read back 0. A byte written while the transmit FIFO is full is dropped
//   and logged.
// - The shifter takes the next byte as soon as the previous frame has ended, so frames follow
//   each other without a gap. It runs only while the transmit mode (UCON bits 3:2) is not 00 and
//   the UART's CLKCON gate is on; a gated-off UART pauses in the middle of a frame. Changes of
//   the processor clock or UBRDIV retime the frame in progress keeping the phase of its bit.
//   Only the data bits of a frame reach the sink (the byte masked to 5..8 bits).
// - The receiver takes bytes only while the receive mode (UCON bits 1:0) is not 00 and the
//   UART is clocked; a byte arriving at a full FIFO is lost and sets the overrun flag (UERSTAT
//   bit 0, cleared by reading UERSTAT), with the error interrupt if UCON bit 6 enables it.
//   Reading URXH from an empty FIFO returns the last byte read.
// - Interrupts (mode 01 selected): receive on every byte arriving (trigger levels and the receive
//   timeout are not modelled); transmit when taking a byte brings the transmit FIFO down to its
//   trigger level (empty, 4, 8, 12; the holding register emptying without FIFOs). These pulse
//   type requests are raised where the event happens. With the level type selected (UCON bit 8
//   receive, bit 9 transmit) the line is a level computed in update_irq(): the receive FIFO not
//   empty, the transmit FIFO at or below its trigger level; the controller takes it again after
//   each acknowledge while it holds. The error interrupt (overrun) is a pulse.
// - Loopback (UCON bit 5) sends frames to the receiver instead of the sink. Break (logged as
//   unimplemented, the bit reads 0), infrared, modem lines and parity/frame errors are not
//   modelled. A byte written to a full transmit FIFO, writes to the status registers and offsets
//   without a register are guest errors.
// - The status registers (UTRSTAT, UFSTAT) change only where a frame ends, where an event is
//   armed while the shifter runs, and with bytes received, which events deliver: they are offered
//   to idle skipping with the control registers, so a poll for transmit room waits for the event.
//   UERSTAT and URXH are not (a read changes them).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/device.h"
#include "core/register_map.h"
#include "core/scheduler.h"
#include "soc/soc_context.h"
#include "soc/wiring.h"
#include "soc/tick_counter.h"

namespace ev40 {

class Uart : public RegisterDevice {
 public:
  static constexpr std::uint32_t kUart0Base = 0x01d00000;
  static constexpr std::uint32_t kUart1Base = 0x01d04000;
  static constexpr std::uint32_t kSize = 0x2c;
  static constexpr unsigned kFifoSize = 16;
  // `index` 0 or 1 selects the register names and base; `wires` are the transmit, receive and
  // error lines and the UART's clock gate.
  Uart(SocContext& ctx, unsigned index, const Wires& wires);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  void state(StateArchive& a) override;
  std::optional<std::uint32_t> stable_read(std::uint32_t offset, unsigned size) const override;

  // Called with each byte when it has been shifted out completely.
  void set_sink(std::function<void(std::uint8_t)> sink) { sink_ = std::move(sink); }
  // A byte arrives on RxD (dropped with an overrun flag when the receive FIFO is full).
  void receive(std::uint8_t byte);
  // Time one frame takes at the current settings.
  Picos frame_time() const;
  // During a sink call: the exact virtual time the byte's last bit ended (the event that delivers
  // it may run a little later, at a CPU block boundary).
  Picos byte_time() const { return byte_time_; }

 private:
  struct Fifo {
    std::array<std::uint8_t, kFifoSize> data{};
    unsigned head = 0, count = 0;
    void push(std::uint8_t b) { data[(head + count++) % kFifoSize] = b; }
    std::uint8_t pop() {
      const std::uint8_t b = data[head];
      head = (head + 1) % kFifoSize;
      --count;
      return b;
    }
    void clear() { head = count = 0; }
  };

  unsigned capacity() const;
  unsigned tx_trigger() const;
  unsigned data_bits() const;
  unsigned frame_bits() const;
  Picos bit_time() const;
  bool tx_enabled() const;
  bool rx_enabled() const;
  bool tx_irq_mode() const;
  bool rx_irq_mode() const;

  void advance(Picos now);
  void finish_frame(Picos at);
  void try_start(Picos at);
  void reschedule();
  Scheduler::Callback on_event();
  void on_clock_change();
  void update_irq();
  std::uint32_t utrstat() const;
  std::uint32_t ufstat() const;
  std::uint32_t on_read(unsigned index, std::uint32_t stored);
  void on_write(unsigned index, std::uint32_t value);

  SocContext& ctx_;
  std::function<void(std::uint8_t)> sink_;
  IrqLine tx_irq_, rx_irq_, err_irq_;
  ClockGate clock_;
  Fifo tx_, rx_;
  std::uint8_t last_rx_ = 0;
  bool shifting_ = false;
  std::uint8_t shift_byte_ = 0;
  TickCounter frame_;  // bits left of the frame being shifted
  EventSlot event_;
  Picos byte_time_ = 0;
  bool clock_on_ = true;
};

}  // namespace ev40
