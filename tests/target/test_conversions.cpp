// The unit conversions and the speed history, called on the loaded image: the records come back
// in r0 (up to 4 bytes) or through the hidden result pointer (the 6-byte time record).
#include <vector>

#include "target/target_fixture.h"

namespace kivo {
namespace {

class Conversions : public ImageLoaded {
 protected:
  // The uint16 fields of the record `function` returns for `args`.
  std::vector<std::uint32_t> fields(const char* function, std::initializer_list<std::uint32_t> args,
                                    std::size_t count) {
    std::vector<std::uint32_t> out;
    if (count * 2 > 4) {
      const auto bytes = t.call_record(function, count * 2, args);
      for (std::size_t i = 0; i < count; ++i) out.push_back(bytes[2 * i] | bytes[2 * i + 1] << 8);
    } else {
      const std::uint32_t r0 = t.call(function, args);
      for (std::size_t i = 0; i < count; ++i) out.push_back((r0 >> (16 * i)) & 0xffff);
    }
    return out;
  }
};

TEST_F(Conversions, EdgeCases) {
  const struct {
    const char* function;
    std::initializer_list<std::uint32_t> args;
    std::vector<std::uint32_t> record;
  } cases[] = {
      // {kilometers, meters}
      {"get_formatted_distance", {0}, {0, 0}},
      {"get_formatted_distance", {99999}, {0, 999}},
      {"get_formatted_distance", {100000}, {1, 0}},
      {"get_formatted_distance", {123456789}, {1234, 567}},
      {"get_formatted_distance", {0xffffffff}, {42949, 672}},
      // {hours, minutes, seconds}
      {"get_formatted_time", {0}, {0, 0, 0}},
      {"get_formatted_time", {9999}, {0, 0, 0}},
      {"get_formatted_time", {10000}, {0, 0, 1}},
      {"get_formatted_time", {36000000}, {1, 0, 0}},
      {"get_formatted_time", {45296789}, {1, 15, 29}},
      {"get_formatted_time", {0xffffffff}, {119, 18, 16}},
      // {km_h} and {m_s} of one revolution: perimeter in cm, lap in 100 us
      {"get_formatted_speed_kmh", {207, 7200}, {10}},
      {"get_formatted_speed_kmh", {231, 727}, {114}},
      {"get_formatted_speed_kmh", {207, 0}, {0}},
      {"get_formatted_speed_ms", {207, 7200}, {2}},
      {"get_formatted_speed_ms", {207, 0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(*c.args.begin()) + ", ...)");
    EXPECT_EQ(fields(c.function, c.args, c.record.size()), c.record);
  }
}

class SpeedHistory : public ImageLoaded {
 protected:
  std::vector<std::uint8_t> history() { return t.read_bytes(t.address_of("last_speeds"), 30); }
};

TEST_F(SpeedHistory, InitialisedToOnesAndShiftedByEachPush) {
  const std::uint32_t h = t.address_of("last_speeds");
  t.call("initialize_speed_bars", {h});
  EXPECT_EQ(history(), std::vector<std::uint8_t>(30, 1));

  t.call("push_back", {h, 25});
  std::vector<std::uint8_t> expected(29, 1);
  expected.push_back(25);
  EXPECT_EQ(history(), expected);

  // 30 more pushes shift out every earlier entry, oldest first.
  expected.clear();
  for (std::uint32_t i = 0; i < 30; ++i) {
    t.call("push_back", {h, 100 + i});
    expected.push_back(static_cast<std::uint8_t>(100 + i));
  }
  EXPECT_EQ(history(), expected);
}

}  // namespace
}  // namespace kivo
