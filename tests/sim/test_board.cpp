// The board file: every block on its bus where its register table says, no two overlapping, and
// register names unique across the board, so a scenario's {register: NAME} has one meaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "board/s3cev40.h"
#include "core/bus.h"
#include "core/errors.h"
#include "core/register_map.h"

namespace ev40 {
namespace {

TEST(Board, BlocksAreWhereTheirRegisterTablesSayAndNamesAreUnique) {
  Machine m;
  auto blocks = m.devices();
  std::sort(blocks.begin(), blocks.end(), [](const Mapping& a, const Mapping& b) { return a.base < b.base; });
  std::set<std::string> names;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Mapping& b = blocks[i];
    SCOPED_TRACE(std::string(b.device->name()));
    if (i + 1 < blocks.size()) {
      EXPECT_LE(b.base + b.size, blocks[i + 1].base) << "overlaps the next block";
    }
    const RegisterFile* regs = b.device->registers();
    if (!regs) continue;
    EXPECT_EQ(regs->base(), b.base);
    for (const RegisterSpec& spec : regs->specs()) {
      EXPECT_LE(spec.offset + 4, b.size) << spec.name << " lies outside the block";
      EXPECT_TRUE(names.insert(std::string(spec.name)).second) << spec.name << " is named twice";
      EXPECT_EQ(m.find_register(spec.name), b.base + spec.offset) << spec.name;
    }
  }
  EXPECT_EQ(m.find_register("TCNTB4"), 0x01d5003cu);
  EXPECT_EQ(m.find_register("UBRDIV0"), 0x01d00028u);
  EXPECT_EQ(m.find_register("UBRDIV1"), 0x01d04028u);
  EXPECT_EQ(m.find_register("SEGS"), 0x02140000u);
  EXPECT_FALSE(m.find_register("tcntb4"));
}

// Accesses reach the models through the bus; a guest access where no block is, is a guest error
// (the host's own access there is refused).
TEST(Board, RegistersByNameThroughTheBus) {
  Machine m;
  m.write32(*m.find_register("TCNTB4"), 11250);
  EXPECT_EQ(m.timers().count_buffer(4), 11250);
  EXPECT_EQ(m.read32(*m.find_register("SYSCFG")), 0x1u);
  EXPECT_THROW(m.write32(0x01c00100, 1), InputError);

  Scheduler sched;
  EventLog log;
  log.keep_in_memory(true);
  Bus bus(sched, log);
  EXPECT_EQ(bus.read(0x01c00100, 4), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("\"type\":\"guest-error\",\"block\":\"bus\""), std::string::npos) << log.lines()[0];
}

}  // namespace
}  // namespace ev40
