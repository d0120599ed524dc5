// ev40sim against hostile input, as a user runs it: each case is refused with exit status 2 and a
// message saying what and where, or runs to its end; none may hang, read past a buffer or grow
// without bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace ev40 {
namespace {

using test::run_program;

struct HostileInput : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/ev40_hostile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // ev40sim with `args`, killed if it runs longer than `seconds` (then the status is 124).
  static test::ProgramRun ev40sim(std::vector<std::string> args, int seconds = 60) {
    args.insert(args.begin(), {"timeout", "-s", "KILL", std::to_string(seconds), EV40SIM_PATH});
    auto r = run_program(args);
    if (r.status == -1) r.status = 124;  // killed
    return r;
  }
};

const std::string kThumbSpin = PROGRAMS_DIR "/thumb_spin.bin";

// Six bytes of ROM switch to Thumb state and spin on a 2-byte block: virtual time still advances,
// so the run stops at --until and a scenario's timeout still applies.
TEST_F(HostileInput, ThumbCodeCannotStopTime) {
  auto r = ev40sim({"--rom", kThumbSpin, "--until", "1us", "--serial", "none"}, 20);
  EXPECT_EQ(r.status, 0) << r.err;
  r = ev40sim({"--rom", kThumbSpin, "--until", "50ms", "--serial", "none", "--no-idle-skip"}, 20);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string scenario = write("spin.yaml",
                                     "name: spin\nversion: 1\ntimeout: 20ms\nsteps:\n"
                                     "  - wait-serial: never printed\n");
  r = ev40sim({"--rom", kThumbSpin, "--script", scenario}, 20);
  EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
}  // namespace ev40
