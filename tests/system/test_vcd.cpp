// The logic-analyser trace of the firmware's boot: sigrok-cli's UART decoder on TxD reads the
// console exactly, and the LED and timer lines keep the revolutions' time.
#include <gtest/gtest.h>

#include <algorithm>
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

class BootTrace : public ::testing::Test {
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

TEST_F(BootTrace, UartDecoderReadsTheConsoleAndTheLinesKeepTheRevolutionsTime) {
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

}  // namespace
}  // namespace kivo
