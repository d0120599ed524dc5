#include "board/segments.h"

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

class SegmentsTest : public SocFixture {
 protected:
  Segments segs{ctx};
};

TEST_F(SegmentsTest, LatchesTheLowByteAtAnyOffsetAndLogsEveryWrite) {
  EXPECT_EQ(segs.value(), 0xff);
  run_until(us(5));
  segs.write(0, 0x70, 1);
  EXPECT_EQ(segs.value(), 0x70);
  segs.write(0xffc, 0x12345612, 4);  // aliased within the page; the low byte counts
  EXPECT_EQ(segs.value(), 0x12);
  EXPECT_EQ(segs.read(0x80, 1), 0x12u);
  segs.write(0, 0x12, 1);  // the same value again is still a write
  const std::vector<std::string> expected = {
      R"({"t":5000,"type":"segments","value":112})",
      R"({"t":5000,"type":"segments","value":18})",
      R"({"t":5000,"type":"segments","value":18})",
  };
  EXPECT_EQ(log_of("segments"), expected);
  segs.reset();
  EXPECT_EQ(segs.value(), 0xff);
  EXPECT_EQ(log_of("segments").size(), 3u);
}

}  // namespace
}  // namespace ev40::test
