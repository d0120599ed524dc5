// ev40sim as a program: exit statuses and messages for bad input, step failures and runs, where
// the console goes, and realtime pacing. Each case runs the executable with standard input from
// /dev/null (so never the interactive front-end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/picture.h"

extern char** environ;

namespace ev40 {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, -1 if killed
  std::string out, err;
  std::chrono::milliseconds wall{};
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ev40_app_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    spit(path("loop.bin"), std::string("\xfe\xff\xff\xea", 4));  // b .
    spit(path("empty.bin"), "");
    spit(path("big.bin"), std::string((2U << 20) + 1, '\xff'));
    spit(path("notelf.elf"), "this is not an ELF file\n");
    spit(path("bad.yaml"), "name: bad\nversion: 1\nsteps:\n  - delay: 1ms\n  - frobnicate: 3\n");
    spit(path("failing.yaml"),
         "name: failing\nversion: 1\nsteps:\n  - delay: 5ms\n  - expect-led: {left: on}\n  - delay: 1s\n");
    spit(path("passing.yaml"),
         "name: passing\nversion: 1\nsteps:\n  - delay: 5ms\n  - expect-led: {left: off, right: off}\n");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string path(const std::string& name) { return dir_ + "/" + name; }

  // Runs ev40sim with `args`; kills it after 30 s.
  static Outcome run(const std::vector<std::string>& args) {
    const std::string out = path("stdout"), err = path("stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {EV40SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, EV40SIM_PATH, &fa, nullptr, argv.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      ADD_FAILURE() << "cannot start " << EV40SIM_PATH;
      return o;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "ev40sim did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    o.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }

  static std::string dir_;
};

std::string AppTest::dir_;

const std::string kDemoRom = PROGRAMS_DIR "/boot_demo.bin";
const std::string kDemoElf = PROGRAMS_DIR "/boot_demo.elf";
// What the demo prints in its first 250 ms: "boot", then a tick every 100 ms.
constexpr const char* kDemoConsole = "boot\ntick 1\ntick 2\n";

TEST_F(AppTest, BadUsageAndBadInputAreStatusTwoWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a fragment of stderr
  };
  const Case cases[] = {
      {{}, "give exactly one of --elf FILE and --rom FILE"},
      {{"--rom", path("loop.bin"), "--bogus"}, "unknown option '--bogus'"},
      {{"--rom", path("loop.bin"), "--until", "10"}, "--until: bad time '10'"},
      {{"--rom", path("missing.bin"), "--until", "1ms"}, path("missing.bin")},
      {{"--rom", path("big.bin"), "--until", "1ms"}, "larger than the 2 MB flash"},
      {{"--rom", path("empty.bin"), "--until", "1ms"}, "empty ROM image"},
      {{"--elf", path("notelf.elf"), "--until", "1ms"}, path("notelf.elf")},
      {{"--elf", path("missing.elf"), "--until", "1ms"}, path("missing.elf")},
      {{"--rom", path("loop.bin"), "--script", path("bad.yaml")}, path("bad.yaml") + ":5: unknown step 'frobnicate'"},
      {{"--rom", path("loop.bin"), "--script", path("missing.yaml")}, path("missing.yaml") + ": cannot open"},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--log", path("no/such/dir/log.jsonl")},
       "cannot open the event log"},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--serial", "file:" + path("no/such/dir/out")},
       "cannot open serial output file"},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--eeprom", dir_}, dir_},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--eeprom", path("big.bin")}, path("big.bin")},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--rtc", "2013-02-29 00:00:00"}, "--rtc: invalid clock start"},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--rtc", "yesterday"}, "--rtc"},
      {{"--rom", path("loop.bin"), "--until", "1ms", "--eeprom-write-time", "5"}, "--eeprom-write-time: bad time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.rfind("ev40sim: ", 0), 0U) << o.err;
  }
}

TEST_F(AppTest, RunsEndWithStatusZeroAndAFailedStepWithOne) {
  Outcome o = run({"--rom", path("loop.bin"), "--until", "10ms"});
  EXPECT_EQ(o.status, 0) << o.err;

  o = run({"--rom", path("loop.bin"), "--script", path("failing.yaml"), "--log", path("failing.jsonl")});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find(path("failing.yaml") +
                       ":5: step 2 (expect-led) failed at 0.005000000s: left LED is off, expected on"),
            std::string::npos)
      << o.err;
  const std::string log = slurp(path("failing.jsonl"));
  EXPECT_NE(log.find("{\"t\":5000000,\"type\":\"step\",\"index\":1,\"step\":\"expect-led\",\"ok\":false}"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\"index\":2"), std::string::npos) << "nothing runs after the failed step";

  o = run({"--rom", path("loop.bin"), "--script", path("passing.yaml"), "--log", path("passing.jsonl")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(path("passing.jsonl")),
            "{\"t\":0,\"type\":\"reset\",\"cause\":\"power\"}\n"
            "{\"t\":5000000,\"type\":\"step\",\"index\":0,\"step\":\"delay\",\"ok\":true}\n"
            "{\"t\":5000000,\"type\":\"step\",\"index\":1,\"step\":\"expect-led\",\"ok\":true}\n");
}

TEST_F(AppTest, TheScreenshotIsThePanelWhenTheRunEnds) {
  const Outcome o = run({"--rom", PROGRAMS_DIR "/lcd_pattern.bin", "--until", "200ms", "--screenshot",
                         path("panel.png")});
  ASSERT_EQ(o.status, 0) << o.err;
  const GreyImage panel = read_png(path("panel.png"), 320, 240);
  EXPECT_EQ(panel.at(0, 0), 0);
  EXPECT_EQ(panel.at(319, 0), 15);
  EXPECT_EQ(panel.at(100, 150), 10);

  // A panel never switched on is white.
  ASSERT_EQ(run({"--rom", path("loop.bin"), "--until", "1ms", "--screenshot", path("blank.png")}).status, 0);
  EXPECT_EQ(read_png(path("blank.png"), 320, 240), GreyImage(320, 240));
}

TEST_F(AppTest, TheConsoleGoesToStandardOutputAFileOrNowhere) {
  Outcome o = run({"--rom", kDemoRom, "--until", "250ms"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kDemoConsole);

  o = run({"--rom", kDemoRom, "--until", "250ms", "--serial", "file:" + path("console.txt")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(slurp(path("console.txt")), kDemoConsole);

  o = run({"--rom", kDemoRom, "--until", "250ms", "--serial", "none"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(AppTest, AnElfBootsFromRomOrStartsAsADebuggerWouldAndLendsItsSymbolsToScenarios) {
  Outcome o = run({"--elf", kDemoElf, "--until", "250ms"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kDemoConsole);

  o = run({"--elf", kDemoElf, "--load", "--until", "250ms"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.rfind("boot\ntick 1\n", 0), 0U) << o.out;

  spit(path("symbols.yaml"), R"(name: symbols
version: 1
steps:
  - wait-serial: "tick 2\n"
  - expect-memory: {symbol: ticks, size: 4, value: 2}
  - write-memory: {symbol: ticks, size: 4, value: 6}
  - wait-serial: "tick 7\n"
)");
  o = run({"--elf", kDemoElf, "--script", path("symbols.yaml")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "boot\ntick 1\ntick 2\ntick 7\n");
}

TEST_F(AppTest, RealtimeRunsArePacedToTheWallClock) {
  const Outcome paced = run({"--rom", path("loop.bin"), "--realtime", "--until", "300ms"});
  EXPECT_EQ(paced.status, 0) << paced.err;
  EXPECT_GE(paced.wall.count(), 300);
}

TEST_F(AppTest, HelpListsTheOptions) {
  const Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* option : {"--elf", "--rom", "--load", "--script", "--until", "--log", "--serial", "--realtime",
                             "--fast", "--cpi", "--bounce", "--eeprom"})
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace ev40
