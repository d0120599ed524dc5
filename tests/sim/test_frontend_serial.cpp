// Console backends: bytes pass unchanged both ways through pipes, a file, a pseudo-terminal and a
// TCP socket on 127.0.0.1 (one client at a time); input is taken only as fast as the board has
// room for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/loopback_client.h"
#include "board/s3cev40.h"
#include "common/run_program.h"
#include "core/elf.h"
#include "core/errors.h"
#include "frontend/scenario/scenario.h"
#include "frontend/hostio/serial_backend.h"

namespace ev40 {
namespace {

// Goes by the string's length, so a zero byte inside it is sent too. The cast makes '\xff' the
// byte 255 even where char is signed.
void put(SerialBackend& b, const std::string& s) {
  for (const char c : s) b.put(static_cast<std::uint8_t>(c));
}

// Reads from `fd` until `n` bytes have come or 2 s have passed.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The 50 ms poll keeps a silent descriptor from blocking past the deadline. A timeout tries
  // again, while end of file or a read error ends the loop early with what has come. One read may
  // bring more than `n` bytes, and the surplus is returned, so an unexpected extra byte fails the
  // caller's comparison.
  while (out.size() < n && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Polls the backend until `n` bytes have come or 2 s have passed.
std::string poll_n(SerialBackend& b, std::size_t n) {
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Where a caller expects nothing, this runs for the full 2 s, so an empty result means silence
  // for that long and not just at one moment.
  while (out.size() < n && std::chrono::steady_clock::now() < give_up) {
    out += b.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

TEST(FrontendSerial, StdioPassesLinesAtOnceAndReadsInputUntilItsEnd) {
  int out[2], in[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(in), 0);
  {
    auto b = make_stdio_backend(out[1], in[0]);
    EXPECT_TRUE(b->has_input());
    EXPECT_EQ(b->poll(), "") << "nothing typed: does not block";
    // The explicit length of 7 keeps the zero byte, at which a plain C string would end. The last
    // two bytes follow the newline and so stay in the backend until flush().
    put(*b, std::string("line\n\0\xff", 7));
    EXPECT_EQ(read_n(out[0], 5), "line\n") << "a complete line goes out at once";
    b->flush();
    EXPECT_EQ(read_n(out[0], 2), std::string("\0\xff", 2)) << "the rest on flush, bytes unchanged";

    ASSERT_EQ(::write(in[1], "abc", 3), 3);
    EXPECT_EQ(poll_n(*b, 3), "abc");
    ::close(in[1]);
    // This poll comes after the writing end is closed and before has_input() is asked, so that the
    // backend has met the end of the pipe by then.
    EXPECT_EQ(b->poll(), "");
    EXPECT_FALSE(b->has_input()) << "end of input";
    // No newline and no flush(): only the backend's destruction at the end of this scope can send
    // these bytes.
    put(*b, "tail");
  }
  EXPECT_EQ(read_n(out[0], 4), "tail") << "flushed when the backend goes";
  ::close(out[0]);
  ::close(out[1]);
  ::close(in[0]);

  // An input descriptor of -1 stands for no input at all, so has_input() is false from the start.
  EXPECT_FALSE(make_stdio_backend(1, -1)->has_input());
}

TEST(FrontendSerial, FileGetsTheOutputAndAnUnwritablePathIsBadInput) {
  // A writable array, because mkdtemp() replaces the X's in place; the path is built only
  // afterwards.
  char dir[] = "/tmp/ev40_serial_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/console.txt";
  {
    // The inner scope destroys the backend before the file is read back, so nothing is still
    // buffered.
    auto b = make_serial_backend({SerialSpec::kFile, path, 0}, false);
    EXPECT_FALSE(b->has_input());
    put(*b, "boot\r\n");
  }
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "boot\r\n");
  EXPECT_THROW(make_serial_backend({SerialSpec::kFile, std::string(dir) + "/no/such/dir/x", 0}, false), InputError);
  // The file has to go first, since rmdir() removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(FrontendSerial, PtyCarriesBytesBothWays) {
  auto b = make_serial_backend({SerialSpec::kPty, "", 0}, false);
  const std::string a = b->announcement();
  ASSERT_EQ(a.rfind("serial on /dev/", 0), 0U) << a;
  // "serial on " is 10 characters long, so "serial on /dev/pts/3" leaves "/dev/pts/3".
  const std::string path = a.substr(10);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  put(*b, "hi\n\x01");
  b->flush();
  EXPECT_EQ(read_n(fd, 4), "hi\n\x01") << "raw: no \\r added";
  ASSERT_EQ(::write(fd, "k\r", 2), 2);
  EXPECT_EQ(poll_n(*b, 2), "k\r");
  ::close(fd);
  EXPECT_EQ(b->poll(), "") << "a client leaving is not an error";
}

int connect_to(std::uint16_t port) { return test::connect_loopback(port); }

TEST(FrontendSerial, TcpServesOneClientAtATimeOnLoopback) {
  auto b = make_serial_backend({SerialSpec::kTcp, "", 0}, false);
  const std::string a = b->announcement();
  ASSERT_EQ(a.rfind("serial on tcp 127.0.0.1:", 0), 0U) << a;
  // Port 0 lets the system choose a free port, so the real one is known only from the
  // announcement, after its 24-character prefix.
  const auto port = static_cast<std::uint16_t>(std::stoi(a.substr(24)));
  ASSERT_NE(port, 0);
  put(*b, "lost");  // nobody is connected yet

  const int first = connect_to(port);
  ASSERT_GE(first, 0);
  // The kernel completes the connection before the backend accepts it, so connecting alone is not
  // enough: without this poll "hello" could be dropped as "lost" was.
  EXPECT_EQ(b->poll(), "");  // accepts it
  put(*b, "hello\n");
  b->flush();
  EXPECT_EQ(read_n(first, 6), "hello\n");
  ASSERT_EQ(::send(first, "typed", 5, 0), 5);
  EXPECT_EQ(poll_n(*b, 5), "typed");

  const int second = connect_to(port);
  ASSERT_GE(second, 0);
  ::testing::internal::CaptureStderr();
  b->poll();
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string told = "ev40sim: the console is in use by another client\r\n";
  // Asking for one byte more than the message makes read_n go on to the end of the connection, so
  // it returns early only if the backend closes it, and trailing bytes would show.
  EXPECT_EQ(read_n(second, told.size() + 1), told) << "a second client is told why, then closed";
  EXPECT_NE(said.find("serial: refused a second client on tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << said;
  ::close(second);
  EXPECT_EQ(poll_n(*b, 2), "") << "the first client is still there";
  ASSERT_EQ(::send(first, "on", 2, 0), 2);
  EXPECT_EQ(poll_n(*b, 2), "on");

  ::close(first);
  // About 50 ms of polls let the backend notice that the first client has left; until then a
  // newcomer could be refused as a second client.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(b->poll(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int third = connect_to(port);
  ASSERT_GE(third, 0);
  b->poll();
  put(*b, "again");
  b->flush();
  EXPECT_EQ(read_n(third, 5), "again") << "the next client after the first has gone";
  ::close(third);

  // The port is taken now: a second backend on it is bad input.
  EXPECT_THROW(make_serial_backend({SerialSpec::kTcp, "", port}, false), InputError);
}

// A client sending more than the board takes is held back: each poll takes at most what it is
// asked for, in order, and the rest waits in the socket.
TEST(FrontendSerial, TcpInputIsTakenOnlyAsFarAsAskedAndTheRestWaitsInTheSocket) {
  auto b = make_serial_backend({SerialSpec::kTcp, "", 0}, false);
  const auto port = static_cast<std::uint16_t>(std::stoi(b->announcement().substr(24)));
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  b->poll_input(0);  // accepts it
  std::string sent(100000, '\0');
  // The repeating alphabet makes lost or swapped bytes visible: byte 1000 is 'm', as 1000 % 26 is
  // 12.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(::send(client, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EXPECT_EQ(b->poll_input(0), "");
  std::string got = b->poll_input(1000);
  EXPECT_EQ(got, sent.substr(0, 1000));
  const std::string window = b->poll();
  EXPECT_EQ(window.size(), kSerialInputWindow) << "poll() takes one window at most";
  got += window;
  while (got.size() < sent.size()) {
    const std::string more = b->poll_input(7000);
    ASSERT_LE(more.size(), 7000U);
    // An empty read ends the loop instead of spinning forever; missing bytes then fail the
    // comparison below.
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, sent) << "every byte, in order";
  ::close(client);
}

// The board's input queue holds a bounded number of bytes; a write-serial step longer than that
// waits for the receiver to make room and then goes on.
TEST(FrontendSerial, TheBoardsInputQueueIsBoundedAndAWriteSerialStepWaitsForRoom) {
  Machine m;
  m.program_rom(read_file(PROGRAMS_DIR "/boot_demo.bin"));
  m.reset(ResetCause::kPower);
  const std::string big(Machine::kSerialInputLimit + 10, 'x');
  EXPECT_EQ(m.serial_input(big), Machine::kSerialInputLimit);
  EXPECT_EQ(m.serial_input("more"), 0U) << "full";
  EXPECT_EQ(m.serial_input_pending(), Machine::kSerialInputLimit);
  m.run_until(m.now() + 10 * kPicosPerMs);
  const std::size_t taken = Machine::kSerialInputLimit - m.serial_input_pending();
  EXPECT_GT(taken, 0U) << "the receiver takes bytes as time goes on";
  // Four bytes more than the room are offered: had the receiver taken 12, 16 would be offered and
  // 12 accepted.
  EXPECT_EQ(m.serial_input("abcd" + std::string(taken, 'x')), taken) << "as many as it took";

  Machine board;
  board.program_rom(read_file(PROGRAMS_DIR "/boot_demo.bin"));
  board.reset(ResetCause::kPower);
  const std::string text = "name: long line\nversion: 1\nsteps:\n  - write-serial: \"" +
                           std::string(Machine::kSerialInputLimit + 100, 'y') + "\"\n";
  const Scenario s = parse_scenario(text, "long.yaml", nullptr, &board);
  ScenarioRunner runner(board, s);
  ASSERT_EQ(runner.run(), ScenarioRunner::Result::kPassed) << runner.message();
  EXPECT_GT(board.now(), 0U) << "waited for the receiver";
  // The step ends once its last byte is queued. Of the limit + 100 bytes, the receiver has then
  // taken 100, which leaves the queue exactly full.
  EXPECT_EQ(board.serial_input_pending(), Machine::kSerialInputLimit) << "the rest of the text, queued";
}

// ev40sim under a client that sends as fast as it can: the run goes on to its end, and the client
// is held back by the socket instead of filling the emulator's memory.
TEST(FrontendSerial, AFloodingClientIsHeldBackAndTheRunGoesOn) {
  const std::string err = (std::filesystem::temp_directory_path() /
                           ("ev40_flood_" + std::to_string(::getpid()) + ".txt")).string();
  const pid_t pid = test::start_program(
      {EV40SIM_PATH, "--rom", PROGRAMS_DIR "/boot_demo.bin", "--serial", "tcp:0,nowait", "--until", "2s"}, "", err);
  ASSERT_GT(pid, 0);
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(err);
    std::stringstream text;
    text << f.rdbuf();
    const auto at = text.str().find("serial on tcp 127.0.0.1:");
    // Waiting for the newline avoids taking a half-written port, such as "43" of "43210". stoi()
    // later stops at that newline.
    if (at != std::string::npos && text.str().find('\n', at) != std::string::npos) port = text.str().substr(at + 24);
  }
  ASSERT_FALSE(port.empty());
  const int client = connect_to(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_GE(client, 0);
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  const std::string chunk(65536, 'z');
  std::size_t sent = 0;
  int status = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The socket is non-blocking, so a full one makes send() fail and the loop returns to waitpid().
  // A blocking send could hang here and miss both the program's end and the deadline.
  while (std::chrono::steady_clock::now() < give_up) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // The program may exit between the check and this send; MSG_NOSIGNAL turns the broken
    // connection into an error instead of a SIGPIPE that would kill the test.
    const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(client);
  std::remove(err.c_str());
  EXPECT_EQ(status, 0) << "the 2 s run ended while the client flooded";
  // 64 MiB is 1024 full chunks, a bound on what the program and the socket buffers took together.
  EXPECT_LT(sent, 64U << 20) << "the client was held back";
}

}  // namespace
}  // namespace ev40
