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
  // The run ends at the first instruction boundary from 3 s on, in the trace's 100 ns unit.
  EXPECT_GE(trace.end_ns, 3'000'000'000U);
  EXPECT_LE(trace.end_ns, 3'000'000'100U);
}

// The settings menu's "Save date to EEPROM" from reset: eight byte writes to 0x50, word address
// and data, each ACKed: the year (word 6) made 0xff, the fields of words 0-5, the year last.
// After each write the driver polls the chip with its address until it is acknowledged again:
// NACKed while the 5 ms write cycle lasts, then one ACK.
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

  // The decoding cut into transactions, from a Start to its Stop; a poll carries no data.
  std::vector<std::vector<std::string>> writes, polls_after;
  std::vector<std::string> current;
  for (const auto& line : got) {
    current.push_back(line);
    if (line != "Stop") continue;
    const bool poll = std::none_of(current.begin(), current.end(), [](const std::string& l) { return l.starts_with("Data"); });
    if (poll) {
      ASSERT_FALSE(polls_after.empty()) << "a poll before the first write";
      polls_after.back().push_back(current[current.size() - 2]);  // its ACK or NACK
    } else {
      writes.push_back(current);
      polls_after.emplace_back();
    }
    current.clear();
  }
  EXPECT_TRUE(current.empty()) << "a transaction without its Stop";
  std::vector<std::string> expected;
  char b[32];
  auto byte_write = [&](unsigned word, unsigned data) {
    std::vector<std::string> w{"Start", "Write", "Address write: 50", "ACK"};
    std::snprintf(b, sizeof b, "Data write: %02X", word);
    w.insert(w.end(), {b, "ACK"});
    std::snprintf(b, sizeof b, "Data write: %02X", data);
    w.insert(w.end(), {b, "ACK", "Stop"});
    return w;
  };
  std::vector<std::vector<std::string>> expected_writes{byte_write(6, 0xff)};
  for (unsigned i = 0; i < 6; ++i) expected_writes.push_back(byte_write(i, date[i]));
  expected_writes.push_back(byte_write(6, date[6]));
  EXPECT_EQ(writes, expected_writes);
  for (std::size_t i = 0; i < polls_after.size(); ++i) {
    SCOPED_TRACE("polls after write " + std::to_string(i));
    const auto& p = polls_after[i];
    ASSERT_GE(p.size(), 2u) << "the write cycle was not polled";
    EXPECT_EQ(p.back(), "ACK");
    EXPECT_EQ(std::count(p.begin(), p.end(), "NACK"), static_cast<long>(p.size() - 1));
  }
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
