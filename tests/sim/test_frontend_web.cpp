// The board page's server and its side of the run: requests delimited and refused past their
// bounds, routes that answer only the page's own requests, a server that idle, slow and
// non-reading clients cannot starve, a port never shared, and page inputs applied in virtual
// time as the firmware can see them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_client.h"
#include "common/event_reader.h"
#include "common/run_program.h"
#include "common/vcd_reader.h"
#include "core/errors.h"
#include "frontend/hostio/web_frontend.h"
#include "frontend/hostio/web_server.h"

namespace ev40 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port, int rcvbuf = 0) { return test::connect_loopback(port, rcvbuf); }

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What comes on `fd` until the other end closes or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string host(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// One request on a connection of its own; the whole answer.
std::string request(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit = 3000ms) {
  const int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, bytes);
  std::string answer = read_until_closed(fd, limit);
  ::close(fd);
  return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string post_input(std::uint16_t port, const std::string& json) {
  return status_line(request(port, "POST /api/input HTTP/1.1\r\n" + host(port) + "Content-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json));
}

TEST(WebRequests, ScanDelimitsRequestsAndRefusesOversizedOnes) {
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  const std::string post = "POST /api/input HTTP/1.1\r\ncontent-length: 5\r\n\r\n";
  const std::string long_head = "GET / HTTP/1.1\r\n" + std::string(WebServer::kMaxHead, 'x');
  struct Case {
    std::string received;
    RequestScan::Kind kind;
    std::size_t size;
    int status;
  } cases[] = {
      {"", RequestScan::kIncomplete, 0, 0},
      {"GET / HTTP/1.1\r\nHost: 1", RequestScan::kIncomplete, 0, 0},
      {get, RequestScan::kComplete, get.size(), 0},
      {get + "GET /next", RequestScan::kComplete, get.size(), 0},  // what follows is not this request's
      {post + "ab", RequestScan::kIncomplete, 0, 0},
      {post + "abcde!", RequestScan::kComplete, post.size() + 5, 0},
      {long_head, RequestScan::kRefused, 0, 431},
      {long_head + "\r\n\r\n", RequestScan::kRefused, 0, 431},
      {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", RequestScan::kRefused, 0, 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", RequestScan::kRefused, 0, 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", RequestScan::kRefused, 0, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", RequestScan::kRefused, 0, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", RequestScan::kRefused, 0, 411},
  };
  for (const Case& c : cases) {
    const RequestScan s = scan_request(c.received);
    EXPECT_EQ(s.kind, c.kind) << c.received.substr(0, 80);
    EXPECT_EQ(s.size, c.size) << c.received.substr(0, 80);
    EXPECT_EQ(s.status, c.status) << c.received.substr(0, 80);
    if (s.kind == RequestScan::kRefused) {
      EXPECT_FALSE(s.reason.empty());
    }
  }
  // The limit itself fits.
  const std::string fits = "GET / HTTP/1.1\r\nX: " + std::string(WebServer::kMaxHead - 23, 'y') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), WebServer::kMaxHead);
  EXPECT_EQ(scan_request(fits).kind, RequestScan::kComplete);
}

TEST(WebRequests, RoutesAnswerOnlyThisServersOwnPage) {
  WebRoutes routes(8040);
  const std::string own = "Host: 127.0.0.1:8040\r\n";
  auto status = [&](const std::string& req) { return status_line(routes.answer(req).bytes); };
  EXPECT_EQ(status("GET / HTTP/1.1\r\n" + own + "\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status("GET / HTTP/1.1\r\nHost: localhost:8040\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(status("GET / HTTP/1.1\r\nHost: evil.example:8040\r\n\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status("GET / HTTP/1.1\r\nHost: 127.0.0.1:8041\r\n\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status("GET / HTTP/1.1\r\n" + own + "Origin: http://evil.example\r\n\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status("GET /nothing HTTP/1.1\r\n" + own + "\r\n"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status("GARBAGE\r\n\r\n"), "HTTP/1.1 400 Bad Request");

  EXPECT_TRUE(routes.answer("GET /api/events HTTP/1.1\r\n" + own + "\r\n").event_stream);
  const WebAnswer foreign = routes.answer("GET /api/events HTTP/1.1\r\n" + own + "Origin: http://localhost:1\r\n\r\n");
  EXPECT_FALSE(foreign.event_stream);
  EXPECT_EQ(status_line(foreign.bytes), "HTTP/1.1 403 Forbidden");

  auto post = [&](const std::string& body) {
    return status("POST /api/input HTTP/1.1\r\n" + own + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(post(R"({"type":"key","key":"A","down":true})"), "HTTP/1.1 200 OK");
  EXPECT_EQ(post(R"({"type":"serial","text":"hello\r"})"), "HTTP/1.1 200 OK");
  for (const char* bad : {"", "{", R"({"type":"serial","text":""})", R"({"type":"serial","text":5})",
                          R"({"type":"key","key":"G","down":true})"})
    EXPECT_EQ(post(bad), "HTTP/1.1 400 Bad Request") << bad;
}

TEST(WebInputs, SerialMessagesCarryTheirText) {
  std::string error;
  const auto in = parse_web_input(R"({"type":"serial","text":"ab\u0000\r"})", error);
  ASSERT_TRUE(in) << error;
  EXPECT_EQ(in->kind, WebInput::kSerial);
  EXPECT_EQ(in->text, std::string("ab\0\r", 4));
}

// Connections that send a request a byte at a time, each on its own.
struct SlowClients {
  std::vector<int> fds;
  std::atomic<bool> stop = false;
  std::thread thread;
  SlowClients(std::uint16_t port, int n, std::chrono::milliseconds every) {
    for (int i = 0; i < n; ++i) fds.push_back(connect_to(port));
    thread = std::thread([this, port, every] {
      const std::string req = "GET / HTTP/1.1\r\n" + host(port) + std::string(4000, 'x');
      for (std::size_t k = 0; !stop && k < req.size(); ++k) {
        for (const int fd : fds) ::send(fd, &req[k], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~SlowClients() {
    stop = true;
    thread.join();
    for (const int fd : fds) ::close(fd);
  }
};

TEST(WebServerLimits, ThePageIsServedBesideIdleAndSlowConnections) {
  WebServer server(0);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(server.port()));
  SlowClients slow(server.port(), 40, 100ms);
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  const std::string answer = request(server.port(), "GET / HTTP/1.1\r\n" + host(server.port()) + "\r\n", 5000ms);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<canvas id=\"panel\""), std::string::npos);
  // Answered at once, not once the others have timed out.
  EXPECT_LT(took, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const int fd : idle) ::close(fd);
}

TEST(WebServerLimits, IdleAndSlowRequestsAreRefusedAfterTheRequestTime) {
  WebServer server(0, WebLimits{.request_time = 300ms});
  const int idle = connect_to(server.port());
  SlowClients slow(server.port(), 1, 50ms);
  const auto t0 = Clock::now();
  const std::string idle_answer = read_until_closed(idle, 3000ms);
  const std::string slow_answer = read_until_closed(slow.fds[0], 3000ms);
  EXPECT_LT(Clock::now() - t0, 2000ms);
  EXPECT_EQ(status_line(idle_answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(status_line(slow_answer), "HTTP/1.1 408 Request Timeout");
  ::close(idle);
}

TEST(WebServerLimits, HeadersPastTheLimitAre431AndCostNothing) {
  WebServer server(0);
  const std::uint16_t port = server.port();
  // Many short header lines (each fine alone), then a few long ones.
  std::string many = "GET / HTTP/1.1\r\n" + host(port);
  while (many.size() < 64 * 1024) many += "X-A: b\r\n";
  const std::string refused = request(port, many + "\r\n");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_NE(refused.find("16384"), std::string::npos) << refused;

  // A client that goes on sending after the refusal is cut off; the server goes on serving.
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\n" + host(port)));
  const std::string chunk = std::string(1000, 'a') + ": b\r\n";
  std::size_t total = 0;
  while (total < (64U << 20) && send_all(fd, chunk)) total += chunk.size();
  EXPECT_LT(total, 64U << 20) << "the server read everything sent";
  ::close(fd);
  EXPECT_EQ(status_line(request(port, "GET / HTTP/1.1\r\n" + host(port) + "\r\n")), "HTTP/1.1 200 OK");
}

TEST(WebServerLimits, EventStreamsAreCountedAndAStalledOneIsDropped) {
  WebServer server(0, WebLimits{.write_time = 300ms});
  const std::uint16_t port = server.port();
  const std::string events = "GET /api/events HTTP/1.1\r\n" + host(port) + "\r\n";
  // 30 pages that never read: the first 8 are streams, the others are refused.
  std::vector<int> stalled;
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    const int fd = connect_to(port, 4096);
    send_all(fd, events);
    std::this_thread::sleep_for(5ms);
    if (i >= 8) {
      const std::string answer = read_until_closed(fd, 2000ms);
      refused += status_line(answer) == "HTTP/1.1 503 Service Unavailable" && answer.find(" 8 times") != std::string::npos;
      ::close(fd);
    } else {
      stalled.push_back(fd);
    }
  }
  EXPECT_EQ(refused, 22);
  EXPECT_EQ(server.clients(), 8U);

  // The board draws; the streams' frames pile up unread. The page is still served, and the
  // stalled streams are dropped.
  std::vector<std::uint8_t> levels(WebServer::kWidth * WebServer::kHeight);
  const auto give_up = Clock::now() + 5s;
  for (std::uint8_t n = 0; server.clients() > 0 && Clock::now() < give_up; ++n) {
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>((i * 7 + n) & 0xf);
    server.publish_frame(levels.data());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.clients(), 0U) << "stalled streams dropped";
  EXPECT_EQ(status_line(request(port, "GET / HTTP/1.1\r\n" + host(port) + "\r\n")), "HTTP/1.1 200 OK");
  for (const int fd : stalled) ::close(fd);

  // A page that reads gets the stream: the newest frame, then news.
  const int fd = connect_to(port);
  send_all(fd, events);
  const std::string got = read_until_closed(fd, 300ms);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("event: frame\ndata: "), std::string::npos);
  ::close(fd);
}

TEST(WebServerPort, IsNeverShared) {
  WebServer a(0);
  try {
    WebServer b(a.port());
    FAIL() << "a second server on the same port";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("--web"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  // Nor with a program that offers to share it (SO_REUSEPORT).
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_THROW(WebServer(ntohs(addr.sin_port)), InputError);

  // ev40sim says so and stops: bad input, exit 2.
  const auto run = test::run_program({EV40SIM_PATH, "--elf", PROGRAMS_DIR "/lcd_pattern.elf", "--web",
                                      std::to_string(a.port()), "--until", "1ms", "--serial", "none"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("--web"), std::string::npos) << run.err;
  ::close(other);
}


// A run that ends at once (a bad option found after the page was set up, --until 0) destroys the
// server right away: its destructor ends the thread however early.
TEST(WebServerPort, DestroyedRightAfterItWasMadeEndsItsThread) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done] {
    for (int i = 0; i < 100; ++i) WebServer server(0);
    done->set_value();
  }).detach();  // left behind if it hangs: the test fails instead of waiting for ever
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a server destroyed at once never ended its thread";
}

// Every front-end gets the whole console, none replacing another: with a VCD trace beside it the
// board page still shows what the board printed, and the trace still draws each byte.
TEST(WebFrontEndConsole, ReachesThePageBesideAVcdTrace) {
  const std::string dir = ::testing::TempDir() + "web_vcd_console";
  std::filesystem::create_directories(dir);
  const std::string vcd = dir + "/run.vcd", err = dir + "/err.txt";
  const pid_t pid = test::start_program({EV40SIM_PATH, "--elf", PROGRAMS_DIR "/boot_demo.elf", "--web", "0", "--vcd",
                                         vcd, "--vcd-signals", "uart0", "--serial", "none", "--realtime", "--until",
                                         "2s"},
                                        "", err);
  ASSERT_GT(pid, 0);
  // The page's port, from "board page at http://127.0.0.1:PORT/".
  std::uint16_t port = 0;
  for (const auto give_up = Clock::now() + 10s; !port && Clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto at = text.find("board page at http://127.0.0.1:"); at != std::string::npos)
      port = static_cast<std::uint16_t>(std::stoul(text.substr(at + 31)));
  }
  ASSERT_NE(port, 0) << "no board page announced";
  // The console the page is sent, until the run ends and closes the stream.
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /api/events HTTP/1.1\r\n" + host(port) + "\r\n");
  const std::string stream = read_until_closed(fd, 8000ms);
  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string console;
  for (std::size_t at = 0; (at = stream.find("event: console\ndata: \"", at)) != std::string::npos;) {
    at += 22;
    console += stream.substr(at, stream.find('"', at) - at);
  }
  EXPECT_NE(console.find("boot\\ntick 1\\n"), std::string::npos) << "the page's console: " << console;
  // UART0's frames in the trace: "boot\ntick 1\n" alone is a dozen bytes, each with its start bit.
  EXPECT_GE(vcd::read_trace(vcd).edges("uart0_txd", false).size(), 12U);
  std::filesystem::remove_all(dir);
}

// The page's inputs on a board running a branch to itself, the front-end polled every slice.
class WebFrontEndTest : public ::testing::Test {
 protected:
  WebFrontEndTest() {
    std::vector<std::uint8_t> rom = {0xfe, 0xff, 0xff, 0xea};  // b .
    m.log().keep_in_memory(true);
    m.program_rom(rom);
    m.reset(ResetCause::kPower);
    m.set_slice_hook(kPicosPerMs, [this] { web.poll([] { return true; }, {}); });
  }
  std::string post(const std::string& json) { return post_input(web.server().port(), json); }
  std::string key(const char* k, bool down) {
    return post(std::string(R"({"type":"key","key":")") + k + R"(","down":)" + (down ? "true" : "false") + "}");
  }
  // The keypad's presses and releases so far: (key, down, time in ms).
  struct Change {
    std::string key;
    bool down;
    double ms;
  };
  std::vector<Change> key_changes() {
    std::vector<Change> out;
    for (const auto& e : events::parse_events(m.log().lines()))
      if (e.is("input") && e["device"] == "key")
        out.push_back({e["name"], e["down"] == "true", static_cast<double>(e.t) / 1e6});
    return out;
  }

  Machine m;
  WebFrontEnd web{m, 0};
};

TEST_F(WebFrontEndTest, AClickIsAPressTheFirmwareSeesAndAHoldStaysAHold) {
  m.run_for(10 * kPicosPerMs);
  // Down and up before the board has run at all: a click as quick as a click.
  ASSERT_EQ(key("5", true), "HTTP/1.1 200 OK");
  ASSERT_EQ(key("5", false), "HTTP/1.1 200 OK");
  m.run_for(500 * kPicosPerMs);
  // Held 400 ms.
  ASSERT_EQ(key("7", true), "HTTP/1.1 200 OK");
  m.run_for(400 * kPicosPerMs);
  ASSERT_EQ(key("7", false), "HTTP/1.1 200 OK");
  m.run_for(100 * kPicosPerMs);

  const auto c = key_changes();
  ASSERT_EQ(c.size(), 4U);
  EXPECT_EQ(c[0].key, "5");
  EXPECT_TRUE(c[0].down);
  EXPECT_FALSE(c[1].down);
  EXPECT_GE(c[1].ms - c[0].ms, 150.0);
  EXPECT_LE(c[1].ms - c[0].ms, 152.0);
  EXPECT_EQ(c[2].key, "7");
  EXPECT_GE(c[3].ms - c[2].ms, 400.0);
  EXPECT_LE(c[3].ms - c[2].ms, 402.0);
}

TEST_F(WebFrontEndTest, ClicksWhilePausedWaitAndApplyInTurnOnResume) {
  m.run_for(10 * kPicosPerMs);
  ASSERT_EQ(post(R"({"type":"pause"})"), "HTTP/1.1 200 OK");
  for (const char* k : {"1", "2"}) {
    ASSERT_EQ(key(k, true), "HTTP/1.1 200 OK");
    ASSERT_EQ(key(k, false), "HTTP/1.1 200 OK");
  }
  int polls = 0;
  EXPECT_TRUE(web.poll([&] { return ++polls > 3; }, {}));  // paused: returns only on quit
  EXPECT_TRUE(key_changes().empty()) << "nothing applied while paused";
  EXPECT_EQ(web.waiting(), 4U);

  ASSERT_EQ(post(R"({"type":"resume"})"), "HTTP/1.1 200 OK");
  m.run_for(1000 * kPicosPerMs);
  const auto c = key_changes();
  ASSERT_EQ(c.size(), 4U);
  EXPECT_EQ(c[0].key + c[2].key, "12");
  EXPECT_GE(c[1].ms - c[0].ms, 150.0);
  EXPECT_GE(c[2].ms - c[1].ms, 250.0) << "the second click waits for the gap after the first";
  EXPECT_GE(c[3].ms - c[2].ms, 150.0);
  EXPECT_EQ(web.waiting(), 0U);
}

TEST_F(WebFrontEndTest, TextTypedOnThePageReachesUart0) {
  // UART0 receiving in polled mode with its FIFO, as the firmware sets it.
  m.uart0().write(0x08, 0x1, 4);  // UFCON0: FIFO on
  m.uart0().write(0x04, 0x5, 4);  // UCON0: receive and transmit polled
  ASSERT_EQ(post(R"({"type":"serial","text":"hi\r"})"), "HTTP/1.1 200 OK");
  m.run_for(20 * kPicosPerMs);
  EXPECT_EQ(*m.uart0().stable_read(0x18, 4) & 0xf, 3U) << "UFSTAT0: three bytes received";
}

}  // namespace
}  // namespace ev40

namespace ev40 {
namespace {

// `make run`'s command line (make -n prints it without running anything).
std::string make_run_line(const std::vector<std::string>& vars) {
  std::vector<std::string> args{"make", "-s", "-n", "-C", TESTS_DIR "/..", "run"};
  args.insert(args.end(), vars.begin(), vars.end());
  const auto r = test::run_program(args);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("ev40sim --elf") != std::string::npos) return line.substr(line.find("--elf"));
  return "(no ev40sim line: " + r.err + ")";
}

TEST(MakeRun, TakesThePagePortFromWebPortOrEv40simArgsElseAFreeOne) {
  const std::string elf = "--elf build/host/firmware/firmware.elf ";
  EXPECT_EQ(make_run_line({}), elf + "--web 0 ");
  EXPECT_EQ(make_run_line({"EV40SIM_ARGS=--log events.jsonl"}), elf + "--web 0 --log events.jsonl");
  EXPECT_EQ(make_run_line({"EV40SIM_ARGS=--web 8040"}), elf + " --web 8040");
  EXPECT_EQ(make_run_line({"EV40SIM_ARGS=--web=8040"}), elf + " --web=8040");
  EXPECT_EQ(make_run_line({"WEB_PORT=8041"}), elf + "--web 8041 ");
}

}  // namespace
}  // namespace ev40
