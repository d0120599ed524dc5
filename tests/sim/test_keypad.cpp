#include "board/keypad.h"

#include <initializer_list>

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

// The offsets the firmware reads, scan line 0 to 3: by its scan, and by its status query.
constexpr std::uint32_t kScanOffsets[4] = {0x1c, 0x1a, 0x16, 0x0e};
constexpr std::uint32_t kStatusOffsets[4] = {0xfd, 0xfb, 0xf7, 0xef};

class KeypadTest : public SocFixture {
 protected:
  explicit KeypadTest(Picos bounce = 0) : keypad(ctx, ports, bounce, 0x6b657973) {}

  // What keypad_init does to the ports: PB8 nGCS3, PG1 EINT1 with its pull-up, falling edge.
  void init_as_firmware() {
    ports.write(kPconb, ports.read(kPconb, 4) | 0x100, 4);
    ports.write(kPcong, ports.read(kPcong, 4) | 0xc, 4);
    ports.write(kPupg, ports.read(kPupg, 4) & ~0x2U, 4);
    ports.write(kExtint, (ports.read(kExtint, 4) & ~0xf0U) | 0x20, 4);
  }
  // The firmware's scan: lines 0 to 3, and in a line data bit 3 first.
  unsigned scan() {
    for (unsigned line = 0; line < 4; ++line) {
      const std::uint32_t bits = keypad.read(kScanOffsets[line], 1) & 0xf;
      for (int bit = 3; bit >= 0; --bit)
        if (!((bits >> bit) & 1U)) return line * 4 + (3 - static_cast<unsigned>(bit));
    }
    return 0xff;
  }
  bool any_key_line() { return (ports.read(kPdatg, 4) >> 1) & 1U; }
  void hold(std::initializer_list<unsigned> keys) {
    for (const unsigned k : keys) keypad.press(k, true);
  }

  IoPorts ports{ctx, wires(chip_block("I/O ports"))};
  Keypad keypad;
  const std::uint32_t kPconb = reg(ports, "PCONB"), kPcong = reg(ports, "PCONG"), kPdatg = reg(ports, "PDATG"),
                      kPupg = reg(ports, "PUPG"), kExtint = reg(ports, "EXTINT");
};

TEST_F(KeypadTest, EachKeyAnswersOnItsScanLineAndDataBit) {
  init_as_firmware();
  for (unsigned key = 0; key < Keypad::kKeys; ++key) {
    SCOPED_TRACE("key " + std::string(Keypad::key_name(key)));
    keypad.press(key, true);
    for (unsigned line = 0; line < 4; ++line) {
      const std::uint32_t expected = line == key / 4 ? 0xffU & ~(1U << (3 - key % 4)) : 0xffU;
      EXPECT_EQ(keypad.read(kScanOffsets[line], 1), expected) << "line " << line;
      EXPECT_EQ(keypad.read(kStatusOffsets[line], 1), expected) << "line " << line;
    }
    EXPECT_EQ(scan(), key);
    EXPECT_FALSE(any_key_line());
    keypad.press(key, false);
    EXPECT_EQ(scan(), 0xffu);
    EXPECT_TRUE(any_key_line());
  }
  const auto inputs = log_of("input");
  ASSERT_EQ(inputs.size(), 32u);
  EXPECT_EQ(inputs[28], R"({"t":0,"type":"input","device":"key","name":"E","down":true})");
}

TEST_F(KeypadTest, WithSeveralKeysHeldTheSmallestCodeWins) {
  struct Case {
    std::initializer_list<unsigned> keys;
    unsigned code;
  };
  const Case cases[] = {
      {{0x2, 0x9}, 0x2}, {{0xd, 0xe}, 0xd}, {{0xf, 0x0}, 0x0}, {{0x7, 0x4}, 0x4}, {{0xc, 0xb, 0x6}, 0x6},
  };
  for (const auto& c : cases) {
    hold(c.keys);
    EXPECT_EQ(scan(), c.code);
    for (const unsigned k : c.keys) keypad.press(k, false);
  }
}

// Only address bits 1-4 select lines; several low lines read as the AND of their keys.
TEST_F(KeypadTest, OffsetsAndSizes) {
  hold({0x1, 0x6, 0xf});  // line 0 bit 2, line 1 bit 1, line 3 bit 0
  struct Case {
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
  };
  const Case cases[] = {
      {0x1e, 1, 0xff},              // no line driven
      {0x1d, 1, 0xfb},              // bit 0 ignored: line 0
      {0xffc, 1, 0xfb},             // bits 5 and up ignored: line 0
      {0x18, 1, 0xf9},              // lines 0 and 1 together
      {0x00, 1, 0xf8},              // every line
      {0x1a, 2, 0xfdfd},            // two bytes, both on line 1 (0x1a, 0x1b)
      {0x1c, 4, 0xfffffbfb},        // 0x1c, 0x1d on line 0; 0x1e, 0x1f on none
  };
  for (const auto& c : cases)
    EXPECT_EQ(keypad.read(c.offset, c.size), c.value) << std::hex << "offset 0x" << c.offset;
  EXPECT_TRUE(log_of("guest-error").empty());
  keypad.write(0x1c, 0, 1);
  ASSERT_EQ(log_of("guest-error").size(), 1u);
  EXPECT_NE(log_of("guest-error")[0].find("read-only"), std::string::npos);
  EXPECT_EQ(keypad.read(0x1c, 1), 0xfbu);
}

TEST_F(KeypadTest, PressRequestsEint1OnTheFallingEdgeOnly) {
  init_as_firmware();
  EXPECT_TRUE(any_key_line());
  EXPECT_FALSE(pending(InterruptController::kEint1));
  keypad.press(0x5, true);
  EXPECT_TRUE(pending(InterruptController::kEint1));
  acknowledge(InterruptController::kEint1);
  keypad.press(0x9, true);  // the line is already low: no new edge
  keypad.press(0x5, false);
  EXPECT_FALSE(pending(InterruptController::kEint1));
  EXPECT_FALSE(any_key_line());
  keypad.press(0x9, false);
  EXPECT_TRUE(any_key_line());
  EXPECT_FALSE(pending(InterruptController::kEint1));
  keypad.press(0xe, true);
  EXPECT_TRUE(pending(InterruptController::kEint1));
}

TEST_F(KeypadTest, WithoutEint1SelectedThePressIsOnlyALevel) {
  keypad.press(0x3, true);  // PCONG at reset: PG1 an input
  EXPECT_FALSE(any_key_line());
  EXPECT_FALSE(pending(InterruptController::kEint1));
}

TEST_F(KeypadTest, WhilePb8IsAnOutputReadsFloatHigh) {
  init_as_firmware();
  keypad.press(0x2, true);
  ports.write(kPconb, ports.read(kPconb, 4) & ~0x100U, 4);
  EXPECT_EQ(keypad.read(0x1c, 1), 0xffu);
  EXPECT_EQ(keypad.read(0x1c, 4), 0xffffffffu);
  EXPECT_EQ(log_of("guest-error").size(), 2u);
  EXPECT_FALSE(any_key_line()) << "the any-key line does not need the chip select";
  ports.write(kPconb, ports.read(kPconb, 4) | 0x100, 4);
  EXPECT_EQ(scan(), 0x2u);
}

// What a poll of the keypad would read, offered to idle skipping: the same as a read while the
// chip select is set up, nothing while each read is a guest error.
TEST_F(KeypadTest, StableReadIsTheReadWithoutItsSideEffects) {
  init_as_firmware();
  keypad.press(0x6, true);
  for (const std::uint32_t offset : {0x1cU, 0x1aU, 0xfbU})
    EXPECT_EQ(keypad.stable_read(offset, 1), keypad.read(offset, 1)) << offset;
  EXPECT_EQ(keypad.stable_read(0x1a, 1), 0xfdu);
  ports.write(kPconb, ports.read(kPconb, 4) & ~0x100U, 4);
  const std::size_t errors = log_of("guest-error").size();
  EXPECT_FALSE(keypad.stable_read(0x1a, 1));
  EXPECT_EQ(log_of("guest-error").size(), errors);
}

TEST(KeypadNames, EitherCaseSingleCharacter) {
  struct Case {
    std::string_view name;
    std::optional<unsigned> key;
  };
  const Case cases[] = {{"0", 0}, {"9", 9}, {"A", 10}, {"a", 10}, {"F", 15}, {"f", 15},
                        {"G", std::nullopt}, {"10", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(Keypad::key_of(c.name), c.key) << '"' << c.name << '"';
  for (unsigned k = 0; k < Keypad::kKeys; ++k) EXPECT_EQ(Keypad::key_of(Keypad::key_name(k)), k);
}

class BouncyKeypadTest : public KeypadTest {
 protected:
  BouncyKeypadTest() : KeypadTest(ms(5)) {}
  // Fires the queued events one time at a time, calling `sample` after each.
  template <typename F>
  void run_queue(F sample) {
    while (sched.next_deadline() != kNever) {
      sched.advance_to(sched.next_deadline());
      sched.fire_due();
      sample();
    }
  }
};

// The contact chatters on the any-key line and on its data bit together, then settles.
TEST_F(BouncyKeypadTest, ChatterOnTheLineAndTheDataBit) {
  init_as_firmware();
  for (const bool down : {true, false, true, false}) {
    const Picos t0 = sched.now();
    keypad.press(0xa, down);
    std::vector<bool> line{any_key_line()};
    run_queue([&] {
      const bool bit_up = (keypad.read(kScanOffsets[2], 1) >> 1) & 1U;  // key A: line 2, bit 1
      EXPECT_EQ(bit_up, any_key_line()) << "data bit and line from the same contact";
      if (any_key_line() != line.back()) line.push_back(any_key_line());
    });
    EXPECT_EQ(line.front(), !down);
    const std::size_t toggles = line.size() - 1;
    EXPECT_GE(toggles, 2u);
    EXPECT_LE(toggles, 6u);
    EXPECT_EQ(toggles % 2, 0u);
    EXPECT_LE(sched.now(), t0 + ms(5));
    EXPECT_EQ(any_key_line(), !down);
    run_for(ms(10));
  }
}

// A second key's chatter shows on its data bit although the line stays low for the first key.
TEST_F(BouncyKeypadTest, ChatterOfASecondKeyShowsOnItsDataBit) {
  init_as_firmware();
  keypad.press(0x0, true);
  run_for(ms(10));
  acknowledge(InterruptController::kEint1);
  keypad.press(0xf, true);  // line 3, bit 0
  unsigned bit_changes = 0;
  bool last = false;  // held
  run_queue([&] {
    const bool up = keypad.read(kScanOffsets[3], 1) & 1U;
    bit_changes += up != last;
    last = up;
    EXPECT_FALSE(any_key_line());
  });
  EXPECT_GE(bit_changes, 2u);
  EXPECT_FALSE(last);
  EXPECT_FALSE(pending(InterruptController::kEint1));
}

TEST_F(BouncyKeypadTest, ResetKeepsTheHeldKeySettled) {
  init_as_firmware();
  keypad.press(0x7, true);
  run_until(sched.next_deadline());  // the first toggle: the contact is open for a moment
  ASSERT_TRUE(any_key_line());
  sched.cancel_all();
  ports.reset();
  keypad.reset();
  init_as_firmware();
  EXPECT_FALSE(any_key_line());
  EXPECT_EQ(scan(), 0x7u);
  EXPECT_TRUE(keypad.down(0x7));
  EXPECT_EQ(sched.next_deadline(), kNever);
  keypad.press(0x7, false);
  EXPECT_TRUE(any_key_line());
}

}  // namespace
}  // namespace ev40::test
