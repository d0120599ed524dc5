#include "soc/uart.h"

#include <optional>
#include <string>

#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

constexpr std::uint32_t kTxFull = 1U << 9, kRxFull = 1U << 8;
constexpr Picos kFrame = us(85);  // 8N1, UBRDIV 33 at 64 MHz: 10 * 16 * 34 cycles of 15625 ps

struct Arrival {
  std::uint8_t byte;
  Picos now, byte_time;
};

class UartTest : public SocFixture {
 protected:
  UartTest() {
    set_pll_64mhz();
    uart.set_sink([this](std::uint8_t b) { sent.push_back({b, sched.now(), uart.byte_time()}); });
  }
  void w(std::uint32_t off, std::uint32_t v) { uart.write(off, v, 4); }
  std::uint32_t r(std::uint32_t off) { return uart.read(off, 4); }
  // The console driver's initialisation at 64 MHz: FIFOs on, 8N1, divisor 33, polling modes.
  void console_init(std::uint32_t ufcon = 0x1) {
    w(kUfcon, ufcon);
    w(kUmcon, 0);
    w(kUlcon, 0x3);
    w(kUbrdiv, 33);
    w(kUcon, 0x5);
  }
  std::string sent_text() const {
    std::string s;
    for (const auto& a : sent) s.push_back(static_cast<char>(a.byte));
    return s;
  }

  Uart uart{ctx, 0, wires(chip_block("UART0"))};
  const std::uint32_t kUlcon = reg(uart, "ULCON0"), kUcon = reg(uart, "UCON0"), kUfcon = reg(uart, "UFCON0"),
                      kUmcon = reg(uart, "UMCON0"), kUtrstat = reg(uart, "UTRSTAT0"),
                      kUerstat = reg(uart, "UERSTAT0"), kUfstat = reg(uart, "UFSTAT0"), kUtxh = reg(uart, "UTXH0"),
                      kUrxh = reg(uart, "URXH0"), kUbrdiv = reg(uart, "UBRDIV0");
  Uart uart1{ctx, 1, wires(chip_block("UART1"))};
  std::vector<Arrival> sent;
};

TEST_F(UartTest, StatusIsOfferedAsStableUntilTheFrameInProgressEnds) {
  console_init();
  for (char c : std::string("abc")) w(kUtxh, static_cast<std::uint8_t>(c));
  // One byte in the shifter, two in the FIFO: what a read gives, for reads before the frame end.
  EXPECT_EQ(uart.stable_read(kUfstat, 4), r(kUfstat));
  EXPECT_EQ(uart.stable_read(kUfstat, 4), std::optional<std::uint32_t>(2U << 4));
  EXPECT_EQ(uart.stable_read(kUtrstat, 4), std::optional<std::uint32_t>(0U));
  EXPECT_EQ(uart.stable_read(kUtrstat, 1), r(kUtrstat) & 0xff);
  EXPECT_EQ(uart.stable_read(kUbrdiv, 4), std::optional<std::uint32_t>(33U));
  // Reads that change the state, a write-only register and no register are never offered.
  for (std::uint32_t off : {kUerstat, kUrxh, kUtxh, 0x2cU}) EXPECT_EQ(uart.stable_read(off, 4), std::nullopt) << off;
  // Past the frame end, before its event has run, a read would first deliver the byte.
  sched.advance_to(sched.now() + kFrame);
  EXPECT_EQ(uart.stable_read(kUfstat, 4), std::nullopt);
  EXPECT_EQ(r(kUfstat), 1U << 4);
  run_for(3 * kFrame);
  EXPECT_EQ(sent_text(), "abc");
  EXPECT_EQ(uart.stable_read(kUtrstat, 4), std::optional<std::uint32_t>(0x6U)) << "transmitter empty";
}

TEST_F(UartTest, FrameTimeFollowsLineControlDivisorAndClock) {
  struct Case {
    std::uint32_t ulcon, ubrdiv;
    bool pll;
    Picos frame;
  };
  const Case cases[] = {
      {0x03, 33, true, 10 * 16 * 34 * 15625ULL},    // 8N1: the console, 85 us
      {0x00, 33, true, 7 * 16 * 34 * 15625ULL},     // 5N1
      {0x2f, 33, true, 12 * 16 * 34 * 15625ULL},    // 8E2
      {0x22, 0, true, 10 * 16 * 1 * 15625ULL},      // 7O1, fastest divisor
      {0x03, 3, false, 10 * 16 * 4 * 125000ULL},    // 8N1 at 8 MHz, divisor 3: 80 us
  };
  for (const auto& c : cases) {
    if (c.pll) set_pll_64mhz();
    else clocks.reset();
    w(kUlcon, c.ulcon);
    w(kUbrdiv, c.ubrdiv);
    EXPECT_EQ(uart.frame_time(), c.frame) << "ULCON " << c.ulcon << " UBRDIV " << c.ubrdiv;
  }
}

TEST_F(UartTest, PollingWriterWaitsForTheFifoAndBytesArriveFrameByFrame) {
  console_init();
  const std::string text = "Booting up system..\n";  // 20 bytes
  const Picos t0 = sched.now();
  std::size_t written_when_full = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // uart0_putchar: wait while UFSTAT0 bit 9 says the transmit FIFO is full.
    while (r(kUfstat) & kTxFull) {
      if (!written_when_full) {
        written_when_full = i;
        EXPECT_EQ(r(kUfstat), kTxFull);  // count field 16 & 0xf = 0
      }
      run_for(us(1));
    }
    w(kUtxh, static_cast<std::uint8_t>(text[i]));
  }
  // One byte went straight into the shifter, the next 16 filled the FIFO.
  EXPECT_EQ(written_when_full, 17u);
  run_for(ms(5));
  ASSERT_EQ(sent_text(), text);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].byte_time, t0 + (k + 1) * kFrame) << "byte " << k;
    EXPECT_EQ(sent[k].now, sent[k].byte_time);
  }
}

TEST_F(UartTest, FullFifoBitClearsExactlyWhenTheFirstFrameEnds) {
  console_init();
  const Picos t0 = sched.now();
  for (int i = 0; i < 17; ++i) w(kUtxh, 'a' + i);
  EXPECT_EQ(r(kUfstat), kTxFull);  // count field 16 & 0xf = 0, full bit
  w(kUtxh, 'X');                   // dropped
  ASSERT_EQ(log_of("guest-error").size(), 1u);
  EXPECT_NE(log_of("guest-error")[0].find("\"register\":\"UTXH0\""), std::string::npos);
  run_until(t0 + kFrame - 1);
  EXPECT_TRUE(r(kUfstat) & kTxFull);
  run_until(t0 + kFrame);
  EXPECT_EQ(r(kUfstat), 15u << 4);
  run_for(ms(2));
  EXPECT_EQ(sent_text(), "abcdefghijklmnopq");
}

// Frames follow each other from the exact end of the previous one, even when the events that end
// them run late or a register read finds them already over.
TEST_F(UartTest, LateEventsDoNotStretchTheFrames) {
  console_init();
  const Picos t0 = sched.now();
  for (const char c : std::string("abcd")) w(kUtxh, static_cast<std::uint8_t>(c));
  sched.advance_to(t0 + kFrame + 500);
  sched.fire_due();  // 'a' ends late
  sched.advance_to(t0 + 3 * kFrame + 100);
  EXPECT_EQ(r(kUfstat), 0u);  // 'b' and 'c' are over: 'd' is in the shifter
  run_for(ms(1));
  ASSERT_EQ(sent_text(), "abcd");
  for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(sent[k].byte_time, t0 + (k + 1) * kFrame) << k;
}

TEST_F(UartTest, WithoutFifosOneHoldingRegister) {
  console_init(0x0);
  EXPECT_EQ(r(kUtrstat), 0x6u);
  w(kUtxh, '1');  // into the shifter at once
  EXPECT_EQ(r(kUtrstat), 0x2u);  // holding register empty, transmitter busy
  w(kUtxh, '2');
  EXPECT_EQ(r(kUtrstat), 0x0u);
  EXPECT_TRUE(r(kUfstat) & kTxFull);
  w(kUtxh, '3');  // dropped
  run_for(kFrame * 3);
  EXPECT_EQ(sent_text(), "12");
  EXPECT_EQ(r(kUtrstat), 0x6u);
}

TEST_F(UartTest, ProcessorClockChangeRetimesTheFrameInProgress) {
  clocks.reset();  // 8 MHz, divisor 3: 8 us bits
  w(kUlcon, 0x3);
  w(kUbrdiv, 3);
  w(kUcon, 0x5);
  const Picos t0 = sched.now();
  w(kUtxh, 'A');
  w(kUtxh, 'B');
  run_until(t0 + us(44));  // 5.5 bits sent
  set_pll_64mhz();         // 1 us bits: half a bit and 4 bits remain
  run_for(ms(1));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].byte_time, t0 + us(44) + us(4) + us(1) / 2);
  EXPECT_EQ(sent[1].byte_time, sent[0].byte_time + us(10));
}

TEST_F(UartTest, GatedOffOrDisabledTransmitterHoldsItsBytes) {
  console_init();
  w(kUcon, 0x1);  // transmit mode 00: disabled
  w(kUtxh, 'a');
  run_for(ms(1));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(r(kUfstat), 1u << 4);
  const Picos t0 = sched.now();
  w(kUcon, 0x5);
  run_until(t0 + kFrame / 2);
  gate(ClockPower::kUart0, false);
  run_for(ms(3));
  EXPECT_TRUE(sent.empty());
  const Picos back = sched.now();
  gate(ClockPower::kUart0, true);
  run_for(ms(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].byte_time, back + kFrame / 2);
  // UART1's gate is not UART0's.
  gate(ClockPower::kUart1, false);
  w(kUtxh, 'b');
  run_for(ms(1));
  EXPECT_EQ(sent_text(), "ab");
  // An idle transmitter without its clock does not start the next byte.
  gate(ClockPower::kUart0, false);
  w(kUtxh, 'c');
  run_for(ms(1));
  EXPECT_EQ(sent_text(), "ab");
  gate(ClockPower::kUart0, true);
  run_for(ms(1));
  EXPECT_EQ(sent_text(), "abc");
}

TEST_F(UartTest, ReceiveFifoCountsPopsAndOverruns) {
  console_init();
  for (int i = 0; i < 16; ++i) uart.receive(static_cast<std::uint8_t>('a' + i));
  EXPECT_EQ(r(kUfstat), kRxFull);  // count 16: field 0, full bit
  EXPECT_EQ(r(kUtrstat) & 1U, 1u);
  uart.receive('!');  // lost
  EXPECT_EQ(r(kUerstat), 1u);
  EXPECT_EQ(r(kUerstat), 0u);  // cleared by the read
  std::string got;
  while (r(kUfstat) & 0x10f) got.push_back(static_cast<char>(uart.read(kUrxh, 1)));
  EXPECT_EQ(got, "abcdefghijklmnop");
  EXPECT_EQ(r(kUtrstat) & 1U, 0u);
  EXPECT_EQ(r(kUrxh), static_cast<std::uint32_t>('p'));  // empty: the last byte again
  // A receiver in mode 00 does not sample the line.
  w(kUcon, 0x4);
  uart.receive('z');
  EXPECT_EQ(r(kUfstat), 0u);
}

TEST_F(UartTest, InterruptRequestsInInterruptMode) {
  console_init();
  uart.receive('x');  // UCON 0x5: receive mode 01
  EXPECT_TRUE(pending(InterruptController::kUrxd0));
  acknowledge(InterruptController::kUrxd0);
  // Transmit: trigger at empty; the request comes when the shifter empties the FIFO.
  EXPECT_FALSE(pending(InterruptController::kUtxd0));
  w(kUtxh, 'a');
  EXPECT_TRUE(pending(InterruptController::kUtxd0));
  acknowledge(InterruptController::kUtxd0);
  w(kUtxh, 'b');
  EXPECT_FALSE(pending(InterruptController::kUtxd0));  // queued behind 'a'
  run_for(kFrame);
  EXPECT_TRUE(pending(InterruptController::kUtxd0));
  acknowledge(InterruptController::kUtxd0);
  // Level type: requested again after the acknowledge while the FIFO stays at its trigger level.
  w(kUcon, 0x5 | (1U << 9));
  acknowledge(InterruptController::kUtxd0);
  EXPECT_TRUE(pending(InterruptController::kUtxd0));
  // Overrun with the error interrupt enabled.
  w(kUcon, 0x5 | (1U << 6));
  for (int i = 0; i < 17; ++i) uart.receive('r');
  EXPECT_TRUE(pending(InterruptController::kUerr01));
  // Transmit by DMA request (mode 10) makes no interrupt request.
  uart1.write(kUfcon, 1, 4);
  uart1.write(kUcon, 0x8, 4);
  uart1.write(kUtxh, 'q', 4);
  EXPECT_FALSE(pending(InterruptController::kUtxd1));
}

TEST_F(UartTest, LoopbackFeedsTheReceiver) {
  console_init();
  w(kUcon, 0x5 | (1U << 5));
  w(kUtxh, 'L');
  run_for(kFrame);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(uart.read(kUrxh, 1), static_cast<std::uint32_t>('L'));
}

TEST_F(UartTest, FifoResetBitsEmptyTheFifosAndReadZero) {
  console_init();
  for (int i = 0; i < 5; ++i) w(kUtxh, 'a' + i);
  uart.receive('x');
  w(kUfcon, 0x1 | 0x2 | 0x4);
  EXPECT_EQ(r(kUfcon), 0x1u);
  EXPECT_EQ(r(kUfstat), 0u);
  run_for(ms(1));
  EXPECT_EQ(sent_text(), "a");  // the byte already in the shifter still goes out
}

TEST_F(UartTest, ResetValuesAndGuestErrors) {
  console_init();
  w(kUtxh, 'a');
  uart.reset();
  EXPECT_EQ(r(kUlcon), 0u);
  EXPECT_EQ(r(kUcon), 0u);
  EXPECT_EQ(r(kUfcon), 0u);
  EXPECT_EQ(r(kUtrstat), 0x6u);
  EXPECT_EQ(r(kUfstat), 0u);
  EXPECT_EQ(r(kUbrdiv), 0u);
  run_for(ms(1));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(log_of("guest-error").empty());
  w(0x2c, 1);
  r(0x30);
  w(kUtrstat, 0);
  const auto errors = log_of("guest-error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[2].find("\"register\":\"UTRSTAT0\""), std::string::npos) << errors[2];
}

}  // namespace
}  // namespace ev40::test
