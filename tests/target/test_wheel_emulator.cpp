// startWheelEmulator on the booted board: the speed index it starts at, the count it loads into
// timer 4 and whether revolutions come; and the ride state reset by initialize_global_parameters.
#include <vector>

#include "target/target_fixture.h"

namespace kivo {
namespace {

class WheelEmulator : public BoardBooted {};

TEST_F(WheelEmulator, StartsAtItsIndexLimitedTo99) {
  const struct {
    std::uint32_t index, ci, count;
    bool turning;
  } cases[] = {
      {10, 10, 11250, true}, {1, 1, 65535, true},  {2, 2, 56250, true},   {8, 8, 14063, true},
      {72, 72, 1563, true},  {99, 99, 1136, true}, {100, 99, 1136, true}, {255, 99, 1136, true},
      {0, 0, 0, false},  // no finite period: no revolutions at all
  };
  const std::uint32_t handler = t.address_of("wheelTickHandler");
  for (const auto& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    t.call("startWheelEmulator", {handler, c.index});
    EXPECT_EQ(t.read("_ZL2ci", 1), c.ci);
    EXPECT_EQ(t.read(kTcntb4, 4), c.count);
    EXPECT_EQ(board().timers().running(4), c.turning);
    EXPECT_EQ(board().timers().count(4), c.count) << "timer 4 not reloaded at once";
  }
  // At index 0 nothing comes for longer than the slowest period.
  const auto from = now_ns();
  t.run_for(5_s);
  EXPECT_EQ(events_since("led", from), 0u);
}

class RideReset : public BoardBooted {};

TEST_F(RideReset, EveryFigureAndTheHistory) {
  const struct {
    const char* name;
    unsigned size;
    std::uint32_t after;
  } vars[] = {
      {"WHEEL_PERIMETER", 4, 0}, {"TOTAL_DISTANCE", 4, 0}, {"TOTAL_TIME", 4, 0},
      {"LAST_LAP_TIME", 2, 0},   {"CURRENT_SPEED", 4, 0},  {"AVERAGE_SPEED", 4, 0},
      {"MAXIMUM_SPEED", 4, 0},   {"RUNNING", 1, 0},        {"FIRST_TICK", 1, 1},
      {"LAST_KILOMETER_NO", 2, 0}, {"_ZL19LAST_KILOMETER_TIME", 4, 0},
  };
  quiet();
  for (const auto& v : vars) t.write(v.name, 0xa5a5a5a5, v.size);
  const std::vector<std::uint8_t> junk(30, 0xa5);
  board().write_memory(t.address_of("last_speeds"), junk.data(), junk.size());

  t.call("initialize_global_parameters");
  for (const auto& v : vars) EXPECT_EQ(t.read(v.name, v.size), v.after) << v.name;
  EXPECT_EQ(t.read_bytes(t.address_of("last_speeds"), 30), std::vector<std::uint8_t>(30, 1));
}

}  // namespace
}  // namespace kivo
