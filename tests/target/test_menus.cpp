// The menu helpers, the date checks and the ride screen's key state on the loaded image: the
// menu line heights, the weekday names, which dates the entry and the restore accept, and the
// key the ride screen starts from.
#include <array>
#include <string>

#include "target/screen.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

class MenuHelpers : public ImageLoaded {};

TEST_F(MenuHelpers, MenuLinesAre15PixelsApartFrom65) {
  const std::pair<std::uint32_t, std::uint32_t> heights[] = {{0, 65}, {1, 80}, {2, 95}, {5, 140}, {255, 3890}};
  for (const auto& [idx, y] : heights) EXPECT_EQ(t.call("get_menu_item_height", {idx}), y) << "line " << idx;
}

TEST_F(MenuHelpers, WeekdayNamesWithoutTerminator) {
  const char* names[] = {"ERR", "sun", "mon", "tue", "wed", "thr", "fri", "sat", "ERR", "ERR"};
  for (std::uint32_t wday = 0; wday < 10; ++wday) {
    const std::uint32_t buffer = kScratch;
    t.write(buffer, 0x2a2a2a2a, 4);
    t.call("wday_to_string", {wday == 9 ? 255u : wday, buffer});
    const auto bytes = t.read_bytes(buffer, 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), names[wday]) << "wday " << wday;
    EXPECT_EQ(bytes[3], '*') << "a terminator was written";
  }
}

class DateChecks : public ImageLoaded {
 protected:
  // correct_date_time on the record {sec, min, hour, mday, wday, mon, year}.
  bool accepted(const std::array<std::uint8_t, 7>& record) {
    t.machine().write_memory(kScratch, record.data(), record.size());
    return t.call("correct_date_time", {kScratch}) != 0;
  }
};

TEST_F(DateChecks, EveryFieldWithinTheEntrysRanges) {
  EXPECT_TRUE(accepted({0, 0, 0, 1, 3, 1, 13}));
  EXPECT_TRUE(accepted({59, 59, 23, 31, 7, 12, 99}));
  EXPECT_TRUE(accepted({0, 0, 0, 31, 1, 2, 0})) << "fields are checked alone";
  EXPECT_FALSE(accepted({255, 255, 255, 255, 255, 255, 255})) << "a new EEPROM";
  EXPECT_FALSE(accepted({0, 0, 0, 0, 0, 0, 0})) << "a cleared EEPROM";
  // One field out of range, the others fine.
  const std::array<std::uint8_t, 7> good = {30, 20, 10, 15, 4, 6, 20};
  const std::array<std::pair<int, std::uint8_t>, 10> bad = {{
      {0, 60}, {1, 60}, {2, 24}, {3, 0}, {3, 32}, {4, 0}, {4, 8}, {5, 0}, {5, 13}, {6, 100},
  }};
  for (const auto& [field, value] : bad) {
    auto record = good;
    record[static_cast<std::size_t>(field)] = value;
    EXPECT_FALSE(accepted(record)) << "field " << field << " = " << int(value);
  }
}

class RideScreenKey : public ImageLoaded {};

// Held in the image's initialised data: no E or F that was never pressed acts at the first entry.
TEST_F(RideScreenKey, StartsAsNoKey) { EXPECT_EQ(t.read(symbol_address(t, "KEYPAD_KEY"), 1), 0xffu); }

}  // namespace
}  // namespace kivo
