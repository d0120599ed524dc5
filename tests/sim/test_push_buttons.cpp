#include "board/push_buttons.h"

#include <utility>

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {


// Every level change of PG6 (left) and PG7 (right), with its time.
struct PinTrace {
  bool level = true;
  std::vector<std::pair<Picos, bool>> changes;
  void record(Picos t, bool now) {
    if (now != level) changes.emplace_back(t, now);
    level = now;
  }
};

class PushButtonsTest : public SocFixture {
 protected:
  explicit PushButtonsTest(Picos bounce = 0) : buttons(ctx, ports, bounce, 0x6b69766f) {
    ports.on_change([this] {
      left.record(sched.now(), ports.level(IoPorts::kG, 6));
      right.record(sched.now(), ports.level(IoPorts::kG, 7));
    });
  }
  // Fires the queued events one time at a time; returns how many fired.
  unsigned run_queue() {
    unsigned fired = 0;
    while (sched.next_deadline() != kNever) {
      sched.advance_to(sched.next_deadline());
      fired += sched.fire_due();
    }
    return fired;
  }

  IoPorts ports{ctx, wires(chip_block("I/O ports"))};
  PushButtons buttons;
  const std::uint32_t kPcong = reg(ports, "PCONG"), kPdatg = reg(ports, "PDATG"), kExtint = reg(ports, "EXTINT"),
                      kExtintpnd = reg(ports, "EXTINTPND");
  PinTrace left, right;
};

TEST_F(PushButtonsTest, PressPullsThePinLowAndIsLogged) {
  ports.write(kPcong, 0xf000, 4);
  ports.write(kExtint, 0x22000000, 4);
  run_until(ms(10));
  buttons.set(PushButtons::kRight, true);
  EXPECT_TRUE(buttons.down(PushButtons::kRight));
  EXPECT_FALSE(buttons.down(PushButtons::kLeft));
  EXPECT_EQ(ports.read(kPdatg, 4) & 0xc0, 0x40u);
  EXPECT_EQ(ports.read(kExtintpnd, 4), 0x8u);  // falling edge on EINT7
  run_until(ms(160));
  buttons.set(PushButtons::kRight, false);
  EXPECT_EQ(ports.read(kPdatg, 4) & 0xc0, 0xc0u);
  const std::vector<std::string> expected = {
      R"({"t":10000000,"type":"input","device":"button","name":"right","down":true})",
      R"({"t":160000000,"type":"input","device":"button","name":"right","down":false})",
  };
  EXPECT_EQ(log_of("input"), expected);
  // No bounce configured: exactly one edge each way, nothing scheduled.
  EXPECT_EQ(right.changes.size(), 2u);
  EXPECT_EQ(sched.next_deadline(), kNever);
  buttons.set(PushButtons::kLeft, true);
  buttons.reapply();
  EXPECT_FALSE(ports.level(IoPorts::kG, 6));
  EXPECT_TRUE(ports.level(IoPorts::kG, 7));
}

class BouncyButtonsTest : public PushButtonsTest {
 protected:
  BouncyButtonsTest() : PushButtonsTest(ms(5)) {}
};

// Each change: the new level at once, then an even number (2..6) of toggles within the bounce
// time, ending at the new level.
TEST_F(BouncyButtonsTest, PressAndReleaseChatterThenSettle) {
  for (int round = 0; round < 8; ++round) {
    for (const bool down : {true, false}) {
      left.changes.clear();
      const Picos t0 = sched.now();
      buttons.set(PushButtons::kLeft, down);
      run_for(ms(20));
      ASSERT_FALSE(left.changes.empty());
      EXPECT_EQ(left.changes.front(), std::make_pair(t0, !down));
      const std::size_t toggles = left.changes.size() - 1;
      EXPECT_GE(toggles, 2u);
      EXPECT_LE(toggles, 6u);
      EXPECT_EQ(toggles % 2, 0u);
      EXPECT_LE(left.changes.back().first, t0 + ms(5));
      EXPECT_EQ(ports.level(IoPorts::kG, 6), !down);
    }
  }
}

TEST_F(BouncyButtonsTest, SameSeedSamePattern) {
  std::vector<Picos> first, second;
  for (auto* out : {&first, &second}) {
    PushButtons b{ctx, ports, ms(5), 1234};
    left.changes.clear();
    const Picos t0 = sched.now();
    b.set(PushButtons::kLeft, true);
    run_for(ms(10));
    b.set(PushButtons::kLeft, false);
    run_for(ms(10));
    for (const auto& [t, level] : left.changes) out->push_back(t - t0);
  }
  EXPECT_EQ(first, second);
  EXPECT_GT(first.size(), 4u);
}

TEST_F(BouncyButtonsTest, ReleaseDuringThePressChatterSupersedesIt) {
  const Picos t0 = sched.now();
  buttons.set(PushButtons::kLeft, true);
  buttons.set(PushButtons::kLeft, false);  // the press's chatter is all still to come
  left.changes.clear();
  // Only the release's own chatter follows: every queued event is one of its toggles.
  const unsigned fired = run_queue();
  EXPECT_EQ(fired, left.changes.size());
  EXPECT_GE(fired, 2u);
  EXPECT_LE(fired, 6u);
  EXPECT_LE(left.changes.back().first, t0 + ms(5));
  EXPECT_TRUE(ports.level(IoPorts::kG, 6));
  EXPECT_FALSE(buttons.down(PushButtons::kLeft));
}

// A board reset drops pending events mid-chatter; the held button must still read pressed.
TEST_F(BouncyButtonsTest, ReapplyAfterResetSettlesTheContact) {
  buttons.set(PushButtons::kLeft, true);
  run_until(sched.next_deadline());  // the first toggle: the contact is open for a moment
  ASSERT_TRUE(ports.level(IoPorts::kG, 6));
  sched.cancel_all();
  buttons.reapply();
  EXPECT_FALSE(ports.level(IoPorts::kG, 6));
  EXPECT_EQ(run_queue(), 0u);
}

}  // namespace
}  // namespace ev40::test
