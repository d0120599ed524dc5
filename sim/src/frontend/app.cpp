#include "frontend/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/push_buttons.h"
#include "core/elf.h"
#include "core/errors.h"
#include "board/s3cev40.h"
#include "frontend/gdb_server.h"
#include "frontend/options.h"
#include "frontend/pacer.h"
#include "frontend/picture.h"
#include "frontend/scenario.h"
#include "frontend/serial_backend.h"
#include "frontend/steps/steps.h"
#include "frontend/terminal.h"
#include "frontend/vcd.h"
#include "frontend/web_frontend.h"

namespace ev40 {

namespace {

// Virtual time between two looks at the outside world (pacing, keys, console input).
constexpr Picos kSlice = kPicosPerMs;

void say(const std::string& text) { std::cerr << "ev40sim: " << text << std::endl; }

// An output file may be a file, a device (/dev/null) or a pipe someone reads; a directory, or a
// FIFO nobody reads (opening it would wait for ever), is bad input.
void check_output(const std::string& option, const std::string& path) {
  const std::string name = option + (option.ends_with(':') ? "" : " ") + path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;  // created when opened; errors are reported then
  if (S_ISDIR(st.st_mode)) throw InputError(name + ": is a directory, not a file");
  if (S_ISFIFO(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw InputError(name + ": is a FIFO that nobody reads");
    ::close(fd);
  }
}

// The interactive front-end on a terminal: keys to the keypad, the push buttons and console bytes,
// Ctrl-] to quit.
class Keyboard {
 public:
  Keyboard(Machine& m, bool keys_to_console) : m_(m), keys_to_console_(keys_to_console), raw_(STDIN_FILENO) {}

  bool quit() const { return quit_; }
  void poll() {
    const Picos now = m_.now();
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

// When the status line is drawn again (every kStatusEvery of wall time) and the speed then: the
// virtual time against the wall time since the previous drawing.
class StatusClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStatusEvery = std::chrono::milliseconds(100);
  explicit StatusClock(Picos now) : wall_(Clock::now()), virtual_(now) {}
  std::optional<double> due(Picos now) {
    const auto wall = Clock::now();
    if (wall - wall_ < kStatusEvery) return std::nullopt;
    const double seconds = std::chrono::duration<double>(wall - wall_).count();
    const double speed = static_cast<double>(now - virtual_) / static_cast<double>(kPicosPerS) / seconds;
    wall_ = wall;
    virtual_ = now;
    return speed;
  }

 private:
  Clock::time_point wall_;
  Picos virtual_;
};

StatusInfo status_of(Machine& m, double speed) {
  StatusInfo i;
  i.left_led = m.leds().left();
  i.right_led = m.leds().right();
  i.segments = m.segments().value();
  if (m.buttons().down(PushButtons::kLeft)) i.held += "[ ";
  if (m.buttons().down(PushButtons::kRight)) i.held += "] ";
  for (unsigned k = 0; k < Keypad::kKeys; ++k)
    if (m.keypad().down(k)) i.held += std::string(Keypad::key_name(k)) + " ";
  if (!i.held.empty()) i.held.pop_back();
  i.now = m.now();
  i.speed = speed;
  return i;
}

// The run --expect-text and --fail-text describe: the forbidden texts watched from the start, the
// expected ones waited for in order (each within the default wait, or by --until), or, with
// forbidden texts alone, the run to --until.
Scenario command_line_scenario(const Options& o) {
  Scenario s;
  s.file = "command line";
  s.name = "command line";
  s.timeout = kNever;
  auto add = [&s](std::unique_ptr<Step> step, const char* name) {
    step->name = name;
    s.steps.push_back(std::move(step));
  };
  for (const std::string& text : o.fail_texts) add(make_expect_no_serial(text), "--fail-text");
  for (const std::string& text : o.expect_texts)
    add(make_wait_serial(text, o.until ? kNever : kDefaultWaitTimeout), "--expect-text");
  if (o.expect_texts.empty()) add(make_delay(*o.until), "--until");
  return s;
}

int run(const Options& o) {
  if (o.help) {
    std::cout << usage_text();
    return kExitOk;
  }
  if (o.version) {
    std::cout << version_text();
    return kExitOk;
  }

  // Everything the run needs is read and checked before the board starts; a file option's
  // messages name the option.
  auto named = [](const char* option, auto load) {
    try {
      return load();
    } catch (const InputError& e) {
      throw InputError(std::string(option) + " " + e.what());
    }
  };
  std::optional<ElfImage> elf;
  std::vector<std::uint8_t> rom;
  if (!o.elf.empty()) {
    elf = named("--elf", [&] { return load_elf(o.elf); });
  } else {
    rom = named("--rom", [&] { return read_file(o.rom, Machine::kRomSize, "the 2 MB flash"); });
    if (rom.empty()) throw InputError("--rom " + o.rom + ": empty ROM image");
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
  if (!o.script.empty()) {
    const auto text = named("--script", [&] { return read_file(o.script, kMaxScenarioSize); });
    scenario = parse_scenario(std::string(text.begin(), text.end()), o.script, elf ? &*elf : nullptr, &m);
  }
  if (!o.expect_texts.empty() || !o.fail_texts.empty()) scenario = command_line_scenario(o);
  if (!o.log.empty()) check_output("--log", o.log);
  if (!o.screenshot.empty()) check_output("--screenshot", o.screenshot);
  if (o.serial.kind == SerialSpec::kFile) check_output("--serial file:", o.serial.path);

  const bool interactive = !scenario && ::isatty(STDIN_FILENO);
  auto serial = make_serial_backend(o.serial, !interactive && !scenario);
  if (const std::string a = serial->announcement(); !a.empty()) say(a);
  if (o.serial.kind == SerialSpec::kTcp && o.serial.wait) {
    say("the board waits for a client to connect (tcp:PORT,nowait runs at once)");
    serial->wait_for_client();
  }
  if (o.trace)
    m.log().set_trace(o.trace, [](const std::string& line) { std::cerr << "ev40sim: trace " << line << std::endl; });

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

  std::optional<VcdTracer> vcd;
  if (!o.vcd.empty()) {
    vcd.emplace(m, o.vcd, o.vcd_signals, o.vcd_timescale.value_or(kDefaultVcdTimescale));
    m.set_serial_sink([&serial, &vcd, &web](std::uint8_t b) {
      serial->put(b);
      vcd->uart0_byte(b);
      if (web) web->console(b);
    });
  }

  std::optional<GdbServer> gdb;
  if (o.gdb) {
    gdb.emplace(m, *o.gdb);
    say("GDB remote target on 127.0.0.1:" + std::to_string(gdb->port()) +
        (o.gdb_wait ? " (the board waits for the debugger)" : ""));
    if (o.gdb_wait) gdb->hold_at_start();
  }

  std::optional<Keyboard> keyboard;
  std::optional<StatusLine> status_line;
  if (interactive) {
    keyboard.emplace(m, o.serial.kind == SerialSpec::kStdio);
    say("keys 0-9 and a-f: the keypad; '[' left button, ']' right button (hold the key to hold it); "
        "Ctrl-] quits");
    if (o.status_line && ::isatty(STDOUT_FILENO)) status_line.emplace(STDOUT_FILENO);
  }
  StatusClock status_clock(m.now());
  std::optional<Pacer> pacer;
  if (o.realtime) pacer.emplace(m.now());
  if (pacer || keyboard || serial->has_input() || gdb || vcd || web) {
    m.set_slice_hook(kSlice, [&] {
      serial->flush();
      if (pacer) pacer->pace(m.now());
      if (serial->has_input())
        if (const std::string in = serial->poll(); !in.empty()) m.serial_input(in);
      if (keyboard) keyboard->poll();
      if (status_line)
        if (const auto speed = status_clock.due(m.now())) status_line->show(status_of(m, *speed));
      if (gdb) gdb->poll();
      if (web) {
        const bool was_paused = web->poll([&] { return keyboard && keyboard->quit(); },
                                          [&] { if (keyboard) keyboard->poll(); });
        if (was_paused && pacer) pacer->restart(m.now());  // wall time spent paused is not caught up
      }
      if (vcd) vcd->flush();
    });
  }
  if (gdb) {
    gdb->set_idle_hook([&] { serial->flush(); });
    gdb->set_resume_hook([&] {
      if (pacer) pacer->restart(m.now());
    });
  }

  const Picos until = o.until.value_or(kNever);
  int status = kExitOk;
  bool killed = false;
  try {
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
      status_line.reset();
      keyboard.reset();  // the terminal's own mode is back before the last words
      if (stop == Machine::Stop::kFault) {
        say("emulation fault: " + m.fault());
        status = kExitFault;
      }
    }
  } catch (const DebuggerKill&) {
    serial->flush();
    status_line.reset();
    keyboard.reset();
    killed = true;
  }
  if (gdb && !killed) gdb->finish(status);
  if (vcd) vcd->finish();
  if (!o.screenshot.empty()) write_png(o.screenshot, GreyImage(LcdController::kWidth, LcdController::kHeight, m.lcd().levels()));
  if (killed) {
    say("the debugger ended the run at " + format_time(m.now()));
    return kExitOk;
  }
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
