/*
 * Drives a table-described register block the way a guest does, with offsets and access sizes, and
 * checks the outcome through indexed access to the stored values. read and write apply masks,
 * access modes and hooks, and log bad accesses; get and set bypass the access modes, so the tests
 * use them to prepare and inspect state. One table spells out its masks, the other derives them
 * from fields at compile time. The last test turns to the interrupt controller of the same
 * fixture.
 */
#include "core/register_map.h"

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

// The order must match the rows of kRegs, because these values are the indexes that get, set and
// the hooks use.
enum : unsigned { kCtrl, kStat, kPend, kData, kCount };
// After the name come the offset, the reset value, the writable bits and the access mode.
constexpr RegisterSpec kRegs[] = {
    {"CTRL", 0x00, 0x0000000f, 0x000000ff, Access::kReadWrite},
    {"STAT", 0x04, 0x00000001, 0, Access::kReadOnly},
    {"PEND", 0x08, 0, 0x0000000f, Access::kWriteOneToClear},
    {"DATA", 0x0c, 0, 0xffffffff, Access::kClearOnRead},
};

class RegisterFileTest : public SocFixture {
 protected:
  RegisterFile regs{"block", 0x01d00000, kRegs, sched, log};
};

TEST_F(RegisterFileTest, ResetValuesMasksAndSubWordMerges) {
  EXPECT_EQ(regs.read(0x00, 4), 0xfu);
  regs.write(0x00, 0x12345678, 4);
  EXPECT_EQ(regs.read(0x00, 4), 0x78u) << "only the writable bits change";
  regs.write(0x0d, 0xab, 1);  // byte 1 of DATA
  // get leaves the clear-on-read DATA as it is, so the byte read that follows still finds 0xab.
  EXPECT_EQ(regs.get(kData), 0xab00u);
  EXPECT_EQ(regs.read(0x0d, 1), 0xabu);
  regs.write(0x0c, 0xbeef, 2);
  EXPECT_EQ(regs.get(kData), 0xbeefu);
  EXPECT_EQ(regs.find("PEND"), kPend);
  // An offset inside a register finds it too: 0x0b is the last byte of PEND, while 0x10 is just
  // past DATA.
  EXPECT_EQ(regs.find(0x0b), kPend);
  EXPECT_FALSE(regs.find(0x10));
}

TEST_F(RegisterFileTest, AccessModes) {
  regs.set(kPend, 0xf);
  regs.write(0x08, 0x5, 4);
  EXPECT_EQ(regs.get(kPend), 0xau) << "a 1 clears, a 0 keeps";
  // At offset 0x09 the ones land on bits 8 to 15, which PEND does not have.
  regs.write(0x09, 0xff, 1);
  EXPECT_EQ(regs.get(kPend), 0xau) << "ones in another byte clear nothing";

  regs.set(kData, 42);
  EXPECT_EQ(regs.read(0x0c, 4), 42u);
  EXPECT_EQ(regs.read(0x0c, 4), 0u) << "cleared by the read";

  EXPECT_TRUE(log_of("guest-error").empty());
  // Three bad accesses in a fixed order, matched by errors[0] to errors[2]: a write to a read-only
  // register, then a read and a write outside the table. Each is logged and execution goes on.
  regs.write(0x04, 0, 4);
  EXPECT_EQ(regs.get(kStat), 1u);
  regs.read(0x20, 4);
  regs.write(0x24, 1, 4);
  const auto errors = log_of("guest-error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("\"register\":\"STAT\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("read-only"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("\"address\":" + std::to_string(0x01d00020)), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("\"write\":true"), std::string::npos) << errors[2];
}

TEST_F(RegisterFileTest, HooksSeeLiveValuesAndChanges) {
  // The hook's result replaces what the guest reads; STAT itself still stores 1.
  regs.on_read([](unsigned index, std::uint32_t stored) { return index == kStat ? 0x80u : stored; });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  regs.on_write([&](unsigned index, std::uint32_t o, std::uint32_t n) {
    if (index == kCtrl) seen.emplace_back(o, n);
  });
  EXPECT_EQ(regs.read(0x04, 4), 0x80u);
  regs.write(0x00, 0x3, 4);
  regs.write(0x00, 0x3, 4);
  ASSERT_EQ(seen.size(), 2u) << "every write reaches the model, also one that changes nothing";
  EXPECT_EQ(seen[0], (std::pair<std::uint32_t, std::uint32_t>{0xf, 0x3}));
  regs.unimplemented(kCtrl, "mode 3");
  ASSERT_EQ(log_of("unimplemented").size(), 1u);
  EXPECT_NE(log_of("unimplemented")[0].find("\"what\":\"mode 3\""), std::string::npos);
}

// A table declared by fields: the written bits, the access mode and the fields all come from it.
constexpr RegisterSpec kFieldRegs[] = {
    ev40::reg("MODE", 0x00, 0x21, {{"ENABLE", 0}, {"STATUS", 1, 3, Access::kReadOnly}, {"DIV", 4, 4}, {"", 12, 4}}),
    ev40::reg("FLAGS", 0x04, 0, {{"DONE", 0, 1, Access::kWriteOneToClear}, {"ERROR", 1, 1, Access::kWriteOneToClear}}),
    ev40::reg("ID", 0x08, 0x5a, {{"ID", 0, 8, Access::kReadOnly}}),
};
constexpr Field kDiv = field(kFieldRegs, "MODE", "DIV");
// ENABLE gives 0x1, DIV 0xf0 and the unnamed field 0xf000, together 0xf0f1. STATUS, bits 1 to 3,
// is read-only and adds nothing.
static_assert(kFieldRegs[0].writable == 0xf0f1 && kFieldRegs[0].access == Access::kReadWrite);
static_assert(kFieldRegs[1].access == Access::kWriteOneToClear && kFieldRegs[2].access == Access::kReadOnly);
static_assert(index_of(kFieldRegs, "ID") == 2 && kDiv.index == 0 && kDiv.mask() == 0xf0);
// put replaces only bits 4 to 7, and bits cuts an oversized value to the field: 0x17 keeps its low
// digit and becomes 0x70.
static_assert(kDiv.get(0x1234) == 0x3 && kDiv.put(0xffff, 0x5) == 0xff5f && kDiv.bits(0x17) == 0x70);

TEST_F(SocFixture, RegistersDeclaredByFieldsWriteOnlyTheirWritableFields) {
  RegisterFile regs{"block", 0x01d00000, kFieldRegs, sched, log};
  EXPECT_EQ(regs.get(kDiv), 0x2u) << "reset value";
  regs.write(0x00, 0xffffffff, 4);
  EXPECT_EQ(regs.read(0x00, 4), 0xf0f1u) << "read-only STATUS and undeclared bits keep their value";
  regs.set(kDiv, 0x9);
  EXPECT_EQ(regs.get(0), 0xf091u);
  regs.set(1, 0x3);
  regs.write(0x04, 0x1, 4);
  EXPECT_EQ(regs.get(1), 0x2u) << "a 1 clears DONE, ERROR stays";
  regs.write(0x08, 0, 4);
  EXPECT_EQ(regs.get(2), 0x5au);
  ASSERT_EQ(log_of("guest-error").size(), 1u) << "a write to the read-only ID";
}

// A level-driven source: latched on the rising level, requested again after an acknowledge while
// the level holds, not after it fell.
TEST_F(SocFixture, InterruptLevelsLatchOnRiseAndAgainAfterAcknowledge) {
  const unsigned src = InterruptController::kIic;
  intc.set_level(src, true);
  EXPECT_TRUE(pending(src));
  acknowledge(src);
  EXPECT_TRUE(pending(src)) << "the level still holds";
  intc.set_level(src, false);
  EXPECT_TRUE(pending(src)) << "the latch keeps the request";
  acknowledge(src);
  EXPECT_FALSE(pending(src));
  // Low after low is no rise, so nothing is latched.
  intc.set_level(src, false);
  EXPECT_FALSE(pending(src));
}

}  // namespace
}  // namespace ev40::test
