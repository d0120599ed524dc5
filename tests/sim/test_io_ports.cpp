#include "soc/io_ports.h"

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

constexpr unsigned kEint4567 = InterruptController::kEint4567, kEint1 = InterruptController::kEint1;

class IoPortsTest : public SocFixture {
 protected:
  IoPortsTest() { ports.on_change([this] { ++changes; }); }
  void w(std::uint32_t off, std::uint32_t v) { ports.write(off, v, 4); }
  std::uint32_t r(std::uint32_t off) { return ports.read(off, 4); }
  void clear_requests() {
    w(kExtintpnd, 0xf);
    intc.write(0x24, 0x3ffffff, 4);
  }
  // EINTn's 3-bit trigger field.
  void trigger(unsigned n, std::uint32_t mode) { w(kExtint, (r(kExtint) & ~(0x7U << (4 * n))) | mode << (4 * n)); }

  IoPorts ports{ctx, wires(chip_block("I/O ports"))};
  const std::uint32_t kPcona = reg(ports, "PCONA"), kPdata = reg(ports, "PDATA"), kPconb = reg(ports, "PCONB"),
                      kPdatb = reg(ports, "PDATB"), kPconc = reg(ports, "PCONC"), kPdatc = reg(ports, "PDATC"),
                      kPupc = reg(ports, "PUPC"), kPcond = reg(ports, "PCOND"), kPcone = reg(ports, "PCONE"),
                      kPconf = reg(ports, "PCONF"), kPdatf = reg(ports, "PDATF"), kPcong = reg(ports, "PCONG"),
                      kPdatg = reg(ports, "PDATG"), kPupg = reg(ports, "PUPG"), kSpucr = reg(ports, "SPUCR"),
                      kExtint = reg(ports, "EXTINT"), kExtintpnd = reg(ports, "EXTINTPND");
  int changes = 0;
};

TEST_F(IoPortsTest, ResetValues) {
  struct Case {
    std::uint32_t off, value;
  };
  const Case cases[] = {{kPcona, 0x3ff}, {kPconb, 0x7ff}, {kPconc, 0xaaaaaaaa}, {kPcond, 0}, {kPcone, 0},
                        {kPconf, 0},     {kPcong, 0},     {kPupc, 0},          {kPupg, 0},  {kSpucr, 0x4},
                        {kExtint, 0},    {kExtintpnd, 0}};
  for (const auto& c : cases) EXPECT_EQ(r(c.off), c.value) << "offset " << c.off;
  // Nothing is an output, nothing driven: every pin reads high.
  EXPECT_EQ(r(kPdata), 0x3ffu);
  EXPECT_EQ(r(kPdatb), 0x7ffu);
  EXPECT_EQ(r(kPdatc), 0xffffu);
  EXPECT_EQ(r(kPdatg), 0xffu);
}

// Direction from each port's configuration layout, level from latch, board or pull-up.
TEST_F(IoPortsTest, PinDirectionAndLevel) {
  struct Case {
    IoPorts::Port port;
    unsigned pin;
    std::uint32_t pcon_off, pcon, pdat_off, pdat;
    std::optional<bool> board;
    bool output, level;
  };
  const Case cases[] = {
      {IoPorts::kA, 0, kPcona, 0x3fe, kPdata, 0x000, std::nullopt, true, false},  // 1 bit: 0 = output
      {IoPorts::kA, 0, kPcona, 0x3ff, kPdata, 0x000, false, false, false},        // function: the board
      {IoPorts::kB, 9, kPconb, 0x14f, kPdatb, 0x200, false, true, true},          // output ignores the board
      {IoPorts::kC, 5, kPconc, 0x1U << 10, kPdatc, 0, std::nullopt, true, false}, // 2 bits: 01 output
      {IoPorts::kC, 5, kPconc, 0, kPdatc, 0, false, false, false},                // input, driven low
      {IoPorts::kC, 5, kPconc, 0, kPdatc, 0, std::nullopt, false, true},          // input, undriven: high
      {IoPorts::kC, 5, kPconc, 0x3U << 10, kPdatc, 0, std::nullopt, false, true}, // function 2
      {IoPorts::kF, 4, kPconf, 0x1U << 8, kPdatf, 0, std::nullopt, true, false},  // PF4: 2 bits
      {IoPorts::kF, 6, kPconf, 0x1U << 13, kPdatf, 0x40, std::nullopt, true, true},  // PF6: 3 bits at 15:13
      {IoPorts::kF, 6, kPconf, 0x2U << 13, kPdatf, 0, false, false, false},       // PF6 function
      {IoPorts::kF, 8, kPconf, 0x1U << 19, kPdatf, 0, std::nullopt, true, false}, // PF8: 3 bits at 21:19
      {IoPorts::kG, 7, kPcong, 0x3U << 14, kPdatg, 0, false, false, false},       // EINT7 input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("port " + std::to_string(c.port) + " pin " + std::to_string(c.pin));
    ports.drive(c.port, c.pin, c.board);
    w(c.pcon_off, c.pcon);
    w(c.pdat_off, c.pdat);
    EXPECT_EQ(ports.is_output(c.port, c.pin), c.output);
    EXPECT_EQ(ports.level(c.port, c.pin), c.level);
    EXPECT_EQ((r(c.pdat_off) >> c.pin) & 1U, c.level ? 1u : 0u);
    ports.drive(c.port, c.pin, std::nullopt);
  }
}

TEST_F(IoPortsTest, DataRegistersHoldOnlyTheirPins) {
  w(kPcona, 0);
  w(kPdata, 0xffffffff);
  EXPECT_EQ(r(kPdata), 0x3ffu);
  w(kPconc, 0x55555555);
  w(kPdatc, 0xffff1234);
  EXPECT_EQ(r(kPdatc), 0x1234u);
}

TEST_F(IoPortsTest, TriggerModesOfEint6AndEint1) {
  w(kPcong, 0xf00c);  // PG1, PG6, PG7 as EINT
  struct Case {
    std::uint32_t mode;
    bool before, after, request;
  };
  const Case cases[] = {
      {0b010, true, false, true},  {0b011, true, false, true},  {0b010, false, true, false},  // falling
      {0b100, false, true, true},  {0b101, false, true, true},  {0b100, true, false, false},  // rising
      {0b110, true, false, true},  {0b111, false, true, true},  {0b110, true, true, false},   // both
      {0b000, true, false, true},  {0b000, false, true, false},                               // low level
      {0b001, false, true, true},  {0b001, true, false, false},                               // high level
  };
  for (const auto& c : cases) {
    for (const unsigned n : {1u, 6u}) {
      SCOPED_TRACE("EINT" + std::to_string(n) + " mode " + std::to_string(c.mode) + " " + std::to_string(c.before) +
                   "->" + std::to_string(c.after));
      w(kExtint, 0x22222222);  // falling everywhere while the pin is set up
      ports.drive(IoPorts::kG, n, c.before);
      trigger(n, c.mode);
      clear_requests();
      ports.drive(IoPorts::kG, n, c.after);
      // A level mode requests for as long as its level lasts: still after clearing everything.
      if (c.mode < 0b010) clear_requests();
      if (n == 1) {
        EXPECT_EQ(pending(kEint1), c.request);
      } else {
        EXPECT_EQ(pending(kEint4567), c.request);
        EXPECT_EQ(r(kExtintpnd), c.request ? 0x4u : 0u);
      }
      ports.drive(IoPorts::kG, n, std::nullopt);
    }
  }
}

TEST_F(IoPortsTest, OnlyPinsSelectedAsEintTrigger) {
  w(kExtint, 0x66666666);  // both edges everywhere
  w(kPcong, 0x0000);       // all inputs
  ports.drive(IoPorts::kG, 6, false);
  ports.drive(IoPorts::kG, 0, false);
  EXPECT_EQ(intc.pending(), 0u);
  EXPECT_EQ(r(kExtintpnd), 0u);
  // Each EINT0..3 has its own source.
  w(kPcong, 0x00ff);
  const unsigned sources[] = {InterruptController::kEint0, InterruptController::kEint1, InterruptController::kEint2,
                              InterruptController::kEint3};
  for (unsigned n = 0; n < 4; ++n) {
    clear_requests();
    ports.drive(IoPorts::kG, n, true);
    ports.drive(IoPorts::kG, n, false);
    EXPECT_EQ(intc.pending(), 1U << sources[n]) << "EINT" << n;
  }
}

// A level change made by the chip's own registers is an edge like one from the board.
TEST_F(IoPortsTest, EdgesFromConfigurationAndDataWrites) {
  w(kExtint, 0x44000000);  // rising on EINT6 and EINT7
  w(kPcong, 0x1000);       // PG6 output
  w(kPdatg, 0x00);         // driven low by its latch
  clear_requests();
  w(kPcong, 0x3000);  // EINT6: the latch lets go, the pin rises to the pull-up
  EXPECT_TRUE(pending(kEint4567));
  EXPECT_EQ(r(kExtintpnd), 0x4u);
}

TEST_F(IoPortsTest, LevelModeRequestsAgainAfterEachAcknowledge) {
  w(kPcong, 0x000c);  // EINT1
  w(kExtint, 0x00);   // low level
  ports.drive(IoPorts::kG, 1, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pending(kEint1));
    acknowledge(kEint1);
  }
  EXPECT_TRUE(pending(kEint1));
  ports.drive(IoPorts::kG, 1, true);
  acknowledge(kEint1);
  EXPECT_FALSE(pending(kEint1));
  // EINT4..7 in level mode latch EXTINTPND again as soon as it is cleared.
  w(kPcong, 0xc000);
  w(kExtint, 0x00000000);
  ports.drive(IoPorts::kG, 7, false);
  EXPECT_EQ(r(kExtintpnd), 0x8u);
  w(kExtintpnd, 0x8);
  EXPECT_EQ(r(kExtintpnd), 0x8u);
  ports.drive(IoPorts::kG, 7, std::nullopt);
  w(kExtintpnd, 0x8);
  EXPECT_EQ(r(kExtintpnd), 0u);
}

// The shared source is requested again after an acknowledge while any EXTINTPND flag is set.
TEST_F(IoPortsTest, SharedSourceStaysRequestedUntilEveryFlagIsCleared) {
  w(kPcong, 0xf000);
  w(kPupg, 0x00);
  w(kExtint, 0x22000000);
  clear_requests();
  ports.drive(IoPorts::kG, 6, false);
  ports.drive(IoPorts::kG, 7, false);
  EXPECT_EQ(r(kExtintpnd), 0xcu);
  w(kExtintpnd, 0x4);  // the handler clears the left button's flag only
  acknowledge(kEint4567);
  EXPECT_TRUE(pending(kEint4567));
  w(kExtintpnd, 0x8);
  acknowledge(kEint4567);
  EXPECT_FALSE(pending(kEint4567));
  EXPECT_EQ(r(kExtintpnd), 0u);
}

// The wheel emulator's push-button setup: falling edges for a press, then, written as one byte,
// rising edges for the release.
TEST_F(IoPortsTest, PushButtonEdgesAsTheWheelEmulatorSetsThem) {
  w(kPcong, 0xf5ff);
  w(kPupg, 0x30);
  w(kExtint, 0x22000220);
  clear_requests();
  ports.drive(IoPorts::kG, 6, false);  // press left
  EXPECT_TRUE(pending(kEint4567));
  EXPECT_EQ(r(kPdatg) & 0xc0, 0x80u);
  clear_requests();
  ports.write(kExtint + 3, 0x44, 1);
  EXPECT_EQ(r(kExtint), 0x44000220u);
  EXPECT_FALSE(pending(kEint4567));
  ports.drive(IoPorts::kG, 6, std::nullopt);  // release
  EXPECT_TRUE(pending(kEint4567));
  EXPECT_EQ(r(kExtintpnd), 0x4u);
}

TEST_F(IoPortsTest, ListenersHearEveryChangeAndBoardDrivesSurviveReset) {
  const int before = changes;
  w(kPdatb, 0);
  w(kPconb, 0);
  ports.drive(IoPorts::kG, 6, false);
  EXPECT_EQ(changes, before + 3);
  ports.reset();
  EXPECT_EQ(changes, before + 4);
  EXPECT_FALSE(ports.level(IoPorts::kG, 6));  // the button is still held
  EXPECT_FALSE(ports.is_output(IoPorts::kB, 9));
}

TEST_F(IoPortsTest, SubWordAccessesAndUnknownOffsets) {
  ports.write(kPconc + 2, 0x5555, 2);
  EXPECT_EQ(r(kPconc), 0x5555aaaau);
  EXPECT_EQ(ports.read(kExtint + 3, 1), 0u);
  EXPECT_TRUE(log_of("guest-error").empty());
  w(0x58, 0);
  r(0x5c);
  EXPECT_EQ(log_of("guest-error").size(), 2u);
}

}  // namespace
}  // namespace ev40::test
