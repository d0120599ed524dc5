// The real-time clock driver on the booted board: the date it starts from, setting and reading
// it as plain numbers through the BCD registers, a read that lands on a carry, and the tick.
#include <array>

#include "target/counting_isr.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

// rtc_time_t: sec, min, hour, mday, wday, mon, year
using Time = std::array<std::uint8_t, 7>;
constexpr std::uint32_t kBitTick = 1u << 20;

class Rtc : public BoardBooted {
 protected:
  Time get() {
    t.call("rtc_gettime", {kScratch});
    const auto b = t.read_bytes(kScratch, 7);
    Time out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  void put(const Time& time) {
    board().write_memory(kScratch + 16, time.data(), time.size());
    t.call("rtc_puttime", {kScratch + 16});
  }
  // BCDSEC .. BCDYEAR as the registers hold them.
  std::array<std::uint32_t, 7> bcd() {
    std::array<std::uint32_t, 7> r{};
    const char* names[] = {"BCDSEC", "BCDMIN", "BCDHOUR", "BCDDAY", "BCDDATE", "BCDMON", "BCDYEAR"};
    for (unsigned i = 0; i < 7; ++i) r[i] = t.read(reg(names[i]), 4);
    return r;
  }
};

TEST_F(Rtc, StartsOnTuesdayTheFirstOfJanuary2013) {
  t.run_for(2500_ms);
  EXPECT_EQ(get(), (Time{2, 0, 0, 1, 3, 1, 13})) << "2.5 s after start-up";
  put({7, 8, 9, 10, 5, 11, 20});
  t.call("rtc_init");
  EXPECT_EQ(get(), (Time{0, 0, 0, 1, 3, 1, 13})) << "every boot starts from it again";
  EXPECT_EQ(t.read(reg("RTCCON"), 4), 0u) << "registers left write-protected";
  EXPECT_EQ(t.read(reg("TICNT"), 4), 0u);
}

TEST_F(Rtc, PutAndGetConvertBcd) {
  const struct {
    Time time;
    std::array<std::uint32_t, 7> registers;  // BCDSEC, BCDMIN, BCDHOUR, BCDDAY, BCDDATE, BCDMON, BCDYEAR
  } cases[] = {
      {{45, 30, 23, 31, 7, 12, 99}, {0x45, 0x30, 0x23, 0x31, 0x07, 0x12, 0x99}},
      {{1, 0, 0, 1, 1, 1, 0}, {0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}},
      {{59, 59, 19, 28, 2, 2, 24}, {0x59, 0x59, 0x19, 0x28, 0x02, 0x02, 0x24}},
  };
  for (const auto& c : cases) {
    put(c.time);
    EXPECT_EQ(bcd(), c.registers);
    EXPECT_EQ(get(), c.time);
    EXPECT_EQ(t.read(reg("RTCCON"), 4), 0u);
  }
}

// rtc_gettime at every instant of a carry from 12:59:59 to 13:00:00 returns one of the two,
// never a mixture such as 12:59:00: a seconds value of 0 makes it read every field again. The
// clock's crystal starts with the board, so its seconds come at whole seconds of virtual time.
TEST_F(Rtc, ReadAcrossACarryIsConsistent) {
  quiet();
  const Time before{59, 59, 12, 5, 6, 4, 24}, after{0, 0, 13, 5, 6, 4, 24};
  // Starts the read `ahead` before the next beat that is at least 0.6 s away.
  auto read_ahead_of_a_beat = [&](Picos ahead) {
    const Picos beat = (board().now() + 600_ms) / 1_s * 1_s + 1_s;
    t.run_for(beat - 500_ms - board().now());
    put(before);
    t.run_for(beat - ahead - board().now());
    return get();
  };
  unsigned mixed = 0, read_before = 0, read_after = 0;
  for (Picos ahead = 2_us; ahead > 0; ahead -= 62500) {  // two instructions apart
    const Time got = read_ahead_of_a_beat(ahead);
    if (got == before)
      ++read_before;
    else if (got == after)
      ++read_after;
    else if (++mixed <= 3)
      ADD_FAILURE() << "read " << int(got[2]) << ":" << int(got[1]) << ":" << int(got[0]) << " starting "
                    << ev40::format_time(ahead) << " before the carry";
  }
  EXPECT_EQ(mixed, 0u);
  EXPECT_GT(read_before, 0u) << "no read ended before the carry";
  EXPECT_GT(read_after, 0u) << "no read saw the carry";
}

TEST_F(Rtc, TickInterruptOpensAndCloses) {
  CountingIsr isr{t, kBitTick};
  isr.place();
  t.call("rtc_open", {isr.address(), 127});
  EXPECT_EQ(t.read(reg("TICNT"), 4), 0xffu);
  t.run_for(3500_ms);
  EXPECT_EQ(isr.calls(), 3u) << "one a second";
  t.call("rtc_close");
  EXPECT_EQ(t.read(reg("TICNT"), 4), 0u);
  EXPECT_EQ(t.read(0x0c7fff70, 4), t.address_of("isr_TICK_dummy"));
  EXPECT_NE(t.read(reg("INTMSK"), 4) & kBitTick, 0u);
  t.run_for(2_s);
  EXPECT_EQ(isr.calls(), 3u);
}

}  // namespace
}  // namespace kivo
