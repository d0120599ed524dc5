// The date and time entry typed on the keypad from reset: the date reaching the clock and its
// report, and one console line per attempt and per accepted field, rejected attempts included.
#include "system/screen_traces.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

class DateEntry : public Ev40sim {
 protected:
  // "A<n>" for each "Asking for field_no = n", "=<n>" for each "Assigned value for field_no = n".
  static std::string attempts(const std::string& console) {
    std::string out;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Asking for field_no = ")) out += " A" + line.substr(22);
      if (line.starts_with("Assigned value for field_no = ")) out += " =" + line.substr(30);
    }
    return out;
  }
};

TEST_F(DateEntry, TypedDateReachesTheClock) {
  const SimRun r = run_elf("date_entry.yaml");
  ASSERT_TRUE(passed(r));
  EXPECT_EQ(attempts(r.console), " A0 =0 A1 =1 A2 =2 A3 =3 A4 =4 A5 =5 A6 =6");
  EXPECT_EQ(lines_with(r.console, "DISPLAY: time & date settings menu").size(), 1u);
}

TEST_F(DateEntry, RejectedAttemptsAreAskedAgain) {
  const SimRun r = run_elf("date_entry_rejects.yaml");
  ASSERT_TRUE(passed(r));
  // Year once; month 1+E, 13, 00, then 02; weekday 9, 0, 8, then 7; day 32, 00, then 29;
  // hour 24 then 12; minute 60 then 30; second F then 00.
  EXPECT_EQ(attempts(r.console),
            " A0 =0 A1 A1 A1 A1 =1 A2 A2 A2 A2 =2 A3 A3 A3 =3 A4 A4 =4 A5 A5 =5 A6 A6 =6");
}

}  // namespace
}  // namespace kivo
