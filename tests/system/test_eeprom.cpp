// The saved date from reset, through the settings menu: the EEPROM's bytes 0-6 after a save, a
// power reset and a second run restoring it from the same file, the clock left as it is by an
// EEPROM that holds no valid date or does not answer.
#include <filesystem>

#include "system/screen_traces.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

class SavedDate : public Ev40sim {
 protected:
  void SetUp() override {
    Ev40sim::SetUp();
    file_ = std::filesystem::temp_directory_path() / ("kivo-eeprom-" + std::to_string(getpid()) + ".bin");
    std::filesystem::remove(file_);
  }
  void TearDown() override {
    std::filesystem::remove(file_);
    Ev40sim::TearDown();
  }
  std::filesystem::path file_;
};

// With the chip's 5 ms write cycle and with a slower one of 6 ms, which the driver waits out
// by polling: the record is saved the year first (0xff), then bytes 0-5, then the year.
TEST_F(SavedDate, SavedThenRestoredAfterAPowerResetAndInANewRun) {
  for (const std::string write_time : {"5ms", "6ms"}) {
    SCOPED_TRACE("write cycle " + write_time);
    std::filesystem::remove(file_);
    const SimRun saved = run_elf("eeprom_save.yaml", {"--eeprom", file_.string(), "--eeprom-write-time", write_time});
    ASSERT_TRUE(passed(saved));
    const std::string bytes = read_text(file_);
    ASSERT_EQ(bytes.size(), 512u);
    // sec, min, hour, mday, wday, mon, year: the clock a moment after it was set to 23:30:00.
    const auto sec = static_cast<unsigned char>(bytes[0]);
    EXPECT_LE(sec, 5u);
    EXPECT_EQ(bytes.substr(1, 6), std::string("\x1e\x17\x1f\x07\x0c\x63", 6));
    for (std::size_t i = 7; i < 512; ++i) ASSERT_EQ(static_cast<unsigned char>(bytes[i]), 0xffu) << "byte " << i;
    std::vector<std::string> cycles;
    for (const auto& e : saved.of_type("eeprom")) cycles.push_back(e["address"] + ":" + e["bytes"]);
    EXPECT_EQ(cycles, (std::vector<std::string>{"6:[255]", "0:[" + std::to_string(sec) + "]", "1:[30]", "2:[23]",
                                                "3:[31]", "4:[7]", "5:[12]", "6:[99]"}));
    EXPECT_EQ(lines_with(saved.console, "Fecha y hora leidas de memoria: "),
              (std::vector<std::string>{"Fecha y hora leidas de memoria: 31/12/99 23:30:" + std::to_string(sec) +
                                        "DISPLAY: primary settings menu"}));

    const SimRun restored = run_elf("eeprom_restore.yaml", {"--eeprom", file_.string()});
    ASSERT_TRUE(passed(restored));
    EXPECT_NE(restored.console.find("Fecha y hora leidas de memoria: 31/12/99 23:30:" + std::to_string(sec) +
                                    "DISPLAY: primary settings menu\n"),
              std::string::npos);
    EXPECT_EQ(read_text(file_), bytes) << "restoring wrote to the EEPROM";
  }
}

TEST_F(SavedDate, NoValidDateLeavesTheClock) {
  const SimRun r = run_elf("eeprom_invalid.yaml");
  ASSERT_TRUE(passed(r));
  EXPECT_EQ(lines_with(r.console, "Saved date not valid").size(), 3u);
}

TEST_F(SavedDate, AnEepromThatDoesNotAnswerIsReported) {
  const SimRun r = run_elf("eeprom_silent.yaml", {"--eeprom-write-time", "1s"});
  ASSERT_TRUE(passed(r));
  EXPECT_EQ(r.console.find("Fecha y hora leidas de memoria"), std::string::npos);
}

}  // namespace
}  // namespace kivo
