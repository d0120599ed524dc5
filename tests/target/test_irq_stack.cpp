// The deepest use of the 256-byte IRQ stack while every handler of the firmware runs with its
// longest path: counted revolutions that each complete a kilometre (three trace lines and a
// history push), and push-button presses, holds with auto-repeat and releases meanwhile.
#include <iostream>

#include "board/push_buttons.h"
#include "target/target_fixture.h"

namespace kivo {
namespace {

using ev40::PushButtons;

constexpr Picos kPeriod = 1136 * 64_us;  // revolution at speed index 99

class IrqStack : public BoardBooted {};

TEST_F(IrqStack, DeepestUseWithinItsRoom) {
  t.paint_stack(ev40::Cpu::kIrq);
  t.write("WHEEL_PERIMETER", 231, 4);
  t.write("RUNNING", 1, 1);
  t.call("startWheelEmulator", {t.address_of("wheelTickHandler"), 99});

  // Button actions at revolution numbers: left held 1.5 s, a right tap, both tapped together.
  const struct {
    int at;
    PushButtons::Button button;
    bool down;
  } actions[] = {
      {2, PushButtons::kLeft, true},   {22, PushButtons::kLeft, false}, {28, PushButtons::kRight, true},
      {30, PushButtons::kRight, false}, {36, PushButtons::kLeft, true},  {36, PushButtons::kRight, true},
      {38, PushButtons::kLeft, false},  {38, PushButtons::kRight, false},
  };
  const std::size_t from = board().serial_output().size();
  for (int rev = 0; rev < 45; ++rev) {
    for (const auto& a : actions)
      if (a.at == rev) board().buttons().set(a.button, a.down);
    // Every lap completes a kilometre.
    const std::uint32_t km = t.read("LAST_KILOMETER_NO", 2);
    t.write("TOTAL_DISTANCE", (km + 1) * 100000 - 100, 4);
    t.run_for(kPeriod);
  }
  const std::string traces = board().serial_output().substr(from);
  ASSERT_GE(t.read("LAST_KILOMETER_NO", 2), 30u) << traces;
  // 99, held left: 98 then five repeats; right tap: 94; both: 93.
  ASSERT_EQ(t.read("_ZL2ci", 1), 93u) << "the button handlers did not all run";

  const std::uint32_t used = t.stack_used(ev40::Cpu::kIrq);
  RecordProperty("irq_stack_bytes", static_cast<int>(used));
  std::cout << "IRQ stack: deepest use " << used << " of " << ev40::Target::stack_room(ev40::Cpu::kIrq)
            << " bytes\n";
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, ev40::Target::stack_room(ev40::Cpu::kIrq)) << "the whole stack was used: it may have overflowed";
}

}  // namespace
}  // namespace kivo
