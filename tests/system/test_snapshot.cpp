// Snapshots of the running firmware: a board saved mid-run and loaded into a new ev40sim goes on
// exactly as the run that never stopped, and a snapshot that is damaged, of another image or of
// another format version is refused.
#include <yaml-cpp/yaml.h>

#include "system/system_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The records of a log from `from` (ns) on, without the scenario's own step records.
std::vector<std::string> board_records(const SimRun& r, std::uint64_t from) {
  std::vector<std::string> out;
  std::istringstream text(r.log);
  for (std::string line; std::getline(text, line);) {
    const Event e = parse_event(line);
    if (e.t >= from && !e.is("step")) out.push_back(line);
  }
  return out;
}

// The time of the first step record of step `name`.
std::uint64_t step_time(const SimRun& r, std::string_view name) {
  for (const Event& e : r.of_type("step"))
    if (e["step"] == name) return e.t;
  ADD_FAILURE() << "no step " << name;
  return 0;
}

class Snapshot : public Ev40sim {
 protected:
  // `text` as a scenario of this test's folder, where the system scenarios' pictures are too.
  std::string scenario(const std::string& name, const std::string& text) {
    if (!fs::exists(dir() / "screens")) fs::create_directory_symlink(fs::path(SCENARIO_DIR) / "screens", dir() / "screens");
    std::ofstream(dir() / name) << text;
    return (dir() / name).string();
  }
};

// The ride: the ride screen entered and the ride started at a person's pace, saved at 1.5 s.
constexpr const char* kRideTo15 = R"(name: a ride saved at 1.5 s
version: 1
steps:
  - wait-serial: "DISPLAY: main menu\n"
  - write-memory: {symbol: WHEEL_PERIMETER, size: 4, value: 207}
  - write-memory: {symbol: RUNNING, size: 1, value: 1}
  - press-key: 1
  - wait-text: {x: 50, y: 75, text: "Duration", timeout: 1s}
  - press-key: E
  - delay: 260ms
  - save-state: ride.snap
  - delay: 2500ms
)";

TEST_F(Snapshot, ARideLoadedAtItsSaveGoesOnAsTheRunThatNeverStopped) {
  const std::string script = scenario("ride.yaml", kRideTo15);
  const std::string snap = (dir() / "ride.snap").string();
  const SimRun whole = run({"--elf", FIRMWARE_ELF}, script);
  ASSERT_EQ(whole.status, 0) << whole.errors;
  const std::uint64_t saved = step_time(whole, "save-state");
  EXPECT_GT(saved, 1'000'000'000u);
  EXPECT_LT(saved, 2'000'000'000u);

  // To where the whole run ended: about 4 s.
  const std::string end = std::to_string(saved + 2'500'000'000u) + "ns";
  const SimRun loaded = run({"--elf", FIRMWARE_ELF, "--load-state", snap}, "", {"--until", end});
  ASSERT_EQ(loaded.status, 0) << loaded.errors;
  const auto expected = board_records(whole, saved), got = board_records(loaded, 0);
  // The ride goes on: revolutions, console lines and screens after the save.
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(loaded.console, whole.console.substr(whole.console.size() - loaded.console.size()));
  EXPECT_FALSE(loaded.of_type("screen").empty());
}

}  // namespace
}  // namespace kivo
