// A bare-metal program boots from ROM, copies itself to SDRAM and takes timer and push-button
// interrupts in vectored mode; what it prints, and when, follows from its timer settings.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "board/push_buttons.h"
#include "core/elf.h"
#include "board/s3cev40.h"

namespace ev40 {
namespace {

std::vector<std::uint8_t> demo_image() { return read_file(PROGRAMS_DIR "/boot_demo.bin"); }

struct Line {
  std::uint64_t t_ns;
  std::string text;
};

std::vector<Line> serial_lines(const Machine& m) {
  std::vector<Line> out;
  const std::regex re(R"re(\{"t":(\d+),"type":"serial","line":"([^"]*)"\})re");
  std::smatch match;
  for (const auto& l : const_cast<Machine&>(m).log().lines())
    if (std::regex_match(l, match, re)) out.push_back({std::stoull(match[1]), match[2]});
  return out;
}

// Boots the demo and presses the right button at 250 ms and the left one at 420 ms.
Machine& run_demo(Machine& m) {
  m.log().keep_in_memory(true);
  m.program_rom(demo_image());
  m.reset(ResetCause::kPower);
  m.run_until(250 * kPicosPerMs);
  m.buttons().set(PushButtons::kRight, true);
  m.run_until(300 * kPicosPerMs);
  m.buttons().set(PushButtons::kRight, false);
  m.run_until(420 * kPicosPerMs);
  m.buttons().set(PushButtons::kLeft, true);
  m.run_until(470 * kPicosPerMs);
  m.buttons().set(PushButtons::kLeft, false);
  m.run_until(550 * kPicosPerMs);
  return m;
}

TEST(BootDemo, PrintsItsTicksAndButtonsAtThePredictedTimes) {
  Machine m;
  run_demo(m);
  EXPECT_EQ(m.serial_output(), "boot\ntick 1\ntick 2\nbutton R\ntick 3\ntick 4\nbutton L\ntick 5\n");

  const auto lines = serial_lines(m);
  ASSERT_EQ(lines.size(), 8U);
  // UBRDIV 33 at 64 MHz: one 10-bit frame is 16 * 34 * 10 cycles = 85 us.
  constexpr std::uint64_t kFrameNs = 85'000;
  // The timer starts right after "boot\n" has drained; each tick line ("tick N\n", 7 frames) is
  // complete 7 frames after its interrupt, plus the few instructions of the handler.
  const std::uint64_t start = lines[0].t_ns;
  const std::vector<std::size_t> ticks = {1, 2, 4, 5, 7};
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    const std::uint64_t predicted = start + (k + 1) * 100'000'000ULL + 7 * kFrameNs;
    const auto& line = lines[ticks[k]];
    SCOPED_TRACE(line.text);
    EXPECT_GE(line.t_ns, predicted);
    EXPECT_LT(line.t_ns, predicted + 20'000) << "within the handler's own few microseconds";
  }
  // Every tick costs the same path, so the period is exact to the nanosecond.
  EXPECT_EQ(lines[2].t_ns - lines[1].t_ns, 100'000'000ULL);
  EXPECT_EQ(lines[7].t_ns - lines[4].t_ns, 200'000'000ULL);
  // "button R\n" is 9 frames after the press at 250 ms.
  EXPECT_GE(lines[3].t_ns, 250'000'000ULL + 9 * kFrameNs);
  EXPECT_LT(lines[3].t_ns, 250'000'000ULL + 9 * kFrameNs + 20'000);
}

TEST(BootDemo, TheSameRunGivesTheSameEventLogByteForByte) {
  Machine a, b;
  run_demo(a);
  run_demo(b);
  ASSERT_GT(a.log().lines().size(), 10U);
  EXPECT_EQ(a.log().lines(), b.log().lines());
}

}  // namespace
}  // namespace ev40
