// Real-time clock: RTCCON, RTCALM, ALMSEC..ALMYEAR, RTCRST, BCDSEC..BCDYEAR, TICNT (0x01d70040 to
// 0x01d7008f). The BCD registers count whole seconds of virtual time from the clock's own 32.768 kHz
// crystal, carrying through minutes, hours, the day of the month (month lengths; the years 00–99 are
// 2000–2099, so every fourth year is a leap year), month and year; the weekday in BCDDATE (1–7)
// advances when the hours carry at midnight, from 7 back to 1.
//
// Details of the model:
// - Time is exact: the crystal's phase is the power-on instant, each second comes exactly one second
//   after the last (a one-second event re-armed from its own time), and every register access first
//   counts the seconds due up to the current virtual time, so a read never lags its event.
// - Writes to the BCD registers take effect only while RTCCON bit 0 is set; otherwise they are
//   dropped and logged as guest errors. Reads work either way. Writing a BCD register does not move
//   the phase: the next second still comes on the crystal's beat. RTCCON bits 3–1 (count reset,
//   counter select, clock select) are stored and read back; setting any of them is logged as not
//   modelled.
// - A counter steps from its last value (59 s, 59 min, 23 h, the month's last day, month 12, year
//   99) to its first (0, 0, 0, 1, 1, 0) with a carry, else up by one in BCD. A value written out of
//   its range or not BCD (the firmware writes 0xa0 for 100) goes to the first value, with a carry,
//   the next time that counter steps. With an out-of-range month the month has 31 days. A weekday
//   of 0 steps to 1.
// - TICNT: while bit 7 is set, the tick interrupt (INT_TICK) is requested every (n + 1) / 128 s, n
//   being bits 6–0. The 128 Hz beat is the crystal's: a write with bit 7 set loads the count, and
//   the first tick comes n + 1 beats after the write; each following one (n + 1) beats later.
//   Clearing bit 7 stops it.
// - Alarm: after each counted second, if RTCALM's global enable (bit 6) is set and at least one
//   field enable (bits 5–0: year, month, day, hour, minute, second) is, and every enabled ALM
//   register equals its BCD register, INT_RTC is requested (once, for that second). Only a counted
//   second is compared; writing the time to the alarm time does not request it.
// - RTCRST (round second reset) is stored and read back; setting its enable bit (bit 3) is logged as
//   not modelled and the seconds are not rounded.
// - CLKCON's RTC gate (with the BDMA bridge clock, bit 7) controls the register interface only: the
//   crystal keeps the clock, the tick and the alarm running with the gate off, but a register access
//   then is a guest error (a read gives 0, a write is dropped).
// - A reset (the reset button, the watchdog) keeps the time, the date, the alarm time and the
//   crystal's phase, and returns RTCCON, RTCALM, RTCRST and TICNT to 0: writes disabled, no alarm,
//   no tick. Power-on (power_on) starts the crystal afresh from a given date and time, every
//   register at its reset value (ALMDAY and ALMMON 0x01, the others 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/device.h"
#include "core/register_map.h"
#include "core/scheduler.h"
#include "soc/soc_context.h"
#include "soc/wiring.h"

namespace ev40 {

// A date and time as people write it: year 2000–2099, month 1–12, day 1–31, hour 0–23, minute and
// second 0–59.
struct RtcTime {
  int year, month, day, hour, minute, second;
  friend bool operator==(const RtcTime&, const RtcTime&) = default;
};

// The clock's start when nothing else is given: a fixed date, so that runs repeat. It is the
// clock's own origin (BCD year 00, month 01, day 01), a Saturday.
inline constexpr RtcTime kRtcDefaultStart{2000, 1, 1, 0, 0, 0};

bool rtc_leap_year(int year);
int rtc_days_in_month(int year, int month);
// Day of the week, 1 = Sunday … 7 = Saturday, as BCDDATE holds it.
int rtc_weekday(int year, int month, int day);
// Throws InputError naming the first field out of its range.
void rtc_check_time(const RtcTime& t);
// "YYYY-MM-DD HH:MM:SS", or "now" for the host's local time. Throws InputError with a message that
// quotes the text and says what is wrong with it.
RtcTime parse_rtc_time(std::string_view text);
// The host's local date and time; InputError if the year is outside 2000–2099.
RtcTime rtc_host_now();
// "YYYY-MM-DD HH:MM:SS".
std::string format_rtc_time(const RtcTime& t);

class Rtc : public RegisterDevice {
 public:
  static constexpr std::uint32_t kBase = 0x01d70000;
  static constexpr std::uint32_t kSize = 0x90;
  // 1/128 s, the tick beat.
  static constexpr Picos kBeat = kPicosPerS / 128;
  static_assert(kBeat * 128 == kPicosPerS);

  // `wires`: the RTC (alarm) and TICK lines, and the RTC gate of the register interface.
  Rtc(SocContext& ctx, const Wires& wires, const RtcTime& start = kRtcDefaultStart);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // The reset button: see above for what is kept.
  void reset() override;
  void state(StateArchive& a) override;

  // Power applied: the clock starts at `start` (checked; InputError if out of range), its weekday
  // computed from the date, and counts from the current virtual time.
  void power_on(const RtcTime& start);

  // The counters now, decoded from BCD as the firmware decodes them (year 2000 + BCDYEAR).
  RtcTime time();
  // BCDDATE now: 1 = Sunday … 7 = Saturday.
  unsigned weekday();

 private:
  void catch_up(Picos now);
  void count_second();
  void check_alarm();
  void arm_second();
  void restart_tick();
  void arm_tick();
  Scheduler::Callback on_second();
  Scheduler::Callback on_tick();
  void on_write(unsigned index, std::uint32_t old_value, std::uint32_t new_value);
  bool interface_clocked(std::uint32_t offset, bool write);

  SocContext& ctx_;
  IrqLine alarm_irq_, tick_irq_;
  ClockGate clock_;
  Picos phase_ = 0;        // a second boundary of the crystal (the power-on instant)
  Picos next_second_ = 0;  // when the counters step next
  Picos next_tick_ = kNever, tick_period_ = 0;
  EventSlot second_event_, tick_event_;
};

}  // namespace ev40
