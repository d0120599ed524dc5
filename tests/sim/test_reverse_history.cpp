// The debugger's history without a debugger: points taken as a run goes on, a point loaded and run
// again with the inputs given after it reaching the board the run that was reached, and the
// history's bound dropping the oldest points.
#include <gtest/gtest.h>

#include <string>

#include "board/s3cev40.h"
#include "core/cpu.h"
#include "core/elf.h"
#include "frontend/hostio/board_inputs.h"
#include "frontend/hostio/reverse_history.h"

namespace ev40 {
namespace {

void start(Machine& m) {
  m.program_rom(read_file(std::string(PROGRAMS_DIR) + "/boot_demo.bin"));
  m.reset(ResetCause::kPower);
}

// A run with a button pressed and released between points: loading the first point and giving the
// inputs again at their times reaches the second point's state exactly.
TEST(ReverseHistory, APointRunAgainWithItsInputsReachesTheNextPoint) {
  MachineConfig cfg;
  cfg.bounce = 5 * kPicosPerMs;
  Machine m(cfg);
  start(m);
  ReverseHistory h(m);
  BoardInputs inputs(m);
  inputs.set_listener(&h);
  m.run_until(100 * kPicosPerMs);
  h.take();
  m.run_until(130 * kPicosPerMs);
  inputs.button(PushButtons::kLeft, true);
  m.run_until(260 * kPicosPerMs);
  inputs.button(PushButtons::kLeft, false);
  m.run_until(400 * kPicosPerMs);
  h.take();
  ASSERT_EQ(h.end() - h.first(), 2U);
  ASSERT_EQ(h.at(0).inputs.size(), 2U);
  const std::vector<std::uint8_t> there = m.save_state();
  const std::string console = m.serial_output();

  h.load(0);
  EXPECT_EQ(m.now(), 100 * kPicosPerMs);
  for (const auto& in : h.at(0).inputs) {
    m.run_until(in.t);
    h.apply(in);
  }
  m.run_until(400 * kPicosPerMs);
  EXPECT_EQ(m.cpu().instructions(), h.at(1).count);
  EXPECT_EQ(m.serial_output(), console);
  EXPECT_TRUE(m.save_state() == there) << "the run again differs from the run that was";
}

// Points every interval at the slices' ends; past the bound the oldest go, the newest stays, and
// before() finds the last point at or before a count.
TEST(ReverseHistory, KeepsPointsEveryIntervalWithinItsBound) {
  Machine m;
  start(m);
  ReverseHistory probe(m);
  probe.take();
  const std::size_t bound = 5 * probe.bytes();  // room for about five points
  ReverseHistory h(m, bound);
  m.set_slice_hook(kPicosPerMs, [&] { h.tick(); });
  m.run_until(10 * kPicosPerS);
  ASSERT_FALSE(h.empty());
  EXPECT_LE(h.bytes(), bound);
  EXPECT_GT(h.first(), 0U) << "nothing dropped: the bound was not reached";
  EXPECT_GE(h.end(), 20U) << "a point every 0.5 s for 10 s";
  EXPECT_GE(h.end() - h.first(), 3U);
  for (std::size_t i = h.first() + 1; i < h.end(); ++i) {
    EXPECT_EQ(h.at(i).time - h.at(i - 1).time, ReverseHistory::kInterval) << "point " << i;
    EXPECT_GT(h.at(i).count, h.at(i - 1).count);
  }
  const std::size_t last = h.end() - 1;
  EXPECT_EQ(h.before(h.at(last).count), last);
  EXPECT_EQ(h.before(h.at(last).count - 1), last - 1);
  EXPECT_EQ(h.before(h.at(h.first()).count - 1), h.end()) << "before the oldest kept";

  // Console input counts towards the bound too: a stream of it, with the board running between,
  // drops old points as snapshots do and stays within the bound.
  BoardInputs inputs(m);
  inputs.set_listener(&h);
  const std::size_t oldest = h.first();
  for (int i = 0; i < 64; ++i) {
    inputs.serial(std::string(bound / 32, 'x'));
    m.run_for(kPicosPerMs);
  }
  EXPECT_LE(h.bytes(), bound);
  EXPECT_GT(h.first(), oldest) << "inputs past the bound dropped no point";
}

}  // namespace
}  // namespace ev40
