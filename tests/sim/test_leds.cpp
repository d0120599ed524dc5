/*
 * Drives the port B registers as the firmware would and checks which LEDs light and what is
 * logged. Leds takes its state from the ports: an LED is lit while its pin, PB9 for the left and
 * PB10 for the right, is an output and its data bit is low. Each test therefore writes PCONB and
 * PDATB, then reads left(), right() and the "led" records.
 */
#include "board/leds.h"

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {


class LedsTest : public SocFixture {
 protected:
  void w(std::uint32_t off, std::uint32_t v) { ports.write(off, v, 4); }
  std::uint32_t r(std::uint32_t off) { return ports.read(off, 4); }

  // `ports` must stay first: leds and the register offsets below are built from it.
  IoPorts ports{ctx, wires(chip_block("I/O ports"))};
  Leds leds{ctx, ports};
  const std::uint32_t kPconb = reg(ports, "PCONB"), kPdatb = reg(ports, "PDATB");
};

TEST_F(LedsTest, LitWhileOutputDrivenLowAndEachChangeLogged) {
  EXPECT_FALSE(leds.left());
  EXPECT_FALSE(leds.right());
  // port_init: data high first, then PB9/PB10 outputs; leds_init: outputs, both off.
  w(kPdatb, 0xffffffff);
  // 0x14f has bits 9 and 10 clear, which makes both pins outputs. The data bits are already high,
  // so neither LED flashes.
  w(kPconb, 0x14f);
  w(kPconb, r(kPconb) & ~0x600U);
  w(kPdatb, r(kPdatb) | 0x600);
  EXPECT_TRUE(log_of("led").empty());

  run_until(ms(1));
  w(kPdatb, r(kPdatb) ^ 0x200);  // led_toggle(LEFT_LED)
  EXPECT_TRUE(leds.left());
  EXPECT_FALSE(leds.right());
  run_until(ms(2));
  w(kPdatb, r(kPdatb) & ~0x400U);  // led_on(RIGHT_LED)
  run_until(ms(3));
  w(kPdatb, r(kPdatb) ^ 0x200);
  w(kPdatb, r(kPdatb));  // rewriting the same levels changes nothing
  run_until(ms(4));
  // Only the right LED is lit at this point, so this write adds one record, not two.
  w(kPconb, 0x7ff);  // pins back to their functions: nothing drives the LEDs
  EXPECT_FALSE(leds.right());
  const std::vector<std::string> expected = {
      R"({"t":1000000,"type":"led","led":"left","on":true})",
      R"({"t":2000000,"type":"led","led":"right","on":true})",
      R"({"t":3000000,"type":"led","led":"left","on":false})",
      R"({"t":4000000,"type":"led","led":"right","on":false})",
  };
  EXPECT_EQ(log_of("led"), expected);
}

TEST_F(LedsTest, FatalStopBlinksBothTogether) {
  w(kPconb, 0x14f);
  for (int i = 0; i < 3; ++i) {
    w(kPdatb, 0);
    EXPECT_TRUE(leds.left() && leds.right());
    w(kPdatb, 0x600);
    EXPECT_FALSE(leds.left() || leds.right());
  }
  // 3 rounds x 2 LEDs x 2 changes.
  EXPECT_EQ(log_of("led").size(), 12u);
}

TEST_F(LedsTest, UpdateAfterResetReportsTheLedsGoingOut) {
  w(kPconb, 0x14f);
  w(kPdatb, 0);
  ports.reset();  // PCONB 0x7ff: LEDs dark
  leds.update();
  EXPECT_FALSE(leds.left());
  // Two records for lighting and two for going out; a repeated report would raise the count.
  EXPECT_EQ(log_of("led").size(), 4u);
}

}  // namespace
}  // namespace ev40::test
