// Skipping idle loops changes nothing a run shows: every scenario of this directory gives the same
// exit status, console output and event log, byte for byte, with and without --no-idle-skip.
#include <algorithm>

#include "system/system_fixture.h"

namespace kivo {
namespace {

std::vector<std::string> scenarios() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(SCENARIO_DIR))
    if (e.path().extension() == ".yaml") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class IdleSkipping : public Ev40sim, public ::testing::WithParamInterface<std::string> {};

TEST_P(IdleSkipping, ChangesNothingTheRunShows) {
  const SimRun skipped = run_elf(GetParam());
  const SimRun executed = run_elf(GetParam(), {"--no-idle-skip"});
  ASSERT_FALSE(executed.log.empty()) << executed.errors;
  EXPECT_EQ(skipped.status, executed.status) << skipped.errors << executed.errors;
  EXPECT_EQ(skipped.console, executed.console);
  // Line by line first, for a readable first difference; then the whole file.
  const auto a = skipped.events, b = executed.events;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    ASSERT_EQ(a[i].t, b[i].t) << "event " << i << " (" << a[i].type << " / " << b[i].type << ")";
  EXPECT_TRUE(skipped.log == executed.log) << "the event logs differ";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, IdleSkipping, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param.substr(0, p.param.size() - 5);
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace kivo
