/*
 * Keeps a calendar clock in BCD registers and counts it lazily: next_second_ holds the time of the
 * next step, and catch_up counts the seconds that have come due. Register accesses and the
 * one-second event both go through catch_up and then arm_second, so whichever comes first does the
 * counting and the other finds nothing left. Each counted second ends in the alarm check. The
 * periodic tick runs on its own event but takes its beats from the same phase_. The free functions
 * check, parse and format the start time that power_on loads.
 */
#include "soc/rtc.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/errors.h"

namespace ev40 {

namespace {

// The time and alarm registers hold one BCD value each.
constexpr RegisterSpec kRegs[] = {
    reg("RTCCON", 0x40, 0x00, {{"RTCEN", 0}, {"CLKSEL", 1}, {"CNTSEL", 2}, {"CLKRST", 3}}),
    reg("RTCALM", 0x50, 0x00, {{"ENABLES", 0, 6}, {"ALMEN", 6}}),
    reg("ALMSEC", 0x54, 0x00, {{"SEC", 0, 7}}),
    reg("ALMMIN", 0x58, 0x00, {{"MIN", 0, 7}}),
    reg("ALMHOUR", 0x5c, 0x00, {{"HOUR", 0, 6}}),
    reg("ALMDAY", 0x60, 0x01, {{"DAY", 0, 6}}),
    reg("ALMMON", 0x64, 0x01, {{"MON", 0, 5}}),
    reg("ALMYEAR", 0x68, 0x00, {{"YEAR", 0, 8}}),
    reg("RTCRST", 0x6c, 0x00, {{"SECCR", 0, 3}, {"SRSTEN", 3}}),
    reg("BCDSEC", 0x70, 0x00, {{"SEC", 0, 7}}),
    reg("BCDMIN", 0x74, 0x00, {{"MIN", 0, 7}}),
    reg("BCDHOUR", 0x78, 0x00, {{"HOUR", 0, 6}}),
    reg("BCDDAY", 0x7c, 0x01, {{"DAY", 0, 6}}),
    reg("BCDDATE", 0x80, 0x01, {{"WEEKDAY", 0, 3}}),
    reg("BCDMON", 0x84, 0x01, {{"MON", 0, 5}}),
    reg("BCDYEAR", 0x88, 0x00, {{"YEAR", 0, 8}}),
    reg("TICNT", 0x8c, 0x00, {{"COUNT", 0, 7}, {"ENABLE", 7}}),
};
constexpr unsigned kRtccon = index_of(kRegs, "RTCCON"), kRtcalm = index_of(kRegs, "RTCALM"),
                   kAlmsec = index_of(kRegs, "ALMSEC"), kAlmmin = index_of(kRegs, "ALMMIN"),
                   kAlmhour = index_of(kRegs, "ALMHOUR"), kAlmday = index_of(kRegs, "ALMDAY"),
                   kAlmmon = index_of(kRegs, "ALMMON"), kAlmyear = index_of(kRegs, "ALMYEAR"),
                   kRtcrst = index_of(kRegs, "RTCRST"), kBcdsec = index_of(kRegs, "BCDSEC"),
                   kBcdmin = index_of(kRegs, "BCDMIN"), kBcdhour = index_of(kRegs, "BCDHOUR"),
                   kBcdday = index_of(kRegs, "BCDDAY"), kBcddate = index_of(kRegs, "BCDDATE"),
                   kBcdmon = index_of(kRegs, "BCDMON"), kBcdyear = index_of(kRegs, "BCDYEAR"),
                   kTicnt = index_of(kRegs, "TICNT");
// The time registers follow each other in the table.
static_assert(kBcdyear - kBcdsec == 6);

constexpr Field kRtcen = field(kRegs, "RTCCON", "RTCEN");
constexpr std::uint32_t kRtcconUnmodelled = field(kRegs, "RTCCON", "CLKSEL").mask() |
                                            field(kRegs, "RTCCON", "CNTSEL").mask() |
                                            field(kRegs, "RTCCON", "CLKRST").mask();
constexpr Field kAlmen = field(kRegs, "RTCALM", "ALMEN"), kAlmFields = field(kRegs, "RTCALM", "ENABLES");
constexpr Field kSrsten = field(kRegs, "RTCRST", "SRSTEN");
constexpr Field kTickEnable = field(kRegs, "TICNT", "ENABLE"), kTickCount = field(kRegs, "TICNT", "COUNT");

// The range takes in the weekday register BCDDATE, so the write enable guards it as well.
bool is_time_register(unsigned index) { return index >= kBcdsec && index <= kBcdyear; }

// Holds for 0 to 99, which fit two digits: 59 gives 5 * 16 + 9 = 0x59.
constexpr std::uint32_t to_bcd(int v) { return static_cast<std::uint32_t>((v / 10) * 16 + v % 10); }
constexpr int from_bcd(std::uint32_t b) { return static_cast<int>((b >> 4) * 10 + (b & 0xf)); }
constexpr bool is_bcd(std::uint32_t b) { return (b & 0xf) <= 9 && ((b >> 4) & 0xf) <= 9; }
static_assert(to_bcd(59) == 0x59 && from_bcd(0x99) == 99 && from_bcd(0xa0) == 100 && !is_bcd(0xa0));

// One step of a BCD counter: from its last value, or from one out of range or not BCD, to `first`
// with a carry; else up by one in BCD.
bool step_bcd(std::uint32_t& v, std::uint32_t first, std::uint32_t last) {
  // A value at or past `last`, or with a digit above 9, wraps and carries, so a bad value written
  // by the guest lasts only until this counter's next step.
  if (v >= last || !is_bcd(v)) {
    v = first;
    return true;
  }
  // A low digit of 9 clears and adds one to the high digit: 0x09 becomes 0x10, where plain
  // addition would give 0x0a.
  v = (v & 0xf) == 9 ? (v & 0xf0) + 0x10 : v + 1;
  return false;
}

// The ALM register and the BCD register of each RTCALM field enable, bit 0 (seconds) upwards.
constexpr std::array<std::pair<unsigned, unsigned>, 6> kAlarmFields = {{
    {kAlmsec, kBcdsec}, {kAlmmin, kBcdmin}, {kAlmhour, kBcdhour},
    {kAlmday, kBcdday}, {kAlmmon, kBcdmon}, {kAlmyear, kBcdyear},
}};

constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
    "December",
};

[[noreturn]] void bad_time(std::string_view text, const std::string& why) {
  throw InputError("invalid clock start \"" + std::string(text) + "\": " + why);
}

// Returns an empty string for a valid time, else the reason for the first bad field. The month is
// checked before the day because it indexes kMonthNames and sets the day limit: 2001-02-29 gives
// "February 2001 has 28 days, not a day 29".
std::string range_error(const RtcTime& t) {
  auto out_of = [](const char* field, int v, int lo, int hi) {
    return std::string(field) + " " + std::to_string(v) + " is not " + std::to_string(lo) + " to " + std::to_string(hi);
  };
  if (t.year < 2000 || t.year > 2099) return out_of("year", t.year, 2000, 2099) + " (the clock keeps years 00 to 99)";
  if (t.month < 1 || t.month > 12) return out_of("month", t.month, 1, 12);
  const int days = rtc_days_in_month(t.year, t.month);
  if (t.day < 1 || t.day > days)
    return std::string(kMonthNames[t.month - 1]) + " " + std::to_string(t.year) + " has " + std::to_string(days) +
           " days, not a day " + std::to_string(t.day);
  if (t.hour < 0 || t.hour > 23) return out_of("hour", t.hour, 0, 23);
  if (t.minute < 0 || t.minute > 59) return out_of("minute", t.minute, 0, 59);
  if (t.second < 0 || t.second > 59) return out_of("second", t.second, 0, 59);
  return {};
}

}  // namespace

bool rtc_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int rtc_days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // count_second relies on this answer when the guest has left an invalid month in BCDMON.
  if (month < 1 || month > 12) return 31;
  return month == 2 && rtc_leap_year(year) ? 29 : kDays[month - 1];
}

// Zeller's congruence for the Gregorian calendar; h = 0 is Saturday.
int rtc_weekday(int year, int month, int day) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  const int k = year % 100, j = year / 100;
  // For 2000-01-01 the month is 13 and the year 1999, so k = 99 and j = 19: 1 + 36 + 99 + 24 + 4 +
  // 95 = 259, and 259 % 7 = 0, Saturday. The return line turns that into 7, and h = 1, Sunday,
  // into 1.
  const int h = (day + 13 * (month + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;
  return (h + 6) % 7 + 1;
}

void rtc_check_time(const RtcTime& t) {
  if (const std::string why = range_error(t); !why.empty())
    throw InputError("invalid clock time " + format_rtc_time(t) + ": " + why);
}

RtcTime parse_rtc_time(std::string_view text) {
  if (text == "now") return rtc_host_now();
  static constexpr std::string_view kPattern = "dddd-dd-dd dd:dd:dd";
  // The length is compared first, so the loop and the fixed offsets used by num stay inside the
  // text. After this check num sees digits only, four at most, and cannot overflow.
  bool shape = text.size() == kPattern.size();
  for (std::size_t i = 0; shape && i < text.size(); ++i)
    shape = kPattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kPattern[i];
  if (!shape) bad_time(text, "expected \"YYYY-MM-DD HH:MM:SS\" or \"now\"");
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const RtcTime t{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
  if (const std::string why = range_error(t); !why.empty()) bad_time(text, why);
  return t;
}

RtcTime rtc_host_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) throw InputError("cannot read the host's local time");
  // A leap second (tm_sec 60) is shown as 59: the clock has no place for it.
  const RtcTime t{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec};
  if (t.year < 2000 || t.year > 2099)
    throw InputError("the host's date (" + format_rtc_time(t) + ") is outside the clock's years 2000 to 2099");
  return t;
}

std::string format_rtc_time(const RtcTime& t) {
  char buf[48];
  // rtc_check_time formats times it has just found out of range, so the numbers can be wider than
  // their fields; snprintf cuts the text at the buffer's size.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

Rtc::Rtc(SocContext& ctx, const Wires& wires, const RtcTime& start)
    : RegisterDevice("RTC", kBase, kRegs, ctx.sched, ctx.log),
      ctx_(ctx),
      alarm_irq_(wires.lines[0]),
      tick_irq_(wires.lines[1]),
      clock_(wires.clock) {
  regs_.on_write([this](unsigned index, std::uint32_t o, std::uint32_t n) { on_write(index, o, n); });
  power_on(start);
}

void Rtc::power_on(const RtcTime& start) {
  // Checked before anything changes, so a bad start time throws with the registers and events as
  // they were.
  rtc_check_time(start);
  second_event_.disarm(ctx_.sched);
  tick_event_.disarm(ctx_.sched);
  regs_.reset();
  regs_.set(kBcdyear, to_bcd(start.year % 100));
  regs_.set(kBcdmon, to_bcd(start.month));
  regs_.set(kBcdday, to_bcd(start.day));
  regs_.set(kBcddate, static_cast<std::uint32_t>(rtc_weekday(start.year, start.month, start.day)));
  regs_.set(kBcdhour, to_bcd(start.hour));
  regs_.set(kBcdmin, to_bcd(start.minute));
  regs_.set(kBcdsec, to_bcd(start.second));
  // Seconds and tick beats are both measured from this instant, so the first second is counted
  // exactly one second from now.
  phase_ = ctx_.sched.now();
  next_second_ = phase_ + kPicosPerS;
  next_tick_ = kNever;
  arm_second();
}

// The scheduler's events are gone after a reset (or about to be): re-arm from the kept phase.
void Rtc::reset() {
  second_event_.disarm(ctx_.sched);
  tick_event_.disarm(ctx_.sched);
  // Only the control registers are cleared; the time and alarm registers keep their values.
  for (const unsigned index : {kRtccon, kRtcalm, kRtcrst, kTicnt}) regs_.set(index, kRegs[index].reset);
  next_tick_ = kNever;
  // Runs after RTCALM is cleared, so seconds counted here cannot raise the alarm.
  catch_up(ctx_.sched.now());
  arm_second();
}

void Rtc::catch_up(Picos now) {
  // Steps from the previous deadline and not from `now`, so a late call causes no drift. With
  // next_second_ at 5 s and `now` at 7.2 s it counts the seconds 5, 6 and 7 and leaves 8 s; a
  // second due exactly at `now` is counted.
  while (next_second_ <= now) {
    next_second_ += kPicosPerS;
    count_second();
  }
}

void Rtc::count_second() {
  std::uint32_t sec = regs_.get(kBcdsec), min = regs_.get(kBcdmin), hour = regs_.get(kBcdhour);
  std::uint32_t day = regs_.get(kBcdday), mon = regs_.get(kBcdmon), year = regs_.get(kBcdyear);
  // The && chain is the carry: each counter steps only if the one before it wrapped, and the date
  // moves only when the hours wrap.
  if (step_bcd(sec, 0x00, 0x59) && step_bcd(min, 0x00, 0x59) && step_bcd(hour, 0x00, 0x23)) {
    const std::uint32_t wday = regs_.get(kBcddate);
    regs_.set(kBcddate, wday >= 7 ? 1 : wday + 1);
    // A month that is not BCD is passed as 0 and so gets 31 days. The month length is taken before
    // the month or year steps.
    const int month_days = rtc_days_in_month(2000 + from_bcd(year), is_bcd(mon) ? from_bcd(mon) : 0);
    if (step_bcd(day, 0x01, to_bcd(month_days)) && step_bcd(mon, 0x01, 0x12)) step_bcd(year, 0x00, 0x99);
  }
  regs_.set(kBcdsec, sec);
  regs_.set(kBcdmin, min);
  regs_.set(kBcdhour, hour);
  regs_.set(kBcdday, day);
  regs_.set(kBcdmon, mon);
  regs_.set(kBcdyear, year);
  // Compared only after all the counters are stored, so the alarm never sees a half-carried time.
  check_alarm();
}

void Rtc::check_alarm() {
  const std::uint32_t alm = regs_.get(kRtcalm);
  // Without the field test, the global enable alone would pulse every second, because the loop
  // below would find no mismatch.
  if (!kAlmen.get(alm) || !kAlmFields.get(alm)) return;
  for (unsigned bit = 0; bit < kAlarmFields.size(); ++bit) {
    const auto [alarm, counter] = kAlarmFields[bit];
    // With RTCALM 0x43 only seconds and minutes are compared, so ALMMIN 0x30 and ALMSEC 0x00 pulse
    // at half past every hour.
    if ((alm >> bit & 1U) && regs_.get(alarm) != regs_.get(counter)) return;
  }
  alarm_irq_.pulse();
}

void Rtc::arm_second() {
  // Follows every catch_up, since a register access may already have counted the second the event
  // was armed for.
  second_event_.arm(ctx_.sched, next_second_, on_second());
}

void Rtc::restart_tick() {
  const std::uint32_t ticnt = regs_.get(kTicnt);
  if (!kTickEnable.get(ticnt)) {
    next_tick_ = kNever;
    tick_event_.disarm(ctx_.sched);
    return;
  }
  const Picos now = ctx_.sched.now();
  const Picos n = kTickCount.get(ticnt);
  // The first beat strictly after `now`. For a write 2.5 beats after phase_ with n = 3, first_beat
  // is beat 3, the first tick falls on beat 6 and later ones every 4 beats: 10, 14. A write
  // exactly on beat 2 also starts from beat 3.
  const Picos first_beat = phase_ + ((now - phase_) / kBeat + 1) * kBeat;
  tick_period_ = (n + 1) * kBeat;
  next_tick_ = first_beat + n * kBeat;
  arm_tick();
}

void Rtc::arm_tick() {
  tick_event_.arm(ctx_.sched, next_tick_, on_tick());
}

void Rtc::on_write(unsigned index, std::uint32_t old_value, std::uint32_t new_value) {
  if (is_time_register(index) && !regs_.get(kRtcen)) {
    // The register already holds the new value when this hook runs, so a refused write is undone
    // by putting the old one back.
    regs_.set(index, old_value);
    ctx_.log.guest_error(ctx_.sched.now(), name(), kRegs[index].name, kBase + kRegs[index].offset, true,
                         "time register written while RTCCON bit 0 (write enable) is clear");
    return;
  }
  switch (index) {
    case kRtccon:
      if (new_value & kRtcconUnmodelled) regs_.unimplemented(index, "count reset, counter select and clock select");
      break;
    case kRtcrst:
      if (kSrsten.get(new_value)) regs_.unimplemented(index, "round second reset");
      break;
    case kTicnt: restart_tick(); break;
    default: break;
  }
}

// The register interface runs on the RTC's CLKCON gate and the bridge clock.
bool Rtc::interface_clocked(std::uint32_t offset, bool write) {
  if (clock_.on()) return true;
  // An offset without a register is still logged, with an empty register name.
  const auto index = regs_.find(offset);
  ctx_.log.guest_error(ctx_.sched.now(), name(), index ? kRegs[*index].name : "", kBase + offset, write,
                       "access while the RTC clock is off in CLKCON");
  return false;
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned size) {
  if (!interface_clocked(offset, false)) return 0;
  catch_up(ctx_.sched.now());
  arm_second();
  return regs_.read(offset, size);
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!interface_clocked(offset, true)) return;
  // Seconds already due must step the old values before the write lands; otherwise they would
  // advance a newly written time or be compared with a newly written alarm.
  catch_up(ctx_.sched.now());
  arm_second();
  regs_.write(offset, value, size);
}

RtcTime Rtc::time() {
  // Goes past the clock gate that read and write check, so it works with the RTC gate off.
  catch_up(ctx_.sched.now());
  arm_second();
  return RtcTime{2000 + from_bcd(regs_.get(kBcdyear)), from_bcd(regs_.get(kBcdmon)), from_bcd(regs_.get(kBcdday)),
                 from_bcd(regs_.get(kBcdhour)),        from_bcd(regs_.get(kBcdmin)), from_bcd(regs_.get(kBcdsec))};
}

unsigned Rtc::weekday() {
  catch_up(ctx_.sched.now());
  arm_second();
  return regs_.get(kBcddate);
}

Scheduler::Callback Rtc::on_second() {
  return [this](Picos) {
    // Does nothing if an access at this same instant has already counted the second.
    catch_up(ctx_.sched.now());
    arm_second();
  };
}

Scheduler::Callback Rtc::on_tick() {
  return [this](Picos when) {
    tick_irq_.pulse();
    // Measured from the event's own time `when`, which keeps the ticks on the crystal's beats.
    next_tick_ = when + tick_period_;
    arm_tick();
  };
}

void Rtc::state(StateArchive& a) {
  a.section(name());
  regs_.state(a);
  a.io(phase_);
  a.io(next_second_);
  a.io(next_tick_);
  a.io(tick_period_);
  second_event_.state(a, ctx_.sched, on_second());
  tick_event_.state(a, ctx_.sched, on_tick());
  // With a period of 0, on_tick would re-arm itself at the same instant without end, so such a
  // saved state is rejected.
  if (a.loading() && tick_event_.armed() && tick_period_ == 0) a.fail("a tick period of 0");
}

}  // namespace ev40
