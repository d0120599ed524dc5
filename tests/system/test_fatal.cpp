// The fatal stop of the default handlers: an interrupt source opened without a handler (a
// scenario), and exceptions raised by instructions written into the idle loop of a board booted
// from firmware.bin (no scenario step can make the firmware execute an instruction): the console
// names the handler, then the LEDs and the 7-segment display blink together for ever.
#include <sstream>

#include "core/elf.h"
#include "core/cpu.h"
#include "board/s3cev40.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

constexpr std::string_view kFatal = "\n\n*** ERROR FATAL: ";

// Start of the blink: the fatal message's line feeds are its last console events.
std::uint64_t fatal_time(const std::vector<Event>& events) {
  std::uint64_t t = 0;
  for (const auto& e : events)
    if (e.is("serial")) t = e.t;
  return t;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

class FatalStop : public Ev40sim {};

TEST_F(FatalStop, InterruptWithItsDefaultHandler) {
  const SimRun r = run_elf("fatal_timer2.yaml");
  ASSERT_TRUE(passed(r));
  EXPECT_TRUE(ends_with(r.console, std::string(kFatal) + "ejecutando isr_TIMER2_dummy")) << r.console;
  expect_fatal_blink(r.events, fatal_time(r.events));
}

TEST_F(FatalStop, ExceptionsOfTheCore) {
  constexpr std::uint32_t kUnmapped = 0x10000000;
  enum Access { kNone, kLoad, kStore, kFetch };  // the bus error the code causes, if any
  const struct {
    const char* what;
    std::vector<std::uint32_t> code;  // replaces the idle loop
    const char* message;
    Access access;
  } cases[] = {
      {"an SWI instruction", {0xef000000}, "ejecutando isr_SWI_dummy", kNone},
      {"an undefined instruction", {0xe7f000f0}, "ejecutando isr_UNDEF_dummy", kNone},
      // mov r0, #0x10000000; ldr r0, [r0]
      {"a load from unmapped memory", {0xe3a00201, 0xe5900000}, "ejecutando isr_DABORT_dummy", kLoad},
      // mov r0, #0x10000000; str r0, [r0]
      {"a store to unmapped memory", {0xe3a00201, 0xe5800000}, "ejecutando isr_DABORT_dummy", kStore},
      // mov pc, #0x10000000
      {"a jump to unmapped memory", {0xe3a0f201}, "ejecutando isr_PABORT_dummy", kFetch},
  };
  const ev40::ElfImage elf = ev40::load_elf(FIRMWARE_ELF);
  const auto main = elf.symbol("main");
  ASSERT_TRUE(main);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ev40::Machine m;
    m.log().keep_in_memory(true);
    m.program_rom(ev40::read_file(FIRMWARE_BIN));
    m.reset(ev40::ResetCause::kPower);
    m.run_for(2 * ev40::kPicosPerS,
              [&] { return m.serial_output().find("Initializing global parameters...\n") != std::string::npos; });
    const std::uint32_t idle = m.cpu().pc();
    ASSERT_GE(idle, main->address);
    ASSERT_LT(idle, main->address + main->size) << "not in main's idle loop";

    m.write_memory(idle, c.code.data(), 4 * c.code.size());
    const std::string expected = std::string(kFatal) + c.message;
    ASSERT_NE(m.run_for(100 * ev40::kPicosPerMs,
                        [&] { return m.serial_output().find(expected) != std::string::npos; }),
              ev40::Machine::Stop::kFault)
        << m.fault();
    m.run_for(150 * ev40::kPicosPerMs);
    EXPECT_TRUE(ends_with(m.serial_output(), expected)) << m.serial_output();

    std::vector<Event> events;
    for (const auto& line : m.log().lines()) events.push_back(parse_event(line));
    std::vector<Event> bus_errors;
    for (const auto& e : events)
      if (e.is("bus-error")) bus_errors.push_back(e);
    if (c.access != kNone) {
      ASSERT_EQ(bus_errors.size(), 1u);
      EXPECT_EQ(bus_errors[0].number("address"), kUnmapped);
      // A data access is reported at its instruction (the second one), a fetch at its address.
      EXPECT_EQ(bus_errors[0].number("pc"), c.access == kFetch ? kUnmapped : idle + 4);
      EXPECT_EQ(bus_errors[0]["write"], c.access == kStore ? "true" : "false");
    } else {
      EXPECT_TRUE(bus_errors.empty());
    }
    expect_fatal_blink(events, fatal_time(events));
  }
}

}  // namespace
}  // namespace kivo
