// Fixtures of the target tests: the cross-compiled firmware on the emulated board, either loaded
// as a debugger loads it (for pure functions) or booted from ROM up to its main menu (for drivers
// that need the system initialised), with helpers that say what the board did.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "board/leds.h"
#include "board/s3cev40.h"
#include "common/event_reader.h"
#include "common/registers.h"
#include "harness/target.h"
#include "soc/pwm_timers.h"

namespace kivo {

using ev40::Picos;

constexpr Picos operator""_us(unsigned long long v) { return v * ev40::kPicosPerUs; }
constexpr Picos operator""_ms(unsigned long long v) { return v * ev40::kPicosPerMs; }
constexpr Picos operator""_s(unsigned long long v) { return v * ev40::kPicosPerS; }

// Free SDRAM between the image and the supervisor stack, for strings and buffers of the calls.
inline constexpr std::uint32_t kScratch = 0x0c700000;

// The last line of the start-up traces before the main menu, and the main menu's traces: it
// waits for a key once it has drawn its date after them.
inline constexpr std::string_view kLastStartupLine = "Initializing global parameters...\n";
inline constexpr std::string_view kMainMenuShown = "DISPLAY: main menu\nWday is: ";

// The image as a debugger starts it, main not run: enough for functions without hardware.
class ImageLoaded : public ::testing::Test {
 protected:
  void SetUp() override { t.load(); }
  // The address of the register called `name` ("TCON").
  std::uint32_t reg(std::string_view name) { return ev40::test::reg(t.machine(), name); }
  ev40::Target t{FIRMWARE_ELF};
};

// The board booted from ROM, past the start-up sequence: every driver initialised, the wheel
// emulator turning at index 10 with the ride stopped, the main menu waiting for a key.
class BoardBooted : public ::testing::Test {
 protected:
  void SetUp() override {
    t.machine().log().keep_in_memory(true);
    t.boot();
    ASSERT_TRUE(t.run_until_serial(kLastStartupLine, 2_s)) << t.machine().serial_output();
    // The main menu then draws itself and waits for a key: let it finish, so that what the
    // tests call and send is theirs alone.
    ASSERT_TRUE(t.run_until_serial(kMainMenuShown, 1_s)) << t.machine().serial_output();
    board().run_for(10_ms);
    drain();
  }

  ev40::Machine& board() { return t.machine(); }
  // The address of the register called `name` ("TCON").
  std::uint32_t reg(std::string_view name) { return ev40::test::reg(t.machine(), name); }

  // Masks every interrupt source, so that no revolution or button handler runs in between.
  void quiet() { t.write(reg("INTMSK"), 0x07ffffff, 4); }

  // Runs until the console's transmitter has sent everything queued.
  void drain() {
    const std::uint32_t utrstat0 = reg("UTRSTAT0");
    board().run_for(100_ms, [&] { return (board().read32(utrstat0) & 0x4) != 0; });
  }

  // Calls `function` and returns what it sent to the console.
  std::string output_of(std::string_view function, std::initializer_list<std::uint32_t> args = {}) {
    const std::size_t from = board().serial_output().size();
    t.call(function, args);
    drain();
    return board().serial_output().substr(from);
  }

  // Writes a NUL-terminated string into scratch memory; returns its address.
  std::uint32_t put_string(std::string_view s, std::uint32_t at = kScratch) {
    std::string bytes(s);
    bytes.push_back('\0');
    board().write_memory(at, bytes.data(), bytes.size());
    return at;
  }

  // Number of event-log lines of one type ("led", "segments", ...) logged at `from_ns` or later.
  std::size_t events_since(std::string_view type, std::uint64_t from_ns) {
    const auto events = ev40::events::of_type(ev40::events::parse_events(board().log().lines()), type);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.t >= from_ns; }));
  }

  std::uint64_t now_ns() { return board().now() / ev40::kPicosPerNs; }

  ev40::Target t{FIRMWARE_ELF};
};

}  // namespace kivo
