#include "frontend/app.h"

#include <unistd.h>

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/push_buttons.h"
#include "core/elf.h"
#include "core/errors.h"
#include "board/s3cev40.h"
#include "frontend/options.h"
#include "frontend/pacer.h"
#include "frontend/picture.h"
#include "frontend/scenario.h"
#include "frontend/serial_backend.h"
#include "frontend/terminal.h"
#include "frontend/web_frontend.h"

namespace ev40 {

namespace {

// Virtual time between two looks at the outside world (pacing, keys, console input).
constexpr Picos kSlice = kPicosPerMs;

void say(const std::string& text) { std::cerr << "ev40sim: " << text << std::endl; }

// The interactive front-end on a terminal: keys to the keypad, the push buttons and console bytes,
// Ctrl-] to quit.
class Keyboard {
 public:
  Keyboard(Machine& m, bool keys_to_console) : m_(m), keys_to_console_(keys_to_console), raw_(STDIN_FILENO) {}

  bool quit() const { return quit_; }
  void poll() {
    const auto now = ButtonHold::Clock::now();
    std::string chunk;
    read_available(STDIN_FILENO, chunk);
    for (const auto& a : KeyDecoder::decode(chunk)) {
      switch (a.kind) {
        case KeyDecoder::Action::kButton:
          if (holds_[a.button].press(now)) m_.buttons().set(a.button, true);
          break;
        case KeyDecoder::Action::kKey:
          if (key_holds_[a.key].press(now)) m_.keypad().press(a.key, true);
          break;
        case KeyDecoder::Action::kQuit:
          quit_ = true;
          break;
        case KeyDecoder::Action::kSerial:
          if (keys_to_console_) m_.serial_input(a.bytes);
          break;
      }
    }
    for (unsigned b = 0; b < holds_.size(); ++b)
      if (holds_[b].release_due(now)) m_.buttons().set(static_cast<PushButtons::Button>(b), false);
    for (unsigned k = 0; k < key_holds_.size(); ++k)
      if (key_holds_[k].release_due(now)) m_.keypad().press(k, false);
  }

 private:
  Machine& m_;
  bool keys_to_console_;
  RawTerminal raw_;
  std::array<ButtonHold, 2> holds_;
  std::array<ButtonHold, Keypad::kKeys> key_holds_;
  bool quit_ = false;
};

int run(const Options& o) {
  if (o.help) {
    std::cout << usage_text();
    return kExitOk;
  }

  // Everything the run needs is read and checked before the board starts.
  std::optional<ElfImage> elf;
  std::vector<std::uint8_t> rom;
  if (!o.elf.empty()) {
    elf = load_elf(o.elf);
  } else {
    rom = read_file(o.rom);
    if (rom.empty()) throw InputError(o.rom + ": empty ROM image");
    if (rom.size() > Machine::kRomSize)
      throw InputError(o.rom + ": ROM image of " + std::to_string(rom.size()) + " bytes is larger than the 2 MB flash");
  }
  MachineConfig cfg;
  cfg.cpi = o.cpi;
  cfg.bounce = o.bounce;
  cfg.eeprom_file = o.eeprom;
  if (o.eeprom_write_time) cfg.eeprom_write_time = *o.eeprom_write_time;
  if (o.rtc) cfg.rtc_start = *o.rtc;
  cfg.idle_skip = o.idle_skip;
  Machine m(cfg);  // built, not started: its register tables name registers in the scenario
  std::optional<Scenario> scenario;
  if (!o.script.empty()) scenario = parse_scenario_file(o.script, elf ? &*elf : nullptr, &m);

  const bool interactive = !scenario && ::isatty(STDIN_FILENO);
  auto serial = make_serial_backend(o.serial, !interactive && !scenario);
  if (const std::string a = serial->announcement(); !a.empty()) say(a);

  if (!o.log.empty() && !m.log().open(o.log)) throw InputError(o.log + ": cannot open the event log");
  std::optional<WebFrontEnd> web;
  if (o.web) {
    web.emplace(m, *o.web);
    say("board page at " + web->url());
  }
  m.set_serial_sink([&serial, &web](std::uint8_t b) {
    serial->put(b);
    if (web) web->console(b);
  });

  try {
    if (elf && o.load) {
      m.debugger_start(elf->flat, elf->base, elf->entry);
    } else {
      m.program_rom(elf ? std::span<const std::uint8_t>(elf->flat) : std::span<const std::uint8_t>(rom));
      m.reset(ResetCause::kPower);
    }
  } catch (const InputError& e) {
    throw InputError((elf ? o.elf : o.rom) + ": " + e.what());
  }

  std::optional<Keyboard> keyboard;
  if (interactive) {
    keyboard.emplace(m, o.serial.kind == SerialSpec::kStdio);
    say("keys 0-9 and a-f: the keypad; '[' left button, ']' right button; Ctrl-] quits");
  }
  std::optional<Pacer> pacer;
  if (o.realtime) pacer.emplace(m.now());
  if (pacer || keyboard || serial->has_input() || web) {
    m.set_slice_hook(kSlice, [&] {
      serial->flush();
      if (pacer) pacer->pace(m.now());
      if (serial->has_input())
        if (const std::string in = serial->poll(); !in.empty()) m.serial_input(in);
      if (keyboard) keyboard->poll();
      if (web) {
        const bool was_paused = web->poll([&] { return keyboard && keyboard->quit(); },
                                          [&] { if (keyboard) keyboard->poll(); });
        if (was_paused && pacer) pacer.emplace(m.now());  // wall time spent paused is not caught up
      }
    });
  }

  const Picos until = o.until.value_or(kNever);
  int status = kExitOk;
  if (scenario) {
    ScenarioRunner runner(m, *scenario, until);
    const auto result = runner.run();
    serial->flush();
    switch (result) {
      case ScenarioRunner::Result::kPassed:
        say("scenario \"" + scenario->name + "\" passed (" + std::to_string(scenario->steps.size()) +
            (scenario->steps.size() == 1 ? " step, " : " steps, ") + format_time(m.now()) + ")");
        break;
      case ScenarioRunner::Result::kFailed:
        say(runner.message());
        status = kExitStepFailed;
        break;
      case ScenarioRunner::Result::kFault:
        say(runner.message());
        status = kExitFault;
        break;
    }
  } else {
    const auto stop = m.run_until(until, [&] { return keyboard && keyboard->quit(); });
    serial->flush();
    keyboard.reset();  // the terminal's own mode is back before the last words
    if (stop == Machine::Stop::kFault) {
      say("emulation fault: " + m.fault());
      status = kExitFault;
    }
  }
  if (!o.screenshot.empty()) write_png(o.screenshot, GreyImage(LcdController::kWidth, LcdController::kHeight, m.lcd().levels()));
  if (interactive && status == kExitOk) {
    if (o.serial.kind == SerialSpec::kStdio && !m.serial_output().empty() && !m.serial_output().ends_with('\n'))
      std::cout << std::endl;  // end the console's unfinished line
    say("stopped at " + format_time(m.now()));
  }
  return status;
}

}  // namespace

int run_app(int argc, char** argv) {
  try {
    return run(parse_options(std::vector<std::string>(argv + 1, argv + argc)));
  } catch (const UsageError& e) {
    say(e.what());
    std::cerr << "(ev40sim --help lists the options)" << std::endl;
    return kExitBadInput;
  } catch (const InputError& e) {
    say(e.what());
    return kExitBadInput;
  } catch (const EmulationFault& e) {
    say(std::string("emulation fault: ") + e.what());
    return kExitFault;
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
    return kExitFault;
  }
}

}  // namespace ev40
