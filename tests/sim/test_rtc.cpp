/*
 * Runs the real-time clock in virtual time and checks, to the picosecond, when its seconds, ticks
 * and alarms happen. The tests set the time through power_on or through BCD register writes, move
 * the scheduler, then read the registers back or wait for an interrupt request. Seconds keep a
 * fixed phase: power_on starts it anew, while register writes and reset leave it alone, so
 * expected times are computed from that phase and not from the moment of a write. The date text
 * parser is tested at the end without a clock.
 */
#include "soc/rtc.h"

#include "core/errors.h"
#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {


// The BCD registers as the firmware's record holds them, in BCD.
struct Bcd {
  // Each value reads as decimal when printed in hex, so 59 is 0x59, and year holds the last two
  // digits only. wday runs from 1 for Sunday to 7 for Saturday.
  std::uint32_t year, mon, day, wday, hour, min, sec;
  friend bool operator==(const Bcd&, const Bcd&) = default;
};
std::ostream& operator<<(std::ostream& os, const Bcd& b) {
  return os << std::hex << "20" << b.year << "-" << b.mon << "-" << b.day << " wday " << b.wday << " " << b.hour
            << ":" << b.min << ":" << b.sec;
}

class RtcTest : public SocFixture {
 protected:
  // rtc_puttime: enable, year first and seconds last, disable.
  void put_time(const Bcd& b) {
    // Bit 0 of RTCCON must be set before the time registers take a write. Reading first keeps the
    // other control bits as they were, here and when the bit is cleared again.
    rtc.write(kRtccon, rtc.read(kRtccon, 4) | 1, 4);
    for (const auto& [reg, v] : {std::pair{kBcdyear, b.year}, {kBcdmon, b.mon}, {kBcdday, b.day}, {kBcddate, b.wday},
                                {kBcdhour, b.hour}, {kBcdmin, b.min}, {kBcdsec, b.sec}})
      rtc.write(reg, v, 4);
    rtc.write(kRtccon, rtc.read(kRtccon, 4) & ~1U, 4);
  }
  Bcd get_time() {
    return {rtc.read(kBcdyear, 4), rtc.read(kBcdmon, 4), rtc.read(kBcdday, 4), rtc.read(kBcddate, 4),
            rtc.read(kBcdhour, 4), rtc.read(kBcdmin, 4), rtc.read(kBcdsec, 4)};
  }
  // Runs until `source` is requested (at most `limit`); returns when, or kNever.
  Picos next_request(unsigned source, Picos limit) {
    // Steps from one scheduled event to the next, so the time returned is exactly that of the
    // event that raised the request. A request already pending on entry returns at once with the
    // current time, which is why some tests acknowledge first. On a timeout the clock still ends
    // at limit, and callers count on that for their next step.
    while (!pending(source)) {
      const Picos next = sched.next_deadline();
      if (next > limit) {
        run_until(limit);
        return kNever;
      }
      run_until(next);
    }
    acknowledge(source);
    return sched.now();
  }

  Rtc rtc{ctx, wires(chip_block("RTC"))};
  // These offsets are looked up in rtc by name, so they must stay declared after it: members are
  // initialised in order of declaration.
  const std::uint32_t kRtccon = reg(rtc, "RTCCON"), kRtcalm = reg(rtc, "RTCALM"), kAlmsec = reg(rtc, "ALMSEC"),
                      kAlmmin = reg(rtc, "ALMMIN"), kAlmhour = reg(rtc, "ALMHOUR"), kRtcrst = reg(rtc, "RTCRST"),
                      kBcdsec = reg(rtc, "BCDSEC"), kBcdmin = reg(rtc, "BCDMIN"), kBcdhour = reg(rtc, "BCDHOUR"),
                      kBcdday = reg(rtc, "BCDDAY"), kBcddate = reg(rtc, "BCDDATE"), kBcdmon = reg(rtc, "BCDMON"),
                      kBcdyear = reg(rtc, "BCDYEAR"), kTicnt = reg(rtc, "TICNT");
};

TEST_F(RtcTest, PowerOnStartsAtTheGivenTimeWithItsWeekday) {
  EXPECT_EQ(rtc.time(), kRtcDefaultStart);
  EXPECT_EQ(get_time(), (Bcd{0x00, 0x01, 0x01, 7, 0, 0, 0})) << "a Saturday";
  struct Case {
    RtcTime start;
    unsigned weekday;
  };
  // The weekday is worked out from the date: 6 January 2013 is a Sunday and gives 1, the day
  // before gives 7.
  const Case cases[] = {
      {{2013, 1, 1, 0, 0, 0}, 3}, {{2024, 2, 29, 12, 0, 0}, 5}, {{2099, 12, 31, 23, 59, 59}, 5},
      {{2013, 1, 6, 8, 30, 0}, 1}, {{2013, 1, 5, 8, 30, 0}, 7},
  };
  for (const auto& c : cases) {
    rtc.power_on(c.start);
    EXPECT_EQ(rtc.time(), c.start);
    EXPECT_EQ(rtc.weekday(), c.weekday) << format_rtc_time(c.start);
  }
  // Control and alarm registers at their reset values.
  for (const auto& [reg, v] : {std::pair{kRtccon, 0u}, {kRtcalm, 0u}, {0x60u, 1u}, {0x64u, 1u}, {kTicnt, 0u}})
    EXPECT_EQ(rtc.read(reg, 4), v) << std::hex << reg;
  // 2013 is not a leap year, so the date is refused with an exception and not rolled over to 1
  // March.
  EXPECT_THROW(rtc.power_on({2013, 2, 29, 0, 0, 0}), InputError);
}

// Each case starts one second before a carry, with its weekday set as the firmware writes it.
TEST_F(RtcTest, SecondsCarryThroughTheCalendar) {
  struct Case {
    Bcd before, after;
  };
  // The weekday steps by one at midnight whatever the date says. Year 99 wraps to 00, and an hour
  // of 0x25 goes to midnight at its next carry, taking the day along.
  const Case cases[] = {
      {{0x13, 0x05, 0x14, 3, 0x12, 0x59, 0x59}, {0x13, 0x05, 0x14, 3, 0x13, 0x00, 0x00}},
      {{0x13, 0x05, 0x14, 3, 0x09, 0x09, 0x09}, {0x13, 0x05, 0x14, 3, 0x09, 0x09, 0x10}},
      {{0x99, 0x12, 0x31, 5, 0x23, 0x59, 0x59}, {0x00, 0x01, 0x01, 6, 0x00, 0x00, 0x00}},
      {{0x24, 0x02, 0x28, 4, 0x23, 0x59, 0x59}, {0x24, 0x02, 0x29, 5, 0x00, 0x00, 0x00}},  // leap year
      {{0x24, 0x02, 0x29, 5, 0x23, 0x59, 0x59}, {0x24, 0x03, 0x01, 6, 0x00, 0x00, 0x00}},
      {{0x23, 0x02, 0x28, 3, 0x23, 0x59, 0x59}, {0x23, 0x03, 0x01, 4, 0x00, 0x00, 0x00}},  // common year
      {{0x00, 0x02, 0x28, 2, 0x23, 0x59, 0x59}, {0x00, 0x02, 0x29, 3, 0x00, 0x00, 0x00}},  // 2000 is leap
      {{0x13, 0x04, 0x30, 3, 0x23, 0x59, 0x59}, {0x13, 0x05, 0x01, 4, 0x00, 0x00, 0x00}},
      {{0x13, 0x01, 0x31, 5, 0x23, 0x59, 0x59}, {0x13, 0x02, 0x01, 6, 0x00, 0x00, 0x00}},
      {{0x13, 0x01, 0x05, 7, 0x23, 0x59, 0x59}, {0x13, 0x01, 0x06, 1, 0x00, 0x00, 0x00}},  // weekday 7 -> 1
      {{0x13, 0x01, 0x05, 7, 0x22, 0x59, 0x59}, {0x13, 0x01, 0x05, 7, 0x23, 0x00, 0x00}},  // no midnight
      {{0x13, 0x01, 0x01, 3, 0x25, 0x59, 0x59}, {0x13, 0x01, 0x02, 4, 0x00, 0x00, 0x00}},  // hour out of range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    run_for(ms(100));  // mid-second
    // Rounds up to the next whole second: at 1.1 s the beat is 2 s. The time written there holds
    // for 900 ms, not a full second, because writing does not restart the second.
    const Picos beat = (sched.now() / kPicosPerS + 1) * kPicosPerS;  // the crystal's next second
    put_time(c.before);
    run_until(beat - 1);
    EXPECT_EQ(get_time(), c.before) << "the written time holds until the next beat";
    run_until(beat);
    EXPECT_EQ(get_time(), c.after);
  }
}

TEST_F(RtcTest, CountsWithoutDriftAndReadsNeverLagTheirEvent) {
  rtc.power_on({2013, 1, 1, 0, 0, 0});
  run_until(sec(86400) - 1);
  EXPECT_EQ(rtc.time(), (RtcTime{2013, 1, 1, 23, 59, 59}));
  run_until(sec(86400));
  EXPECT_EQ(rtc.time(), (RtcTime{2013, 1, 2, 0, 0, 0}));
  EXPECT_EQ(rtc.weekday(), 4u);
  // The CPU may run past an event's time before it fires: a register read counts what is due.
  sched.advance_to(sec(86400 + 61));
  // 61 s past midnight is 00:01:01, so minute and second both read 1. The read itself has to count
  // all 61 seconds that are due.
  EXPECT_EQ(rtc.read(kBcdmin, 1), 0x01u);
  EXPECT_EQ(rtc.read(kBcdsec, 1), 0x01u);
}

TEST_F(RtcTest, TimeWritesNeedTheEnableBit) {
  rtc.write(kBcdsec, 0x45, 4);
  rtc.write(kBcdyear, 0x99, 1);
  EXPECT_EQ(get_time(), (Bcd{0x00, 0x01, 0x01, 7, 0, 0, 0}));
  const auto errors = log_of("guest-error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("\"register\":\"BCDSEC\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("\"register\":\"BCDYEAR\""), std::string::npos) << errors[1];
  // The written weekday is kept as given: 31 December 2099 is a Thursday, which would be 5, yet 7
  // reads back.
  put_time({0x99, 0x12, 0x31, 7, 0x23, 0x30, 0x45});
  EXPECT_EQ(get_time(), (Bcd{0x99, 0x12, 0x31, 7, 0x23, 0x30, 0x45}));
  EXPECT_EQ(rtc.time(), (RtcTime{2099, 12, 31, 23, 30, 45}));
  // The alarm registers do not need it.
  rtc.write(kAlmsec, 0x12, 4);
  EXPECT_EQ(rtc.read(kAlmsec, 4), 0x12u);
  EXPECT_EQ(log_of("guest-error").size(), 2u);
}

// The bits the model keeps without acting on them are stored, read back and logged.
TEST_F(RtcTest, ControlBitsStoredAndUnmodelledOnesLogged) {
  rtc.write(kRtccon, 0x1, 4);
  EXPECT_TRUE(log_of("unimplemented").empty());
  rtc.write(kRtccon, 0xff, 4);
  // Only the low four bits of RTCCON are stored, so 0xff reads back as 0xf.
  EXPECT_EQ(rtc.read(kRtccon, 4), 0xfu);
  rtc.write(kRtcrst, 0x0c, 4);
  EXPECT_EQ(rtc.read(kRtcrst, 4), 0xcu);
  const auto unimplemented = log_of("unimplemented");
  ASSERT_EQ(unimplemented.size(), 2u);
  EXPECT_NE(unimplemented[0].find("\"register\":\"RTCCON\""), std::string::npos);
  EXPECT_NE(unimplemented[1].find("\"register\":\"RTCRST\""), std::string::npos);
  // Needs no put_time, since the 0xff written above left the enable bit on.
  rtc.write(kBcdsec, 0x47, 4);
  run_for(sec(1));
  EXPECT_EQ(rtc.read(kBcdsec, 4), 0x48u) << "no rounding";
  rtc.read(0x00, 4);  // below RTCCON: no register
  EXPECT_EQ(log_of("guest-error").size(), 1u);
}

TEST_F(RtcTest, TickEveryNPlusOneBeats) {
  for (const Picos n : {0u, 1u, 63u, 127u}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    run_for(ms(3));  // off the 128 Hz beat
    const Picos written = sched.now();
    // Bit 7 turns the tick on and the low seven bits hold n.
    rtc.write(kTicnt, 0x80 | static_cast<std::uint32_t>(n), 4);
    // The beats run on regardless of the write, so the first one counted comes less than a full
    // beat later. With n = 0 and a write at 3 ms, the requests fall at 7.8125, 15.625 and 23.4375
    // ms.
    const Picos first_beat = (written / Rtc::kBeat + 1) * Rtc::kBeat;
    Picos expected = first_beat + n * Rtc::kBeat;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(next_request(InterruptController::kTick, expected + sec(2)), expected);
      expected += (n + 1) * Rtc::kBeat;
    }
    // The count stays and only bit 7 goes, which shows that this bit alone stops the tick.
    rtc.write(kTicnt, static_cast<std::uint32_t>(n), 4);  // enable off
    EXPECT_EQ(next_request(InterruptController::kTick, sched.now() + sec(2)), kNever);
  }
}

TEST_F(RtcTest, AlarmOnTheEnabledFields) {
  struct Case {
    std::uint32_t rtcalm, hour, min, sec;
    Picos first;  // after the start at 10:00:00
  };
  // In RTCALM bit 6 is the global enable, and bits 0, 1 and 2 choose second, minute and hour. 0x46
  // leaves the second out, so the 0x59 there is ignored and the alarm comes at 10:02:00, 120 s
  // after the start.
  const Case cases[] = {
      {0x41, 0, 0, 0x05, sec(5)},                     // seconds only: every minute
      {0x47, 0x10, 0x01, 0x30, sec(90)},              // hour, minute and second
      {0x46, 0x10, 0x02, 0x59, sec(120)},             // hour and minute: the whole minute, from its start
      {0x40, 0, 0, 0x05, kNever},                     // no field enabled
      {0x01, 0, 0, 0x05, kNever},                     // no global enable
      {0x44, 0x11, 0, 0, kNever},                     // hour 11 not reached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("RTCALM " + std::to_string(c.rtcalm));
    rtc.power_on({2013, 6, 1, 10, 0, 0});
    // power_on also restarts the second, so the expected times are whole seconds from t0 in each
    // case.
    const Picos t0 = sched.now();
    rtc.write(kAlmhour, c.hour, 4);
    rtc.write(kAlmmin, c.min, 4);
    rtc.write(kAlmsec, c.sec, 4);
    rtc.write(kRtcalm, c.rtcalm, 4);
    const Picos at = next_request(InterruptController::kRtc, t0 + sec(180));
    EXPECT_EQ(at, c.first == kNever ? kNever : t0 + c.first);
    // With only the second compared, 10:01:05 matches again 60 s after 10:00:05, hence 65 s from
    // t0.
    if (c.rtcalm == 0x41) {
      EXPECT_EQ(next_request(InterruptController::kRtc, t0 + sec(180)), t0 + sec(65)) << "once a minute";
    }
    rtc.write(kRtcalm, 0, 4);
  }
}

TEST_F(RtcTest, ResetButtonKeepsTimeAndPhase) {
  run_until(ms(300));
  // Powering on at 300 ms puts each later second at 300 ms past a whole one. At 10.5 s the clock
  // has run 10.2 s and shows 12:00:10.
  rtc.power_on({2013, 1, 1, 12, 0, 0});
  rtc.write(kRtccon, 1, 4);
  rtc.write(kTicnt, 0x80, 4);
  rtc.write(kRtcalm, 0x41, 4);
  rtc.write(kAlmsec, 0x20, 4);
  run_until(sec(10) + ms(500));
  sched.cancel_all();  // as the machine does
  // cancel_all has dropped the clock's own events, so reset must schedule the next second again,
  // at 11.3 s and not a full second after the reset. It clears the control registers but keeps the
  // alarm time, here ALMSEC.
  rtc.reset();
  EXPECT_EQ(rtc.time(), (RtcTime{2013, 1, 1, 12, 0, 10}));
  for (const auto& [reg, v] : {std::pair{kRtccon, 0u}, {kRtcalm, 0u}, {kTicnt, 0u}, {kAlmsec, 0x20u}})
    EXPECT_EQ(rtc.read(reg, 4), v) << std::hex << reg;
  run_until(sec(11) + ms(300) - 1);
  EXPECT_EQ(rtc.read(kBcdsec, 4), 0x10u);
  run_until(sec(11) + ms(300));
  EXPECT_EQ(rtc.read(kBcdsec, 4), 0x11u) << "still on the beat of the power-on";
  // The tick ran on every beat before the reset, so a request may still be latched. It is cleared
  // first, so that only a new one could be found.
  acknowledge(InterruptController::kTick);
  EXPECT_EQ(next_request(InterruptController::kTick, sec(13)), kNever);
}

// The crystal keeps the clock; the gate stops only the register interface.
TEST_F(RtcTest, ClockGateStopsTheInterfaceNotTheCount) {
  // With n = 127 a tick takes 128 beats, exactly one second, so the requests fall on whole
  // seconds.
  rtc.write(kTicnt, 0x80 | 127, 4);
  gate(ClockPower::kRtc, false);
  run_until(sec(5));
  // Clears the request latched while the gate was off; the next one is then due at 6 s.
  acknowledge(InterruptController::kTick);
  EXPECT_EQ(rtc.read(kBcdsec, 4), 0u);
  rtc.write(kTicnt, 0, 4);
  // One entry for the read that returned 0 and one for the write that was dropped.
  EXPECT_EQ(log_of("guest-error").size(), 2u);
  EXPECT_EQ(next_request(InterruptController::kTick, sec(7)), sec(6)) << "the dropped write left the tick on";
  gate(ClockPower::kRtc, true);
  EXPECT_EQ(rtc.read(kBcdsec, 4), 0x06u);
  gate(ClockPower::kBdma, false);
  EXPECT_EQ(rtc.read(kBcdsec, 4), 0u) << "the bridge clock is needed too";
}

TEST(RtcTimeText, ParsesAndRejectsWithReasons) {
  EXPECT_EQ(parse_rtc_time("2013-01-01 00:00:00"), (RtcTime{2013, 1, 1, 0, 0, 0}));
  EXPECT_EQ(parse_rtc_time("2099-12-31 23:59:59"), (RtcTime{2099, 12, 31, 23, 59, 59}));
  EXPECT_EQ(parse_rtc_time("2024-02-29 08:05:09"), (RtcTime{2024, 2, 29, 8, 5, 9}));
  EXPECT_EQ(format_rtc_time({2024, 2, 29, 8, 5, 9}), "2024-02-29 08:05:09");
  struct Case {
    std::string_view text, reason;
  };
  // The layout is checked before the ranges, so single digits, a T between date and time or a
  // trailing space all get the "expected" message. Day 0 is reported with the length of the month,
  // as a day too high is.
  const Case cases[] = {
      {"2013-02-29 00:00:00", "February 2013 has 28 days"},
      {"2024-02-30 00:00:00", "February 2024 has 29 days"},
      {"2013-04-31 00:00:00", "April 2013 has 30 days"},
      {"2013-01-00 00:00:00", "has 31 days"},
      {"1999-12-31 23:59:59", "year 1999 is not 2000 to 2099"},
      {"2100-01-01 00:00:00", "year 2100"},
      {"2013-13-01 00:00:00", "month 13 is not 1 to 12"},
      {"2013-00-01 00:00:00", "month 0"},
      {"2013-01-01 24:00:00", "hour 24 is not 0 to 23"},
      {"2013-01-01 23:60:00", "minute 60"},
      {"2013-01-01 23:59:60", "second 60"},
      {"2013-1-1 0:0:0", "expected \"YYYY-MM-DD HH:MM:SS\" or \"now\""},
      {"2013-01-01T00:00:00", "expected"},
      {"2013-01-01 00:00:00 ", "expected"},
      {"", "expected"},
      {"yesterday", "expected"},
  };
  for (const auto& c : cases) {
    try {
      parse_rtc_time(c.text);
      ADD_FAILURE() << '"' << c.text << "\" accepted";
    } catch (const InputError& e) {
      const std::string what = e.what();
      // The message must quote the rejected text as well as give the reason, so that a user can
      // see which input was meant.
      EXPECT_NE(what.find("\"" + std::string(c.text) + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  const RtcTime now = parse_rtc_time("now");
  EXPECT_NO_THROW(rtc_check_time(now));
  // Only the year is compared, because the two readings of the host clock are taken at different
  // moments.
  EXPECT_EQ(now.year, rtc_host_now().year);
}

}  // namespace
}  // namespace ev40::test
