// The step tables of the device groups, one file each under steps/. A new group adds its file and
// its table here.
#pragma once

#include "frontend/scenario_parser.h"

namespace ev40 {

StepTable board_steps();   // delay, reset
StepTable serial_steps();  // the console
StepTable panel_steps();   // push buttons, LEDs, 7-segment display
StepTable memory_steps();  // memory and registers
StepTable keypad_steps();  // the keypad
StepTable screen_steps();  // the LCD panel
StepTable eeprom_steps();  // the AT24C04

inline constexpr StepTable (*const kStepGroups[])() = {board_steps,  serial_steps,  panel_steps, memory_steps,
                                                        keypad_steps, screen_steps, eeprom_steps};

}  // namespace ev40
