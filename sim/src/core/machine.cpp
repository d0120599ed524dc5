/*
 * Builds the simulated board around the Unicorn CPU engine and runs it in virtual time. The
 * constructor creates the devices, attaches them to the bus and maps ROM and the I/O windows into
 * the engine, while SDRAM is mapped only on demand once the memory controller is ready.
 * run_until() then alternates between due events, interrupts and stretches of CPU execution.
 * Callbacks that call for a reset or an unmapping only set a pending flag and stop the CPU, and
 * the loop does the work between runs. Host access through read_memory() and write_memory() uses
 * the backing arrays and the bus, not the engine.
 */
#include "core/machine.h"

#include <algorithm>
#include <cstring>

#include "board/leds.h"
#include "board/push_buttons.h"
#include "board/segments.h"
#include "core/bus.h"
#include "core/cpu.h"
#include "core/errors.h"
#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"
#include "soc/io_ports.h"
#include "soc/memory_controller.h"
#include "soc/pwm_timers.h"
#include "soc/soc_context.h"
#include "soc/uart.h"
#include "soc/watchdog.h"

namespace ev40 {

namespace {

constexpr std::uint32_t kTrapPage = 0x1000;
// The offset field holds -2 words, which cancels the 8 bytes by which the ARM pc runs ahead, so
// the branch lands on itself.
constexpr std::uint32_t kBranchToSelf = 0xeafffffe;

// The memory controller values the firmware's reset code programs (a debugger's init script sets
// the same before loading an image).
constexpr std::uint32_t kMemconf[13] = {0x01000000, 0x00000400, 0x00007ffc, 0x00000000, 0x00007ffc,
                                        0x00000000, 0x00000000, 0x00018000, 0x00000000, 0x0086041b,
                                        0x00000016, 0x00000020, 0x00000000};

// Initial stack pointers of the exception modes, as the firmware's reset code sets them.
constexpr struct {
  Cpu::Mode mode;
  std::uint32_t sp;
} kStacks[] = {{Cpu::kUnd, 0x0c7ff200}, {Cpu::kAbt, 0x0c7ff300}, {Cpu::kIrq, 0x0c7ff400},
               {Cpu::kFiq, 0x0c7ff500}, {Cpu::kSvc, 0x0c7ff100}};

// The engine passes an offset within the mapped window, but the bus works with full addresses, so
// the base is added back from the context pair.
std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* ctx = static_cast<std::pair<Bus*, std::uint32_t>*>(user);
  return ctx->first->read(ctx->second + static_cast<std::uint32_t>(offset), size);
}

void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* ctx = static_cast<std::pair<Bus*, std::uint32_t>*>(user);
  ctx->first->write(ctx->second + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
}

std::string_view cause_name(ResetCause c) {
  switch (c) {
    case ResetCause::kPower: return "power";
    case ResetCause::kButton: return "button";
    case ResetCause::kWatchdog: return "watchdog";
  }
  // Reached only by a value outside the enumeration.
  return "power";
}

}  // namespace

// The I/O windows the engine maps to the bus, each with its base for the callbacks.
struct MmioWindows {
  // The engine is given the addresses of these pairs, so the struct must stay in place as long as
  // the windows are mapped; the Machine keeps it on the heap.
  std::pair<Bus*, std::uint32_t> regs, segs, keypad;
};

// Order matters here: the context comes before the devices built from it, the CPU before the
// mappings and callbacks that use it, and the first reset last, since it touches all of them.
Machine::Machine(MachineConfig cfg)
    : cfg_(cfg), rom_(kRomSize, 0xff), sdram_(kSdramSize, 0) {
  clocks_ = std::make_unique<ClockPower>();
  intc_ = std::make_unique<InterruptController>(sched_, log_);
  ctx_ = std::make_unique<SocContext>(SocContext{sched_, log_, *intc_, *clocks_, [this](std::string_view cause) {
                                                   (void)cause;
                                                   // Resetting right here would reset the devices while
                                                   // one of them is still in the middle of its own
                                                   // call.
                                                   reset_pending_ = true;
                                                   // The CPU is created after this callback, so the
                                                   // pointer may still be null.
                                                   if (cpu_) cpu_->request_stop();
                                                 }});
  watchdog_ = std::make_unique<Watchdog>(*ctx_);
  memctl_ = std::make_unique<MemoryController>(*ctx_);
  syscfg_ = std::make_unique<SystemConfig>(*ctx_, SystemConfig::kSyscfgBase);
  sbuscon_ = std::make_unique<SystemConfig>(*ctx_, SystemConfig::kSbusconBase);
  timers_ = std::make_unique<PwmTimers>(*ctx_);
  uart0_ = std::make_unique<Uart>(*ctx_, 0);
  uart1_ = std::make_unique<Uart>(*ctx_, 1);
  ports_ = std::make_unique<IoPorts>(*ctx_);
  leds_ = std::make_unique<Leds>(*ctx_, *ports_);
  buttons_ = std::make_unique<PushButtons>(*ctx_, *ports_, cfg_.bounce, cfg_.bounce_seed);
  segments_ = std::make_unique<Segments>(*ctx_);
  keypad_ = std::make_unique<KeypadBank>();

  bus_ = std::make_unique<Bus>(sched_, log_);
  bus_->attach(ClockPower::kBase, ClockPower::kSize, *clocks_);
  bus_->attach(InterruptController::kBase, InterruptController::kSize, *intc_);
  bus_->attach(Watchdog::kBase, Watchdog::kSize, *watchdog_);
  bus_->attach(MemoryController::kBase, MemoryController::kSize, *memctl_);
  bus_->attach(SystemConfig::kSyscfgBase, 4, *syscfg_);
  bus_->attach(SystemConfig::kSbusconBase, 4, *sbuscon_);
  bus_->attach(PwmTimers::kBase, PwmTimers::kSize, *timers_);
  bus_->attach(Uart::kUart0Base, Uart::kSize, *uart0_);
  bus_->attach(Uart::kUart1Base, Uart::kSize, *uart1_);
  bus_->attach(IoPorts::kBase, IoPorts::kSize, *ports_);
  bus_->attach(Segments::kBase, Segments::kSize, *segments_);
  bus_->attach(KeypadBank::kBase, KeypadBank::kSize, *keypad_);

  cpu_ = std::make_unique<Cpu>(*this, cfg_.cpi);
  cpu_->set_idle_skip(cfg_.idle_skip);
  uc_engine* uc = cpu_->engine();
  // The engine works directly on this buffer, so rom_ must not be resized later; program_rom()
  // therefore overwrites it in place. The guest gets no write permission.
  if (uc_mem_map_ptr(uc, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC, rom_.data()) != UC_ERR_OK)
    throw EmulationFault("cannot map ROM");
  windows_ = std::make_unique<MmioWindows>(MmioWindows{{bus_.get(), kRegsBase},
                                                      {bus_.get(), Segments::kBase},
                                                      {bus_.get(), KeypadBank::kBase}});
  if (uc_mmio_map(uc, kRegsBase, kRegsSize, mmio_read, &windows_->regs, mmio_write, &windows_->regs) != UC_ERR_OK ||
      uc_mmio_map(uc, Segments::kBase, Segments::kSize, mmio_read, &windows_->segs, mmio_write, &windows_->segs) !=
          UC_ERR_OK ||
      uc_mmio_map(uc, KeypadBank::kBase, KeypadBank::kSize, mmio_read, &windows_->keypad, mmio_write,
                  &windows_->keypad) != UC_ERR_OK)
    throw EmulationFault("cannot map the I/O windows");
  if (cfg_.call_trap) {
    // All 1024 words hold the same branch, so a guest function that returns to any word of the
    // page stays there.
    trap_.assign(kTrapPage / 4, kBranchToSelf);
    if (uc_mem_map_ptr(uc, kTrapAddress, kTrapPage, UC_PROT_READ | UC_PROT_EXEC, trap_.data()) != UC_ERR_OK)
      throw EmulationFault("cannot map the call trap");
  }

  clocks_->on_change([this] { cpu_->set_cycle(clocks_->cycle_ps()); });
  // Stopping the CPU brings control back to run_until(), which is where the idle state is handled.
  clocks_->on_idle([this] { cpu_->request_stop(); });
  memctl_->on_change([this] {
    if (sdram_mapped_ && !memctl_->sdram_ready()) {
      // The register write may come from a guest store that the engine is still executing, so the
      // unmapping waits until it has stopped.
      unmap_pending_ = true;
      cpu_->request_stop();
    }
  });
  intc_->on_change([this] { cpu_->set_waiting(interrupt_lines()); });
  uart0_->set_sink([this](std::uint8_t b) { on_serial_byte(b); });
  cpu_->set_cycle(clocks_->cycle_ps());
  reset(ResetCause::kPower);
}

Machine::~Machine() = default;

void Machine::program_rom(std::span<const std::uint8_t> image) {
  // Checked before the fill, so an image that is too large leaves the old ROM contents in place.
  if (image.size() > kRomSize)
    throw InputError("ROM image of " + std::to_string(image.size()) + " bytes does not fit the 2 MB flash");
  // Bytes past the end of the image read as 0xff, like erased flash.
  std::fill(rom_.begin(), rom_.end(), 0xff);
  std::copy(image.begin(), image.end(), rom_.begin());
  // The engine keeps translated code and does not notice host writes to the buffer, so without
  // this it could run the old instructions.
  cpu_->flush_translations(kRomBase, kRomBase + kRomSize);
}

void Machine::unmap_sdram() {
  // Only the mapping goes away. The contents stay in sdram_ and are there again at the next
  // mapping.
  if (sdram_mapped_) uc_mem_unmap(cpu_->engine(), kSdramBase, kSdramSize);
  sdram_mapped_ = false;
  unmap_pending_ = false;
}

bool Machine::map_sdram_on_demand(std::uint32_t address) {
  // The unsigned subtraction tests both ends at once, since an address below the base wraps to a
  // huge number. The result is true only if this call made the mapping, so an address that is
  // already mapped gives false.
  if (sdram_mapped_ || address - kSdramBase >= kSdramSize || !memctl_->sdram_ready()) return false;
  if (uc_mem_map_ptr(cpu_->engine(), kSdramBase, kSdramSize, UC_PROT_ALL, sdram_.data()) != UC_ERR_OK) return false;
  sdram_mapped_ = true;
  return true;
}

void Machine::reset(ResetCause cause) {
  // Goes first so that no event scheduled before the reset fires into a device that has been
  // reset.
  sched_.cancel_all();
  // Done before memctl_->reset(), so that the change callback finds nothing mapped and leaves no
  // unmapping pending.
  unmap_sdram();
  // Only a power reset clears SDRAM; after a button or watchdog reset the guest finds its old
  // contents.
  if (cause == ResetCause::kPower) {
    std::fill(sdram_.begin(), sdram_.end(), 0);
    cpu_->flush_translations(kSdramBase, kSdramBase + kSdramSize);
  }
  clocks_->reset();
  intc_->reset();
  watchdog_->reset();
  memctl_->reset();
  syscfg_->reset();
  sbuscon_->reset();
  timers_->reset();
  uart0_->reset();
  uart1_->reset();
  ports_->reset();
  segments_->reset();
  keypad_->reset();
  // Buttons and LEDs are connected through the ports, so they follow once the ports have their
  // reset state.
  buttons_->reapply();
  leds_->update();
  serial_in_.clear();
  // The pending event went with cancel_all(). If its id stayed here, serial_input() would take the
  // feeder to be still running and never start it again.
  serial_in_event_ = 0;
  cpu_->set_cycle(clocks_->cycle_ps());
  cpu_->reset();
  // Cleared near the end, so a request raised by one of the device resets above does not cause
  // another reset.
  reset_pending_ = false;
  log_.reset(sched_.now(), cause_name(cause));
}

void Machine::debugger_start(std::span<const std::uint8_t> image, std::uint32_t load_address, std::uint32_t entry) {
  // The offset is checked before it is subtracted from the size, so the remaining room cannot wrap
  // round.
  if (load_address < kSdramBase || load_address - kSdramBase > kSdramSize ||
      image.size() > kSdramSize - (load_address - kSdramBase))
    throw InputError("image does not fit SDRAM at its load address");
  program_rom(image);
  // The registers are 13 consecutive words at offsets 0 to 48. They are written through the
  // controller itself, so its change callback and ready state follow as for a guest write.
  for (std::uint32_t i = 0; i < 13; ++i) memctl_->write(4 * i, kMemconf[i], 4);
  // Copied to the backing array, which works although SDRAM may not be mapped in the engine yet.
  std::copy(image.begin(), image.end(), sdram_.begin() + (load_address - kSdramBase));
  for (const auto& s : kStacks) cpu_->set_banked_sp(s.mode, s.sp);
  cpu_->set_reg(UC_ARM_REG_CPSR, Cpu::kSvc);
  cpu_->set_reg(UC_ARM_REG_PC, entry);
  cpu_->flush_translations(kSdramBase, kSdramBase + kSdramSize);
}

void Machine::set_slice_hook(Picos slice, std::function<void()> hook) {
  slice_ = slice ? slice : kNever;
  slice_hook_ = std::move(hook);
  // A slice of 0 or an empty hook sets the next time to kNever, so run_until() does not call the
  // hook.
  next_slice_ = slice_hook_ && slice_ != kNever ? sched_.now() + slice_ : kNever;
}

std::uint32_t Machine::interrupt_lines() const {
  // The lines are placed at the positions of the CPSR mask bits, so the two can be compared bit by
  // bit.
  return (intc_->irq_line() ? Cpu::kIBit : 0U) | (intc_->fiq_line() ? Cpu::kFBit : 0U);
}

bool Machine::take_interrupt() {
  const std::uint32_t psr = cpu_->cpsr();
  // FIQ is tested first, so it wins when both lines are up and neither is masked.
  if (!(psr & Cpu::kFBit) && intc_->fiq_line()) {
    const auto e = intc_->take(true);
    // On ARM the link register holds the address to resume at plus 4, and the handler returns with
    // SUBS pc, lr, #4. Interrupted at 0x8000, it gets 0x8004.
    cpu_->enter_exception(Cpu::kFiq, e->vector, cpu_->pc() + 4, true);
    return true;
  }
  if (!(psr & Cpu::kIBit) && intc_->irq_line()) {
    const auto e = intc_->take(false);
    cpu_->enter_exception(Cpu::kIrq, e->vector, cpu_->pc() + 4, false);
    return true;
  }
  return false;
}

Machine::Stop Machine::run_until(Picos until, const std::function<bool()>& done) {
  for (;;) {
    // Pending work is done before events and the CPU, which must not run on with a state that is
    // already outdated.
    if (reset_pending_) reset(ResetCause::kWatchdog);
    if (unmap_pending_) unmap_sdram();
    sched_.fire_due();
    // An event may have asked for a reset, so it is carried out before done() looks at the
    // machine.
    if (reset_pending_) continue;
    // Tested before the deadline, so a condition met exactly at that time is reported as
    // kCondition.
    if (done && done()) return Stop::kCondition;
    if (sched_.now() >= next_slice_) {
      next_slice_ += slice_;
      // Slices keep to their grid unless it has been missed by a whole step. With a slice of 100
      // due at 100, a call at 120 sets 200, but one at 250 sets 350 instead of catching up.
      if (next_slice_ <= sched_.now()) next_slice_ = sched_.now() + slice_;
      slice_hook_();
      // The hook may have changed the machine, so everything above is checked again.
      continue;
    }
    if (sched_.now() >= until) return Stop::kDeadline;
    // Both times are known to lie ahead at this point, so the CPU always gets a limit in the
    // future.
    const Picos limit = std::min(until, next_slice_);
    if (clocks_->idle()) {
      if (!intc_->wake_request()) {
        // The core sleeps: time jumps to whatever comes first.
        sched_.advance_to(std::min(limit, sched_.next_deadline()));
        // The loop starts over so that events due at the new time are fired, and one of them may
        // wake the core.
        continue;
      }
      clocks_->wake();
    }
    take_interrupt();
    // Computed after take_interrupt(), as taking an interrupt may have changed the lines.
    cpu_->set_waiting(interrupt_lines());
    // Every other exit goes round the loop, where the reason for the stop is found in the flags,
    // the clock state or the time.
    if (cpu_->run(limit) == Cpu::Exit::kFault) {
      fault_ = cpu_->fault() + " at pc " + std::to_string(cpu_->pc()) + " (virtual time " +
               format_time(sched_.now()) + ")\n" + cpu_->describe_registers();
      return Stop::kFault;
    }
  }
}

void Machine::on_serial_byte(std::uint8_t byte) {
  serial_out_.push_back(static_cast<char>(byte));
  if (serial_sink_) serial_sink_(byte);
  // Only complete lines reach the log. Text without a newline stays in serial_line_, while
  // serial_out_ and the sink get each byte at once.
  if (byte == '\n') {
    log_.serial_line(sched_.now(), serial_line_);
    serial_line_.clear();
  } else {
    serial_line_.push_back(static_cast<char>(byte));
  }
}

void Machine::serial_input(std::string_view bytes) {
  serial_in_.append(bytes);
  // A feeder that is already scheduled will reach the new bytes too; a second one would send them
  // too fast.
  if (serial_in_event_ != 0 || serial_in_.empty()) return;
  // One byte per frame time at the receiver's settings.
  struct Feeder {
    Machine* m;
    void operator()(Picos) const {
      // This event has fired, so its id is dropped before anything else; otherwise input arriving
      // after the last byte would wait forever.
      m->serial_in_event_ = 0;
      if (m->serial_in_.empty()) return;
      m->uart0_->receive(static_cast<std::uint8_t>(m->serial_in_.front()));
      m->serial_in_.erase(0, 1);
      // The feeder schedules a copy of itself and asks for the frame time again, so a change of
      // the receiver's settings applies from the next byte. Three queued bytes arrive after one,
      // two and three frame times.
      if (!m->serial_in_.empty()) m->serial_in_event_ = m->sched_.schedule_in(m->uart0_->frame_time(), *this);
    }
  };
  serial_in_event_ = sched_.schedule_in(uart0_->frame_time(), Feeder{this});
}

bool Machine::read_memory(std::uint32_t address, void* out, std::size_t size) {
  auto* dst = static_cast<std::uint8_t*>(out);
  // The size is compared with the room left rather than added to the address, which could
  // overflow: 4 bytes starting 2 before the end find room for 2 and do not match.
  if (address - kRomBase < kRomSize && size <= kRomSize - (address - kRomBase)) {
    std::memcpy(dst, rom_.data() + (address - kRomBase), size);
    return true;
  }
  if (address - kSdramBase < kSdramSize && size <= kSdramSize - (address - kSdramBase)) {
    std::memcpy(dst, sdram_.data() + (address - kSdramBase), size);
    return true;
  }
  std::uint32_t offset = 0;
  if ((size == 1 || size == 2 || size == 4) && bus_->find(address, offset)) {
    // This is an ordinary bus read, so a register that reacts to being read does so here as well;
    // stable_read() is the call for a look without that.
    const std::uint32_t v = bus_->read(address, static_cast<unsigned>(size));
    // Copies the low bytes of the value, which relies on a little-endian host.
    std::memcpy(dst, &v, size);
    return true;
  }
  return false;
}

bool Machine::write_memory(std::uint32_t address, const void* data, std::size_t size) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  if (address - kRomBase < kRomSize && size <= kRomSize - (address - kRomBase)) {
    // The host can change ROM here although the guest's mapping is read-only.
    std::memcpy(rom_.data() + (address - kRomBase), src, size);
    // Only the range written needs new translations, unlike program_rom(), which replaces the
    // whole ROM.
    cpu_->flush_translations(address, static_cast<std::uint32_t>(address + size));
    return true;
  }
  if (address - kSdramBase < kSdramSize && size <= kSdramSize - (address - kSdramBase)) {
    std::memcpy(sdram_.data() + (address - kSdramBase), src, size);
    cpu_->flush_translations(address, static_cast<std::uint32_t>(address + size));
    return true;
  }
  std::uint32_t offset = 0;
  if ((size == 1 || size == 2 || size == 4) && bus_->find(address, offset)) {
    // Starts at zero so that the upper bytes are clear for a 1 or 2 byte write.
    std::uint32_t v = 0;
    std::memcpy(&v, src, size);
    bus_->write(address, v, static_cast<unsigned>(size));
    return true;
  }
  return false;
}

std::optional<std::uint32_t> Machine::stable_read(std::uint32_t address, unsigned size) const {
  // Holds at most 4 bytes, so callers must not ask for more.
  std::uint32_t v = 0;
  if (address - kRomBase < kRomSize && size <= kRomSize - (address - kRomBase)) {
    std::memcpy(&v, rom_.data() + (address - kRomBase), size);
    return v;
  }
  // Unlike read_memory(), this reads SDRAM only while sdram_usable() agrees.
  if (sdram_usable(address, size)) {
    std::memcpy(&v, sdram_.data() + (address - kSdramBase), size);
    return v;
  }
  return bus_->stable_read(address, size);
}

std::uint32_t Machine::read32(std::uint32_t address) {
  std::uint32_t v = 0;
  // The address in the message is decimal, as std::to_string() writes it.
  if (!read_memory(address, &v, 4)) throw InputError("no memory at address " + std::to_string(address));
  return v;
}

void Machine::write32(std::uint32_t address, std::uint32_t value) {
  if (!write_memory(address, &value, 4)) throw InputError("no memory at address " + std::to_string(address));
}

}  // namespace ev40
