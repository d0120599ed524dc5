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

#include "board/s3cev40.h"
#include "core/cpu.h"
#include "core/elf.h"
#include "frontend/gdb_server.h"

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
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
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
