// Fixture of the system tests: runs the ev40sim program on a scenario of this directory, as a
// user would, and reads back its exit status, its messages, the console and the event log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_reader.h"
#include "common/run_program.h"

namespace kivo {

using ev40::events::Event;
using ev40::events::parse_event;

struct SimRun {
  int status = -1;      // exit status of ev40sim
  std::string errors;   // its stderr
  std::string console;  // everything the board sent on UART0
  std::string log;      // the event log as written
  std::vector<Event> events;

  std::vector<Event> of_type(std::string_view type) const { return ev40::events::of_type(events, type); }
  std::vector<Event> led(std::string_view which) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.is_led(which)) out.push_back(e);
    return out;
  }
  // Time of the first console line equal to `text`; fails the test if there is none.
  std::uint64_t line_time(std::string_view text) const {
    for (const auto& e : events)
      if (e.is("serial") && e["line"] == text) return e.t;
    ADD_FAILURE() << "no console line \"" << text << "\"";
    return 0;
  }
  // Time of the first push or release of `button`.
  std::uint64_t input_time(std::string_view button, bool down) const {
    for (const auto& e : events)
      if (e.is("input") && e["name"] == button && (e["down"] == "true") == down) return e.t;
    ADD_FAILURE() << "no input of the " << button << " button";
    return 0;
  }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Ev40sim : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests' names hold slashes: one folder all the same.
    std::string name = "kivo-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(getpid());
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `ev40sim <image> --script SCENARIO_DIR/<scenario> --log ... --serial file:... <extra>`
  // (an absolute path as it is; no --script for an empty one).
  // `image` is e.g. {"--elf", FIRMWARE_ELF}.
  SimRun run(const std::vector<std::string>& image, const std::string& scenario,
          const std::vector<std::string>& extra = {}) {
    const auto log = dir_ / "events.jsonl", console = dir_ / "console.txt", errors = dir_ / "stderr.txt";
    std::vector<std::string> args{EV40SIM_PATH};
    args.insert(args.end(), image.begin(), image.end());
    if (!scenario.empty()) {
      args.push_back("--script");
      args.push_back(scenario.starts_with('/') ? scenario : std::string(SCENARIO_DIR) + "/" + scenario);
    }
    for (const std::string& a : {std::string("--log"), log.string(), std::string("--serial"), "file:" + console.string()})
      args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());

    SimRun r;
    const pid_t pid = ev40::test::start_program(args, "/dev/null", errors.string());
    if (pid < 0) {
      ADD_FAILURE() << "cannot run " << EV40SIM_PATH;
      return r;
    }
    const ev40::test::ProcessEnd end = ev40::test::wait_process(pid);
    r.status = end.signal ? 128 + end.signal : end.status;
    r.errors = read_text(errors);
    r.console = read_text(console);
    r.log = read_text(log);
    std::istringstream text(r.log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    r.events = ev40::events::parse_events(lines);
    return r;
  }

  SimRun run_elf(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    return run({"--elf", FIRMWARE_ELF}, scenario, extra);
  }

  // A directory of this test's own, removed after it.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The scenario ran to its end with every step passed.
inline ::testing::AssertionResult passed(const SimRun& r) {
  if (r.status == 0 && r.errors.find("passed") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit status " << r.status << "\n" << r.errors;
}

// The fatal stop's blink after `from` (ns): the 7-segment latch alternates 0x70 and 0xff, and
// with each write both LEDs turn on (0x70) or off (0xff) before the next one; at least
// `cycles` full periods.
inline void expect_fatal_blink(const std::vector<Event>& events, std::uint64_t from, unsigned cycles = 3) {
  bool left = false, right = false;  // LEDs are off at reset; the log records each change
  int expected_segments = 0x70;
  unsigned writes = 0, left_changes = 0, right_changes = 0;
  auto check_half_period = [&] {
    if (writes == 0) return;
    const bool lit = expected_segments == 0xff;  // the half period that just ended
    EXPECT_EQ(left, lit) << "left LED in half period " << writes;
    EXPECT_EQ(right, lit) << "right LED in half period " << writes;
  };
  for (const auto& e : events) {
    if (e.is_led("left")) {
      left_changes += e.t >= from && left != e.on();
      left = e.on();
    } else if (e.is_led("right")) {
      right_changes += e.t >= from && right != e.on();
      right = e.on();
    } else if (e.is("segments") && e.t >= from) {
      check_half_period();
      EXPECT_EQ(static_cast<int>(e.number("value")), expected_segments) << "segments write " << writes;
      expected_segments = expected_segments == 0x70 ? 0xff : 0x70;
      ++writes;
    }
  }
  EXPECT_GE(writes, 2 * cycles) << "the 7-segment display does not blink";
  EXPECT_GE(left_changes, 2 * cycles - 1) << "the left LED does not blink";
  EXPECT_GE(right_changes, 2 * cycles - 1) << "the right LED does not blink";
}

}  // namespace kivo
