// Logic-analyser traces of the firmware: sigrok-cli's UART decoder on TxD of a boot reads the
// console exactly, the LED and timer lines keep the revolutions' time, and its I2C decoder on
// SCL/SDA reads the date save of the settings menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "common/vcd_reader.h"
#include "system_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using ev40::test::run_program;

class FirmwareTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-vcd-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

TEST_F(FirmwareTrace, UartDecoderReadsTheConsoleAndTheLinesKeepTheRevolutionsTime) {
  const auto sim = run_program({EV40SIM_PATH, "--elf", FIRMWARE_ELF, "--until", "3s", "--serial",
                                "file:" + path("console.txt"), "--log", path("events.jsonl"), "--vcd",
                                path("boot.vcd")});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const std::string console = read_text(path("console.txt"));
  ASSERT_NE(console.find("Booting up system...\n"), std::string::npos);

  // sigrok-cli opens the whole trace (every signal) and decodes TxD at 115200 baud.
  const auto r = run_program({"sigrok-cli", "-i", path("boot.vcd"), "-I", "vcd", "-P",
                              "uart:rx=uart0_txd:baudrate=115200", "-A", "uart=rx-data"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string decoded;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    ASSERT_EQ(l.rfind("uart-1: ", 0), 0U) << l;
    decoded += static_cast<char>(std::stoi(l.substr(8), nullptr, 16));
  }
  EXPECT_EQ(decoded, console);

  // Each LED change of the event log is a change of its active-low pin at the same time (in the
  // trace's unit of 100 ns).
  const auto trace = ev40::vcd::read_trace(path("boot.vcd"));
  ASSERT_EQ(trace.timescale, "100ns");
  auto unit = [](std::uint64_t ns) { return (ns + 50) / 100 * 100; };
  std::istringstream log(read_text(path("events.jsonl")));
  std::vector<std::uint64_t> lit, dark;
  for (std::string line; std::getline(log, line);) {
    const Event e = parse_event(line);
    if (e.is_led("left")) (e.on() ? lit : dark).push_back(unit(e.t));
  }
  ASSERT_GE(lit.size() + dark.size(), 3U) << "a revolution every 0.72 s after start-up";
  EXPECT_EQ(trace.edges("led_left_n", false), lit);
  EXPECT_EQ(trace.edges("led_left_n", true), dark);
  // Timer 4 requests each revolution shortly before its handler toggles the LED.
  const auto requests = trace.edges("timer4_irq", true);
  ASSERT_EQ(requests.size(), lit.size() + dark.size());
  std::vector<std::uint64_t> toggles(lit);
  toggles.insert(toggles.end(), dark.begin(), dark.end());
  std::sort(toggles.begin(), toggles.end());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_LE(requests[i], toggles[i]);
    EXPECT_LT(toggles[i] - requests[i], 100'000U) << "within 100 us";
  }
  EXPECT_EQ(trace.end_ns, 3'000'000'000U);
}

// The settings menu's "Save date to EEPROM" from reset: seven byte writes to 0x50, word address
// and data, each ACKed. The driver waits out the 5 ms write cycle after each STOP instead of
// polling, so the bus carries nothing else, no NACK.
TEST_F(FirmwareTrace, I2cDecoderReadsTheFirmwaresDateSave) {
  const auto sim = run_program({EV40SIM_PATH, "--elf", FIRMWARE_ELF, "--script",
                                std::string(SCENARIO_DIR) + "/save_start_date.yaml", "--serial", "none",
                                "--eeprom", path("eeprom.bin"), "--vcd", path("save.vcd"), "--vcd-signals", "iic"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  std::string errors;
  const std::vector<std::string> got = ev40::vcd::decode_i2c(path("save.vcd"), &errors);
  ASSERT_FALSE(got.empty()) << errors;

  // sec, min, hour, mday, wday, mon, year of the clock at the save: 2013-01-01, a Tuesday (3), and
  // the whole seconds since power-on, the crystal's phase (the clock is set within the first
  // second), at the first START: SDA falling while SCL is high.
  const auto trace = ev40::vcd::read_trace(path("save.vcd"));
  const auto& scl = trace["iic_scl"];
  auto scl_high = [&](std::uint64_t ns) {
    bool level = scl[0].level;
    for (const auto& e : scl)
      if (e.ns <= ns) level = e.level;
    return level;
  };
  std::uint64_t start = 0;
  for (const std::uint64_t ns : trace.edges("iic_sda", false))
    if (scl_high(ns)) {
      start = ns;
      break;
    }
  ASSERT_GT(start, 0U);
  const unsigned date[7] = {static_cast<unsigned>(start / 1'000'000'000), 0, 0, 1, 3, 1, 13};
  EXPECT_EQ(date[0], 1U) << "saved a little after one second";

  const std::vector<std::string> expected = ev40::vcd::i2c_date_save(date);
  EXPECT_EQ(got, expected);
  // What the decoder read is what the chip stored.
  const std::string cells = read_text(path("eeprom.bin"));
  ASSERT_EQ(cells.size(), 512U);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(static_cast<unsigned char>(cells[i]), date[i]) << "byte " << i;
  // The bus at the firmware's 250 kHz: SCL rises every 4 us within a byte.
  const auto rises = trace.edges("iic_scl", true);
  ASSERT_GT(rises.size(), 9U);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(rises[i] - rises[i - 1], 4000U) << i;
}

}  // namespace
}  // namespace kivo
