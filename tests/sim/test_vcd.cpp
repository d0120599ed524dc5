// Logic-analyser traces of ev40sim runs of the small test programs: sigrok-cli's I2C decoder on
// an EEPROM date save, and the other lines against the event log and the programs' timing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/event_reader.h"
#include "common/run_program.h"
#include "common/vcd_reader.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;
using test::run_program;

class VcdTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ev40_vcd_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // ev40sim on a test program's ROM with a trace; fails the test unless it ends with status 0.
  void trace(const std::string& program, std::vector<std::string> extra) {
    std::vector<std::string> args{EV40SIM_PATH, "--rom", std::string(PROGRAMS_DIR) + "/" + program + ".bin",
                                  "--serial", "file:" + path("console.txt"), "--vcd", path("trace.vcd"),
                                  "--log", path("events.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<events::Event> events() const {
    std::ifstream in(path("events.jsonl"));
    std::vector<events::Event> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(events::parse_event(line));
    return out;
  }

 private:
  fs::path dir_;
};

// sigrok-cli's I2C decoder on the bus of a date save: seven byte writes to 0x50, then the
// acknowledge polling of the last write cycle, NACKed until the EEPROM is done. (The firmware
// waits the write cycle out instead; this program polls so that the trace's NACKs are shown.)
TEST_F(VcdTrace, I2cDecoderReadsTheDateSaveAndTheAcknowledgePolling) {
  trace("iic_save", {"--until", "60ms", "--vcd-signals", "iic"});  // the default unit, 100 ns
  std::string errors;
  const std::vector<std::string> got = vcd::decode_i2c(path("trace.vcd"), &errors);
  ASSERT_FALSE(got.empty()) << errors;

  const unsigned date[7] = {30, 45, 12, 22, 2, 12, 26};
  const std::vector<std::string> expected = vcd::i2c_date_save(date);
  ASSERT_GT(got.size(), expected.size() + 8);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
  // Then polls: NACKed while the 5 ms write cycle runs, the last one ACKed.
  const std::vector<std::string> polls(got.begin() + static_cast<long>(expected.size()), got.end());
  ASSERT_EQ(polls.size() % 5, 0U);
  const std::size_t n = polls.size() / 5;
  EXPECT_GT(n, 10U);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::string> one(polls.begin() + static_cast<long>(5 * i), polls.begin() + static_cast<long>(5 * i + 5));
    const std::vector<std::string> want{"Start", "Write", "Address write: 50", i + 1 < n ? "NACK" : "ACK", "Stop"};
    EXPECT_EQ(one, want) << "poll " << i;
  }
  // The bus at 250 kHz: SCL rises every 4 us within a byte.
  const auto t = vcd::read_trace(path("trace.vcd"));
  EXPECT_EQ(t.timescale, "100ns");
  const auto rises = t.edges("iic_scl", true);
  ASSERT_GT(rises.size(), 9U);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(rises[i] - rises[i - 1], 4000U) << i;
}

// Push buttons with contact bounce and a keypad key, from a scenario: the pin lines of the trace
// change where the board's inputs do, the chatter included; the timer's request rises every
// 100 ms and falls when the handler acknowledges it.
TEST_F(VcdTrace, InputLinesAndTimerRequestsChangeWhereTheBoardsDo) {
  {
    std::ofstream s(path("inputs.yaml"));
    s << "name: inputs\nversion: 1\nsteps:\n"
         "  - wait-serial: \"boot\\n\"\n"
         "  - press-button: {button: left, hold: 30ms, gap: 20ms}\n"
         "  - key-down: 5\n"
         "  - delay: 10ms\n"
         "  - key-up: 5\n"
         "  - delay: 250ms\n";
  }
  trace("boot_demo", {"--script", path("inputs.yaml"), "--bounce", "2ms", "--vcd-timescale", "1ns"});
  const auto t = vcd::read_trace(path("trace.vcd"));
  EXPECT_EQ(t.timescale, "1ns");
  std::vector<std::uint64_t> press, release, key;
  for (const auto& e : events()) {
    if (!e.is("input")) continue;
    (e["name"] == "left" ? (e["down"] == "true" ? press : release) : key).push_back(e.t);
  }
  ASSERT_EQ(press.size(), 1U);
  ASSERT_EQ(release.size(), 1U);
  ASSERT_EQ(key.size(), 2U);

  // The left button's pin: low at the press, chatter within 2 ms, low until the release, chatter,
  // high after.
  const auto& pb = t["pb_left_n"];
  ASSERT_GE(pb.size(), 1U + 2 * 3);  // the start, and at least a settled change each way
  EXPECT_TRUE(pb[0].level);
  EXPECT_EQ(pb[1].ns, press[0]);
  EXPECT_FALSE(pb[1].level);
  for (const auto& e : pb) {
    const bool chatter = (e.ns >= press[0] && e.ns < press[0] + 2'000'000) ||
                         (e.ns >= release[0] && e.ns < release[0] + 2'000'000);
    EXPECT_TRUE(e.ns == 0 || chatter) << "change at " << e.ns;
  }
  EXPECT_GT(pb.size(), 3U) << "bounce shows";
  EXPECT_TRUE(pb.back().level);
  EXPECT_EQ(t["pb_right_n"].size(), 1U) << "never pressed";
  // The keypad's any-key line follows the key (no bounce on the key: --bounce is the buttons').
  const auto& kp = t["keypad_int_n"];
  ASSERT_GE(kp.size(), 3U);
  EXPECT_EQ(kp[1].ns, key[0]);
  EXPECT_FALSE(kp[1].level);
  EXPECT_TRUE(kp.back().level);

  // Timer 0 requests every 100 ms; the handler clears them a few microseconds later.
  const auto rise = t.edges("timer0_irq", true), fall = t.edges("timer0_irq", false);
  ASSERT_GE(rise.size(), 3U);
  ASSERT_GE(fall.size(), rise.size() - 1);
  for (std::size_t i = 1; i < rise.size(); ++i) EXPECT_EQ(rise[i] - rise[i - 1], 100'000'000U) << i;
  for (std::size_t i = 0; i < fall.size(); ++i) {
    EXPECT_GT(fall[i], rise[i]);
    EXPECT_LT(fall[i] - rise[i], 1'000'000U) << "acknowledged within 1 ms";
  }
  EXPECT_EQ(t["timer4_irq"].size(), 1U) << "timer 4 is not used";
}

// The LCD program switches the display on: ENVID rises once, frame sync pulses once a frame
// (16.83 ms at 64 MHz) for one line (4488 clocks).
TEST_F(VcdTrace, LcdEnvidAndFrameSync) {
  trace("lcd_pattern", {"--until", "200ms", "--vcd-signals", "lcd,leds", "--vcd-timescale", "1ns"});
  const auto t = vcd::read_trace(path("trace.vcd"));
  EXPECT_EQ(t.signals.size(), 4U) << "the lcd and leds groups";
  ASSERT_EQ(t["lcd_envid"].size(), 2U);
  const std::uint64_t on = t["lcd_envid"][1].ns;
  const auto rise = t.edges("lcd_vframe", true), fall = t.edges("lcd_vframe", false);
  ASSERT_GE(rise.size(), 3U);
  EXPECT_EQ(rise[0], on);
  constexpr std::uint64_t kFrame = 240ULL * 4488 * 15625 / 1000, kLine = 4488ULL * 15625 / 1000;
  for (std::size_t i = 1; i < rise.size(); ++i) EXPECT_NEAR(static_cast<double>(rise[i] - rise[i - 1]), kFrame, 1.0);
  for (std::size_t i = 0; i < fall.size(); ++i) EXPECT_NEAR(static_cast<double>(fall[i] - rise[i]), kLine, 1.0);
}

}  // namespace
}  // namespace ev40
