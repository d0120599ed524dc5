// Fixtures of the target tests: the cross-compiled firmware on the emulated board, either loaded
// as a debugger loads it (for pure functions) or booted from ROM up to its idle loop (for drivers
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
#include "harness/target.h"
#include "soc/pwm_timers.h"

namespace kivo {

using ev40::Picos;

constexpr Picos operator""_us(unsigned long long v) { return v * ev40::kPicosPerUs; }
constexpr Picos operator""_ms(unsigned long long v) { return v * ev40::kPicosPerMs; }
constexpr Picos operator""_s(unsigned long long v) { return v * ev40::kPicosPerS; }

// Registers the tests look at (S3C44B0X).
inline constexpr std::uint32_t kUtrstat0 = 0x01d00010, kUfstat0 = 0x01d00018, kUbrdiv0 = 0x01d00028;
inline constexpr std::uint32_t kPconb = 0x01d20008, kPdatb = 0x01d2000c;
inline constexpr std::uint32_t kTcfg0 = 0x01d50000, kTcfg1 = 0x01d50004, kTcon = 0x01d50008;
inline constexpr std::uint32_t kTcntb0 = 0x01d5000c, kTcmpb0 = 0x01d50010, kTcntb3 = 0x01d50030;
inline constexpr std::uint32_t kTcntb4 = 0x01d5003c;
inline constexpr std::uint32_t kClkcon = 0x01d80004;
inline constexpr std::uint32_t kIntcon = 0x01e00000, kIntmsk = 0x01e0000c;

// Free SDRAM between the image and the supervisor stack, for strings and buffers of the calls.
inline constexpr std::uint32_t kScratch = 0x0c700000;

// The last line of the start-up traces: the firmware idles once it has been sent.
inline constexpr std::string_view kLastStartupLine = "Initializing global parameters...\n";

// The image as a debugger starts it, main not run: enough for functions without hardware.
class ImageLoaded : public ::testing::Test {
 protected:
  void SetUp() override { t.load(); }
  ev40::Target t{FIRMWARE_ELF};
};

// The board booted from ROM, past the start-up sequence: system, console, LEDs and timers
// initialised, the wheel emulator turning at index 10 with the ride stopped.
class BoardBooted : public ::testing::Test {
 protected:
  void SetUp() override {
    t.machine().log().keep_in_memory(true);
    t.boot();
    ASSERT_TRUE(t.run_until_serial(kLastStartupLine, 2_s)) << t.machine().serial_output();
  }

  ev40::Machine& board() { return t.machine(); }

  // Masks every interrupt source, so that no revolution or button handler runs in between.
  void quiet() { t.write(kIntmsk, 0x07ffffff, 4); }

  // Runs until the console's transmitter has sent everything queued.
  void drain() {
    board().run_for(100_ms, [this] { return (board().read32(kUtrstat0) & 0x4) != 0; });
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
