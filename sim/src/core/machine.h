// The S3CEV40 board: the ARM core (Unicorn), ROM, SDRAM, the S3C44B0X on-chip models, the board
// devices, the event queue and the run loop that ties them together in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/scheduler.h"
#include "core/time.h"

namespace ev40 {

class Cpu;
class Bus;
class ClockPower;
class InterruptController;
class Watchdog;
class MemoryController;
class SystemConfig;
class PwmTimers;
class Uart;
class IoPorts;
class Leds;
class PushButtons;
class Segments;
class KeypadBank;
struct SocContext;
struct MmioWindows;

struct MachineConfig {
  unsigned cpi = 2;               // processor cycles per instruction
  Picos bounce = 0;               // push-button contact bounce, 0 = clean contacts
  std::uint64_t bounce_seed = 0x6b69766f;
  bool call_trap = false;         // map the harness's return trap page (tests only)
  bool idle_skip = true;          // skip loops that only wait for the next event (exactly)
};

enum class ResetCause { kPower, kButton, kWatchdog };

class Machine {
 public:
  static constexpr std::uint32_t kRomBase = 0x00000000, kRomSize = 2U << 20;
  static constexpr std::uint32_t kSdramBase = 0x0c000000, kSdramSize = 8U << 20;
  static constexpr std::uint32_t kRegsBase = 0x01c00000, kRegsSize = 0x00400000;
  static constexpr std::uint32_t kTrapAddress = 0x0ff00000;  // harness return address

  enum class Stop { kDeadline, kCondition, kFault };

  explicit Machine(MachineConfig cfg = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Programs the flash ROM (the rest reads 0xff, as erased flash). Throws InputError if too big.
  void program_rom(std::span<const std::uint8_t> image);
  // Resets the board: power clears SDRAM, button and watchdog keep it; ROM and EEPROM are kept.
  void reset(ResetCause cause);
  // Starts the way a debugger does: memory controller programmed, `image` at `load_address` in
  // SDRAM (and in ROM at 0), exception stacks set, Supervisor mode with IRQ and FIQ enabled, PC =
  // entry.
  void debugger_start(std::span<const std::uint8_t> image, std::uint32_t load_address, std::uint32_t entry);

  // Runs until virtual time `until`, or until `done` (checked after every event and stop) holds.
  // Returns kFault (with fault() describing it) when the engine cannot go on.
  Stop run_until(Picos until, const std::function<bool()>& done = {});
  Stop run_for(Picos duration, const std::function<bool()>& done = {}) {
    return run_until(sched_.now() + duration, done);
  }
  // Called between CPU slices of at most `slice` virtual time (pacing, terminal input).
  void set_slice_hook(Picos slice, std::function<void()> hook);
  const std::string& fault() const { return fault_; }

  Picos now() const { return sched_.now(); }
  Scheduler& sched() { return sched_; }
  EventLog& log() { return log_; }
  Cpu& cpu() { return *cpu_; }

  ClockPower& clocks() { return *clocks_; }
  InterruptController& intc() { return *intc_; }
  PwmTimers& timers() { return *timers_; }
  Uart& uart0() { return *uart0_; }
  IoPorts& ports() { return *ports_; }
  MemoryController& memctl() { return *memctl_; }
  Watchdog& watchdog() { return *watchdog_; }
  Leds& leds() { return *leds_; }
  PushButtons& buttons() { return *buttons_; }
  Segments& segments() { return *segments_; }

  // Everything the console has sent so far, exactly as sent.
  const std::string& serial_output() const { return serial_out_; }
  // A front-end that wants each byte as it is shifted out.
  void set_serial_sink(std::function<void(std::uint8_t)> sink) { serial_sink_ = std::move(sink); }
  // Bytes typed into the console (they reach UART0's receiver one frame apart).
  void serial_input(std::string_view bytes);

  // Host access to guest memory (ROM, SDRAM whether or not the guest may use it yet, registers
  // through their models). Returns false for unmapped addresses.
  bool read_memory(std::uint32_t address, void* out, std::size_t size);
  bool write_memory(std::uint32_t address, const void* data, std::size_t size);
  // A read without side effects, as idle skipping may make: ROM, SDRAM once the guest has it, and
  // I/O registers whose model declares them stable until an event. nullopt for anything else.
  std::optional<std::uint32_t> stable_read(std::uint32_t address, unsigned size) const;
  // Whether `size` bytes at `address` are SDRAM the guest has and may store to.
  bool sdram_usable(std::uint32_t address, unsigned size) const {
    return sdram_mapped_ && address - kSdramBase < kSdramSize && size <= kSdramSize - (address - kSdramBase);
  }
  std::uint32_t read32(std::uint32_t address);
  void write32(std::uint32_t address, std::uint32_t value);

  std::span<std::uint8_t> sdram() { return sdram_; }
  std::span<std::uint8_t> rom() { return rom_; }

 private:
  friend class Cpu;
  void on_serial_byte(std::uint8_t byte);
  // Maps SDRAM when the guest first touches it with the memory controller set up for it.
  bool map_sdram_on_demand(std::uint32_t address);
  void unmap_sdram();
  bool take_interrupt();
  std::uint32_t interrupt_lines() const;

  MachineConfig cfg_;
  Scheduler sched_;
  EventLog log_;
  std::vector<std::uint8_t> rom_, sdram_;
  bool sdram_mapped_ = false;
  std::unique_ptr<SocContext> ctx_;
  std::unique_ptr<ClockPower> clocks_;
  std::unique_ptr<InterruptController> intc_;
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<MemoryController> memctl_;
  std::unique_ptr<SystemConfig> syscfg_, sbuscon_;
  std::unique_ptr<PwmTimers> timers_;
  std::unique_ptr<Uart> uart0_, uart1_;
  std::unique_ptr<IoPorts> ports_;
  std::unique_ptr<Leds> leds_;
  std::unique_ptr<PushButtons> buttons_;
  std::unique_ptr<Segments> segments_;
  std::unique_ptr<KeypadBank> keypad_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<MmioWindows> windows_;
  std::vector<std::uint32_t> trap_;
  bool unmap_pending_ = false;
  Picos next_slice_ = kNever;

  std::string serial_out_, serial_line_;
  std::function<void(std::uint8_t)> serial_sink_;
  std::string serial_in_;
  Scheduler::EventId serial_in_event_ = 0;
  bool reset_pending_ = false;  // the watchdog asserted the reset line
  Picos slice_ = kNever;
  std::function<void()> slice_hook_;
  std::string fault_;
};

}  // namespace ev40
