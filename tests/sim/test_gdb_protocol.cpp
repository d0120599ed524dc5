// The GDB remote target at the protocol level, with a raw socket client: what malformed and
// unknown packets get, memory and registers through packets, and a debugger that connects and
// drops the connection while the demo program runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_client.h"
#include "board/s3cev40.h"
#include "core/cpu.h"
#include "core/elf.h"
#include "frontend/hostio/gdb_server.h"

namespace ev40 {
namespace {

std::string packet(const std::string& body) {
  unsigned sum = 0;
  for (const unsigned char c : body) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
  return "$" + body + tail;
}

std::string hex(const std::string& text) {
  std::string out;
  char b[3];
  for (const unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// A debugger that speaks the protocol by hand.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = test::connect_loopback(port);
    connected_ = fd_ >= 0;
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The next byte, 0 after 5 s of silence.
  char byte() {
    pollfd p{fd_, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd_, &c, 1, 0) != 1) return 0;
    return c;
  }
  // The acknowledgement and the reply's body ("-" for a rejected packet, "?" if it is malformed).
  std::string exchange(const std::string& bytes) {
    send(bytes);
    const char ack = byte();
    if (ack == '-') return "-";
    if (ack != '+' || byte() != '$') return "?";
    std::string body;
    for (char c = byte(); c != '#'; c = byte()) {
      if (c == 0) return "?";
      body += c;
    }
    const char sum[3] = {byte(), byte(), 0};
    unsigned expected = 0;
    for (const unsigned char c : body) expected += c;
    return std::stoul(sum, nullptr, 16) == (expected & 0xff) ? body : "?";
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(GdbProtocol, MalformedAndUnknownPacketsGetTheProtocolsAnswersAndADroppedDebuggerLeavesTheBoardRunning) {
  Machine m;
  m.program_rom(read_file(PROGRAMS_DIR "/boot_demo.bin"));
  m.reset(ResetCause::kPower);
  GdbServer server(m, 0);
  m.set_slice_hook(kPicosPerMs, [&] { server.poll(); });
  unsigned halts = 0;
  Picos halted_at = 0, resumed_at = 0;
  std::size_t console_at_resume = 0;
  std::uint32_t cpsr = 0;
  m.set_debug_hook([&] {
    ++halts;
    halted_at = m.now();
    cpsr = m.cpu().cpsr();
    server.serve_stop();
    resumed_at = m.now();
    console_at_resume = m.serial_output().size();
  });

  struct Case {
    std::string sent, reply;
    bool prefix = false;  // the reply starts with `reply`
  };
  const std::string oversized(GdbPacketReader::kMaxPacket + 1, 'a');
  const std::vector<Case> cases = {
      {packet("?"), "T05thread:1;0f:", true},  // halted by the connection; the PC follows
      {"$g#00", "-"},                    // bad checksum
      {"$g#zz", "-"},
      {packet("mzz,4"), "E01"},  // bad hex
      {packet("m0"), "E01"},
      {packet("M0c000000,2:12"), "E01"},  // fewer bytes than announced
      {packet("M0c000000,2:12zz"), "E01"},
      {packet("Pf=123"), "E01"},
      {packet("G00"), "E01"},
      {packet("p10"), "E01"},  // no such register
      {packet(oversized), "E02"},
      {packet("qFrobnicate"), ""},  // unknown
      {packet("Z9,0,4"), ""},
      {packet("Z0,xyz,4"), "E01"},
      {packet("vCont;x"), "E01"},
      {packet("qXfer:features:read:other.xml:0,100"), "E00"},
      {packet("m20000000,4"), "E14"},  // nothing at that address
      {"$m0$" + packet("m0,4").substr(1), "2f0000ea"},  // '$' starts over; the ROM's first word
      {"\x03" + packet("m0,4"), "2f0000ea"},            // an interrupt while halted changes nothing
      {packet("qSupported:swbreak+"), "PacketSize=4000;", true},  // 16384, in hex as gdb reads it
      // A write reaching past the end of ROM or SDRAM is refused and changes nothing.
      {packet("M001ffff8,8:0102030405060708"), "OK"},
      {packet("M001ffffe,4:aabbccdd"), "E14"},
      {packet("X001ffffe,3:xyz"), "E14"},
      {packet("m001ffff8,8"), "0102030405060708"},
      {packet("M0c7ffff8,8:1112131415161718"), "OK"},
      {packet("M0c7ffffc,8:aabbccddeeff0011"), "E14"},
      {packet("Mfffffffe,4:aabbccdd"), "E14"},  // not around the end of the address space to ROM
      {packet("m0c7ffff8,8"), "1112131415161718"},
      {packet("m0,4"), "2f0000ea"},
      {packet("P25=78563412"), "OK"},  // r12_fiq, a register of another mode's bank
      {packet("p25"), "78563412"},
      {packet("p35"), "E01"},          // after the last banked register
      {packet("M0c400010,4:78563412"), "OK"},            // SDRAM the program does not use
      {packet("m0c400010,6"), "785634120000"},
      {packet("X0c400020,2:}]}\x03"), "OK"},  // binary data with escapes: 0x7d 0x23
      {packet("m0c400020,2"), "7d23"},
      {packet("p19"), "cpsr"},  // compared with the core's below
      {packet("Z0,4,4"), "OK"},
      {packet("z0,4,4"), "OK"},
      {packet("qRcmd," + hex("frobnicate")), hex("unknown monitor command 'frobnicate'\n"), true},
  };

  std::vector<std::string> replies;
  std::atomic<bool> gone = false;
  std::thread debugger([&] {
    RawClient c(server.port());
    if (c.connected())
      for (const Case& k : cases) replies.push_back(c.exchange(k.sent));
    c.close();  // without D
    gone = true;
  });
  // The board runs while the debugger connects, is served and drops the connection, and 250 ms
  // after.
  const auto stop =
      m.run_until(kNever, [&] { return gone && (replies.empty() || m.now() >= resumed_at + 250 * kPicosPerMs); });
  debugger.join();
  ASSERT_NE(stop, Machine::Stop::kFault) << m.fault();

  ASSERT_EQ(replies.size(), cases.size());
  char cpsr_hex[9];
  std::snprintf(cpsr_hex, sizeof cpsr_hex, "%02x%02x%02x%02x", cpsr & 0xff, cpsr >> 8 & 0xff, cpsr >> 16 & 0xff,
                cpsr >> 24);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& got = replies[i] == cpsr_hex ? std::string("cpsr") : replies[i];
    EXPECT_EQ(cases[i].prefix ? got.substr(0, cases[i].reply.size()) : got, cases[i].reply)
        << "case " << i << ": " << cases[i].sent.substr(0, 40);
  }
  // Halted once, for the connection, with time standing still; then the program ran on.
  EXPECT_EQ(halts, 1U);
  EXPECT_EQ(resumed_at, halted_at);
  EXPECT_NE(m.serial_output().find("tick", console_at_resume), std::string::npos) << "ran on";
}

// What a raw client reads until the server closes the connection (or 5 s of silence).
std::string read_to_end(RawClient& c) {
  std::string out;
  for (char b = c.byte(); b != 0; b = c.byte()) out += b;
  return out;
}

// A second debugger is answered at once with an error and closed while the first is served on;
// monitor regs shows the UART's registers as a read would return them, without taking a byte from
// the receive FIFO, which the core's read (here the debugger's m packet) does.
TEST(GdbProtocol, ASecondDebuggerIsRefusedAndMonitorRegsHasNoSideEffects) {
  Machine m;
  m.program_rom(read_file(PROGRAMS_DIR "/boot_demo.bin"));
  m.reset(ResetCause::kPower);
  m.run_until(50 * kPicosPerMs);  // the demo has set up UART0, receiver and FIFO on
  m.serial_input("AB");
  m.run_until(m.now() + 5 * kPicosPerMs);
  GdbServer server(m, 0);
  m.set_slice_hook(kPicosPerMs, [&] { server.poll(); });
  m.set_debug_hook([&] { server.serve_stop(); });

  const std::vector<std::string> monitor = {"regs UART0", "regs uart0", "regs", "regs NOPE"};
  std::vector<std::string> replies;
  std::string second;
  std::string said;
  std::atomic<bool> gone = false;
  std::thread debugger([&] {
    RawClient c(server.port());
    if (c.connected()) {
      replies.push_back(c.exchange(packet("?")));
      RawClient other(server.port());
      second = read_to_end(other);
      for (const std::string& cmd : monitor) replies.push_back(c.exchange(packet("qRcmd," + hex(cmd))));
      replies.push_back(c.exchange(packet("m1d00024,1")));  // URXH0, as the core reads it
      replies.push_back(c.exchange(packet("qRcmd," + hex("regs UART0"))));
      replies.push_back(c.exchange(packet("D")));
    }
    gone = true;
  });
  ::testing::internal::CaptureStderr();
  const auto stop = m.run_until(kNever, [&] { return gone.load(); });
  said = ::testing::internal::GetCapturedStderr();
  debugger.join();
  ASSERT_NE(stop, Machine::Stop::kFault) << m.fault();
  ASSERT_EQ(replies.size(), 8U);

  EXPECT_EQ(second, "+" + packet("E.ev40sim: another debugger is connected to this board"));
  EXPECT_NE(said.find("gdb: refused a second debugger on 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
      << said;
  EXPECT_EQ(replies[0].substr(0, 3), "T05") << "the first debugger is served on";

  auto text = [](const std::string& hex_reply) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex_reply.size(); i += 2)
      out += static_cast<char>(std::stoi(hex_reply.substr(i, 2), nullptr, 16));
    return out;
  };
  const std::string regs = text(replies[1]);
  SCOPED_TRACE(regs);
  EXPECT_NE(regs.find("UART0 at 0x01d00000"), std::string::npos);
  EXPECT_NE(regs.find("  UCON0     0x01d00004  0x00000005\n"), std::string::npos);
  EXPECT_NE(regs.find("  UFSTAT0   0x01d00018  0x00000002\n"), std::string::npos) << "two bytes received";
  EXPECT_NE(regs.find("  URXH0     0x01d00024  0x00000041\n"), std::string::npos) << "'A' first";
  EXPECT_NE(regs.find("  UTRSTAT0  0x01d00010  0x0000000"), std::string::npos);
  EXPECT_EQ(text(replies[2]), regs) << "the look took nothing; case does not matter";
  EXPECT_NE(text(replies[3]).find("register blocks: "), std::string::npos);
  EXPECT_NE(text(replies[3]).find(" UART0 "), std::string::npos);
  EXPECT_NE(text(replies[3]).find(" TIMER "), std::string::npos);
  EXPECT_NE(text(replies[3]).find(" INTC "), std::string::npos);
  EXPECT_EQ(text(replies[4]).rfind("no register block 'NOPE'", 0), 0U) << text(replies[4]);
  EXPECT_EQ(replies[5], "41") << "the core's read takes the byte";
  const std::string after = text(replies[6]);
  EXPECT_NE(after.find("  UFSTAT0   0x01d00018  0x00000001\n"), std::string::npos) << after;
  EXPECT_NE(after.find("  URXH0     0x01d00024  0x00000042\n"), std::string::npos) << after;
  EXPECT_EQ(replies[7], "OK");
}

// The command handler without a socket gives the replies a debugger would get.
TEST(GdbProtocol, HandlePacketRepliesWithoutASocket) {
  Machine m;
  m.program_rom(read_file(PROGRAMS_DIR "/boot_demo.bin"));
  m.reset(ResetCause::kPower);
  GdbServer server(m, 0);
  EXPECT_EQ(server.handle_packet("m0,4"), packet("2f0000ea"));
  EXPECT_EQ(server.handle_packet("M001ffffe,4:aabbccdd"), packet("E14"));
  EXPECT_EQ(server.handle_packet("qfThreadInfo") + server.handle_packet("Frob"), packet("m1") + packet(""));
  EXPECT_THROW(server.handle_packet("k"), DebuggerKill);
}

TEST(GdbPacketReader, SplitsPacketsAcknowledgementsAndInterruptsFedInPieces) {
  GdbPacketReader r;
  std::vector<GdbPacketReader::Event> events;
  const std::string stream = "+" + packet("qSupported:swbreak+") + "-\x03" + "$m0,4#fe" + "junk$?#3f";
  for (const char c : stream) r.feed(std::string_view(&c, 1), events);
  using E = GdbPacketReader::Event;
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(events[0].kind, E::kAck);
  EXPECT_EQ(events[1].kind, E::kPacket);
  EXPECT_EQ(events[1].payload, "qSupported:swbreak+");
  EXPECT_EQ(events[2].kind, E::kNack);
  EXPECT_EQ(events[3].kind, E::kInterrupt);
  EXPECT_EQ(events[4].kind, E::kBadChecksum);
  EXPECT_EQ(events[5].kind, E::kPacket);
  EXPECT_EQ(events[5].payload, "?");
}

TEST(GdbServer, HandlesBytesWithoutASocketAsOnAConnection) {
  // The entry the fuzz harness uses: the same framing and handler, the replies returned.
  Machine m;
  m.program_rom(read_file(PROGRAMS_DIR "/boot_demo.bin"));
  m.reset(ResetCause::kPower);
  GdbServer server(m, 0);
  const std::string oversized(GdbPacketReader::kMaxPacket + 1, 'a');
  EXPECT_EQ(server.handle_bytes("+" + packet("m0,4") + "$g#00" + packet(oversized) + packet("qC")),
            packet("2f0000ea") + packet("E02") + packet("QC1"));
  EXPECT_EQ(server.handle_bytes(packet("M0c400010,4:78563412") + packet("m0c400010,4")),
            packet("OK") + packet("78563412"));
  EXPECT_EQ(server.handle_bytes(packet("?")).substr(0, 4), "$T05");
  EXPECT_THROW(server.handle_bytes(packet("k")), DebuggerKill);
}

}  // namespace
}  // namespace ev40
