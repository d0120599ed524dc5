// The keypad driver on the booted board: scan codes of the matrix, the debounced polled reads
// with their settling delays, the timed reads on timer 3, and the interrupt path (open, close).
#include <vector>

#include "target/counting_isr.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

// Both results lie above the key codes 0x0 to 0xf, so neither can be taken for a key.
constexpr std::uint32_t kFailure = 0xff, kTimeout = 0xfe, kKeyDown = 1, kKeyUp = 0;
// Bits of INTMSK; a set bit blocks its interrupt, and the keypad's gets through with both of these
// clear.
constexpr std::uint32_t kBitKeypad = 1u << 24, kBitGlobal = 1u << 26;
constexpr std::uint32_t kKeypadSlot = 0x0c7fff80;

class Keypad : public BoardBooted {
 protected:
  void key(unsigned k, bool down) { board().keypad().press(k, down); }
  // Presses key k `after` from now, for `hold`.
  void press_later(unsigned k, Picos after, Picos hold) {
    // Both delays count from this call, and the events fire as the simulated time runs on.
    // Schedule the press before the driver call that is to see it.
    board().sched().schedule_in(after, [this, k](Picos) { key(k, true); });
    board().sched().schedule_in(after + hold, [this, k](Picos) { key(k, false); });
  }
};

TEST_F(Keypad, ScanGivesTheSmallestCodeHeld) {
  const struct {
    std::vector<unsigned> held;
    std::uint32_t code;
  } cases[] = {
      {{}, kFailure}, {{0x2, 0x9}, 0x2}, {{0xd, 0xe}, 0xd}, {{0xf, 0x0}, 0x0}, {{0x7, 0x8, 0xb}, 0x7},
  };
  for (const auto& c : cases) {
    for (unsigned k : c.held) key(k, true);
    EXPECT_EQ(t.call("keypad_scan"), c.code) << c.held.size() << " keys";
    for (unsigned k : c.held) key(k, false);
  }
  for (unsigned k = 0; k < 16; ++k) {
    key(k, true);
    EXPECT_EQ(t.call("keypad_scan"), k);
    // Runs one past the last key: 16 is no key and must read as up whichever key is held.
    for (unsigned other = 0; other < 17; ++other)
      EXPECT_EQ(t.call("keypad_status", {other}), other == k ? kKeyDown : kKeyUp) << k << " held, " << other;
    key(k, false);
  }
  EXPECT_EQ(t.call("keypad_status", {0x10}), kKeyUp);
}

// keypad_getchar returns the code scanned 30 ms after the press, 100 ms after the release, once
// per press however long the key is held.
TEST_F(Keypad, PolledReadReturnsOnceAfterTheRelease) {
  const struct {
    const char* what;
    std::vector<unsigned> keys;
    Picos hold;
    std::uint32_t code;
  } cases[] = {
      {"a press", {0x5}, 150_ms, 0x5},
      {"shorter than 30 ms", {0x5}, 20_ms, kFailure},
      {"held for seconds", {0xe}, 3_s, 0xe},
      {"two keys held", {0x9, 0x2}, 200_ms, 0x2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must use the same 10 ms as press_later below, since the expected return time is worked out
    // from it.
    const Picos press = board().now() + 10_ms;
    for (unsigned k : c.keys) press_later(k, 10_ms, c.hold);
    EXPECT_EQ(t.call("keypad_getchar", {}, 5_s), c.code);
    // The release is seen once the 30 ms after the press are over.
    const Picos released = press + std::max(c.hold, Picos{30_ms});
    // For the 20 ms hold the larger value is 30 ms, so the failure is due 130 ms after the press.
    EXPECT_NEAR(static_cast<double>(board().now() - released), static_cast<double>(100_ms),
                static_cast<double>(1_ms)) << "after the release";
  }
  // No key is scheduled here, so nothing ends the wait and the call overruns its 1 s limit.
  EXPECT_THROW(t.call("keypad_getchar", {}, 1_s), std::runtime_error) << "returned without a press";
}

TEST_F(Keypad, TimedReadMeasuresTheHold) {
  press_later(0x3, 10_ms, 480_ms);
  // The 10 ms before the press and the settling after the release must not count towards the 480
  // ms.
  EXPECT_EQ(t.call("keypad_getchartime", {kScratch}, 2_s), 0x3u);
  EXPECT_NEAR(static_cast<double>(t.read(kScratch, 2)), 480.0, 1.0);
}

TEST_F(Keypad, ReadWithATimeOut) {
  // A tick is 100 us and the count is kept in 16 bits: 7000 ms is 70000 ticks, and 70000 - 65536 =
  // 4464, or 446.4 ms. The key in time goes up at 200 ms and returns 100 ms later, at 300 ms.
  const struct {
    const char* what;
    std::uint32_t ms;
    Picos press, hold;  // press 0: none
    std::uint32_t code;
    Picos returns;
  } cases[] = {
      {"no key", 1000, 0, 0, kTimeout, 1000_ms},
      {"7000 ms is 4464 ticks", 7000, 0, 0, kTimeout, 446400_us},
      {"a key in time", 1000, 100_ms, 100_ms, 0xa, 300_ms},
      {"still held at the end", 1000, 100_ms, 2_s, kTimeout, 1000_ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Picos start = board().now();
    if (c.press) press_later(0xa, c.press, c.hold);
    EXPECT_EQ(t.call("keypad_timeout_getchar", {c.ms}, 10_s), c.code);
    EXPECT_NEAR(static_cast<double>(board().now() - start), static_cast<double>(c.returns), static_cast<double>(2_ms));
    // Lets a release still scheduled take place: in the last case the key goes up 2100 ms after
    // the start, 1100 ms after the time-out.
    t.run_for(2_s);
  }
}

class KeypadInterrupt : public Keypad {
 protected:
  void SetUp() override {
    Keypad::SetUp();
    // The member isr is constructed before SetUp runs, so placing it on the board waits for the
    // base set-up.
    isr.place();
  }
  CountingIsr isr{t, kBitKeypad};
};

TEST_F(KeypadInterrupt, OpenDropsAPressMadeWhileClosed) {
  key(0x4, true);  // the falling edge of the any-key line latches the request, masked
  t.run_for(50_ms);
  key(0x4, false);
  t.run_for(150_ms);
  // Opening has to discard the latched request before it unmasks the interrupt, or the handler
  // would run at once for the old press.
  t.call("keypad_open", {isr.address()});
  EXPECT_EQ(t.read(kKeypadSlot, 4), isr.address());
  EXPECT_EQ(t.read(reg("INTMSK"), 4) & (kBitKeypad | kBitGlobal), 0u);
  t.run_for(100_ms);
  EXPECT_EQ(isr.calls(), 0u) << "the earlier press reached the handler";
  key(0x4, true);
  t.run_for(50_ms);
  key(0x4, false);
  t.run_for(150_ms);
  // One call for press and release together: the release raises no second one.
  EXPECT_EQ(isr.calls(), 1u);
}

TEST_F(KeypadInterrupt, CloseRestoresTheDefaultHandlerOnly) {
  const std::uint32_t msk = t.read(reg("INTMSK"), 4);
  // 34 words from 0x0c7fff00; the keypad's slot, at offset 0x80, is word 32, so the comparison
  // below covers it and its neighbours.
  const auto slots = t.read_bytes(0x0c7fff00, 34 * 4);
  t.call("keypad_open", {isr.address()});
  t.call("keypad_close");
  EXPECT_EQ(t.read(kKeypadSlot, 4), t.address_of("isr_KEYPAD_dummy"));
  EXPECT_EQ(t.read(reg("INTMSK"), 4), msk) << "masks left otherwise than before the open";
  EXPECT_EQ(t.read_bytes(0x0c7fff00, 34 * 4), slots) << "other slots changed";
  key(0x1, true);
  t.run_for(100_ms);
  EXPECT_EQ(isr.calls(), 0u);
}

}  // namespace
}  // namespace kivo
