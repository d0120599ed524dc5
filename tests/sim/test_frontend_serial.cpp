// Console backends: bytes pass unchanged both ways through pipes, a file, a pseudo-terminal and a
// TCP socket on 127.0.0.1 (one client at a time).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/errors.h"
#include "frontend/serial_backend.h"

namespace ev40 {
namespace {

void put(SerialBackend& b, const std::string& s) {
  for (const char c : s) b.put(static_cast<std::uint8_t>(c));
}

// Reads from `fd` until `n` bytes have come or 2 s have passed.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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
    put(*b, std::string("line\n\0\xff", 7));
    EXPECT_EQ(read_n(out[0], 5), "line\n") << "a complete line goes out at once";
    b->flush();
    EXPECT_EQ(read_n(out[0], 2), std::string("\0\xff", 2)) << "the rest on flush, bytes unchanged";

    ASSERT_EQ(::write(in[1], "abc", 3), 3);
    EXPECT_EQ(poll_n(*b, 3), "abc");
    ::close(in[1]);
    EXPECT_EQ(b->poll(), "");
    EXPECT_FALSE(b->has_input()) << "end of input";
    put(*b, "tail");
  }
  EXPECT_EQ(read_n(out[0], 4), "tail") << "flushed when the backend goes";
  ::close(out[0]);
  ::close(out[1]);
  ::close(in[0]);

  EXPECT_FALSE(make_stdio_backend(1, -1)->has_input());
}

TEST(FrontendSerial, FileGetsTheOutputAndAnUnwritablePathIsBadInput) {
  char dir[] = "/tmp/ev40_serial_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/console.txt";
  {
    auto b = make_serial_backend({SerialSpec::kFile, path, 0}, false);
    EXPECT_FALSE(b->has_input());
    put(*b, "boot\r\n");
  }
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "boot\r\n");
  EXPECT_THROW(make_serial_backend({SerialSpec::kFile, std::string(dir) + "/no/such/dir/x", 0}, false), InputError);
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(FrontendSerial, PtyCarriesBytesBothWays) {
  auto b = make_serial_backend({SerialSpec::kPty, "", 0}, false);
  const std::string a = b->announcement();
  ASSERT_EQ(a.rfind("serial on /dev/", 0), 0U) << a;
  const std::string path = a.substr(10);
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

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FrontendSerial, TcpServesOneClientAtATimeOnLoopback) {
  auto b = make_serial_backend({SerialSpec::kTcp, "", 0}, false);
  const std::string a = b->announcement();
  ASSERT_EQ(a.rfind("serial on tcp 127.0.0.1:", 0), 0U) << a;
  const auto port = static_cast<std::uint16_t>(std::stoi(a.substr(24)));
  ASSERT_NE(port, 0);
  put(*b, "lost");  // nobody is connected yet

  const int first = connect_to(port);
  ASSERT_GE(first, 0);
  EXPECT_EQ(b->poll(), "");  // accepts it
  put(*b, "hello\n");
  b->flush();
  EXPECT_EQ(read_n(first, 6), "hello\n");
  ASSERT_EQ(::send(first, "typed", 5, 0), 5);
  EXPECT_EQ(poll_n(*b, 5), "typed");

  const int second = connect_to(port);
  ASSERT_GE(second, 0);
  b->poll();
  EXPECT_EQ(read_n(second, 1), "") << "a second client is closed at once";
  ::close(second);

  ::close(first);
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

}  // namespace
}  // namespace ev40
