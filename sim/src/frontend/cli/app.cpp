#include "frontend/cli/app.h"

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
#include "core/coverage.h"
#include "frontend/scenario/coverage.h"
#include "frontend/hostio/gdb_server.h"
#include "frontend/cli/options.h"
#include "frontend/hostio/pacer.h"
#include "frontend/scenario/picture.h"
#include "frontend/scenario/scenario.h"
#include "frontend/hostio/serial_backend.h"
#include "frontend/scenario/steps/steps.h"
#include "frontend/cli/suite.h"
#include "frontend/hostio/terminal.h"
#include "frontend/hostio/vcd.h"
#include "frontend/hostio/web_frontend.h"

namespace ev40 {

namespace {

// Virtual time between two looks at the outside world (pacing, keys, console input), and between
// two looks for a stop signal when there is nothing else to look at.
constexpr Picos kSlice = kPicosPerMs;
constexpr Picos kStopSlice = 10 * kPicosPerMs;

void say(const std::string& text) { std::cerr << "ev40sim: " << text << std::endl; }

// An output file may be a file, a device (/dev/null) or a pipe someone reads; a directory, or a
// FIFO nobody reads (opening it would wait for ever), is bad input.
void check_output(const std::string& option, const std::string& path) {
  const std::string name = option + (option.ends_with(':') ? "" : " ") + path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;  // created when opened; errors are reported then
  if (S_ISDIR(st.st_mode)) throw InputError(name + ": is a folder, not a file");
  if (S_ISFIFO(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw InputError(name + ": is a FIFO that nobody reads");
    ::close(fd);
  }
}

// The interactive front-end on a terminal: keys to the keypad, the push buttons and console bytes,
// Ctrl-] to quit. Typed keys queue as presses (KeyQueue); while the board is paused or halted
// they are read and queued, and their presses start once it runs again.
class Keyboard {
 public:
  Keyboard(Machine& m, bool keys_to_console) : m_(m), keys_to_console_(keys_to_console), raw_(STDIN_FILENO) {}

  bool quit() const { return quit_; }
  std::size_t queued() const { return keys_.queued(); }
  // Reads what was typed; unless `paused`, presses and releases what is due now.
  void poll(bool paused = false) {
    const auto wall = KeyQueue::Clock::now();
    std::string chunk;
    read_available(STDIN_FILENO, chunk);
    bool same_chunk = false, dropped = false;
    for (const auto& a : KeyDecoder::decode(chunk)) {
      switch (a.kind) {
        case KeyDecoder::Action::kButton:
          if (!keys_.typed(a.button == PushButtons::kLeft ? KeyQueue::kLeftButton : KeyQueue::kRightButton, wall,
                           same_chunk))
            dropped = true;
          break;
        case KeyDecoder::Action::kKey:
          if (!keys_.typed(a.key, wall, same_chunk)) dropped = true;
          break;
        case KeyDecoder::Action::kQuit:
          quit_ = true;
          request_quit();
          break;
        case KeyDecoder::Action::kSerial:
          keys_.other();
          if (keys_to_console_) m_.serial_input(a.bytes);  // the UART takes them in virtual time
          break;
      }
      same_chunk = true;
    }
    if (dropped && ::isatty(STDOUT_FILENO)) {
      const ssize_t n = ::write(STDOUT_FILENO, "\a", 1);  // the queue is full: the key is not taken
      (void)n;
    }
    if (paused) return;
    for (const auto& c : keys_.step(m_.now(), wall)) {
      if (c.input == KeyQueue::kLeftButton) m_.buttons().set(PushButtons::kLeft, c.down);
      else if (c.input == KeyQueue::kRightButton) m_.buttons().set(PushButtons::kRight, c.down);
      else m_.keypad().press(c.input, c.down);
    }
  }

 private:
  Machine& m_;
  bool keys_to_console_;
  RawTerminal raw_;
  KeyQueue keys_;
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

StatusInfo status_of(Machine& m, double speed, std::size_t queued, bool paused) {
  StatusInfo i;
  i.queued = queued;
  i.paused = paused;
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

// The progress of a scenario on a terminal's stderr: one line, drawn again every 100 ms of wall
// time with the step, the virtual time and the speed, and taken away before anything else is
// written there or on the console (when that is the same terminal) and at the end.
class ProgressLine {
 public:
  // `console_here`: the console is printed on the same terminal.
  ProgressLine(Picos now, bool console_here) : status_(now), console_here_(console_here) {}
  // The console is about to print `byte`; the line is drawn only at the start of a console line.
  void console(std::uint8_t byte) {
    if (!console_here_) return;
    clear();
    at_line_start_ = byte == '\n';
  }
  void show(const ScenarioRunner& runner, std::size_t steps, Picos now) {
    const auto speed = status_.due(now);
    if (!speed || !at_line_start_) return;
    char text[160];
    std::snprintf(text, sizeof text, "\rev40sim: step %d of %zu, %.3f s, x%.2f\x1b[K", runner.step_number(), steps,
                  static_cast<double>(now) / static_cast<double>(kPicosPerS), *speed);
    write_err(text);
    shown_ = true;
  }
  void clear() {
    if (shown_) write_err("\r\x1b[K");
    shown_ = false;
  }
  ~ProgressLine() { clear(); }

 private:
  static void write_err(const char* text) { std::cerr << text << std::flush; }
  StatusClock status_;
  bool console_here_;
  bool shown_ = false, at_line_start_ = true;
};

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
  if (!o.suite.empty()) return run_suite(o);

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
  cfg.eeprom_label = "--eeprom";  // every message about the file names the option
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
  // Coverage counts from the first instruction on; the hook is in place before anything is translated.
  std::optional<CodeMap> code_map;
  std::optional<CodeCounter> coverage;
  if (!o.coverage.empty()) {
    check_output("--coverage", o.coverage);
    code_map = read_code_map(o.elf, *elf);
    coverage.emplace(m.cpu(), code_map->base, code_map->conditions, code_map->targets);
  }

  const bool interactive = !scenario && ::isatty(STDIN_FILENO);
  // From here on SIGINT and SIGTERM end the run as its end would: every output finished.
  StopSignals stop_signals;
  std::unique_ptr<SerialBackend> serial;
  try {
    serial = make_serial_backend(o.serial, !interactive && !scenario);
  } catch (const InputError& e) {
    throw InputError(std::string("--serial: ") + e.what());
  }
  if (const std::string a = serial->announcement(); !a.empty()) say(a);
  if (o.serial.kind == SerialSpec::kTcp && o.serial.wait) {
    say("the board waits for a client to connect (tcp:PORT,nowait runs at once)");
    serial->wait_for_client();
    if (const int sig = stop_signal()) {
      say("stopped by " + signal_name(sig) + " while waiting for a client");
      return 128 + sig;
    }
  }
  // A scenario's progress on stderr, when that is a terminal.
  std::optional<ProgressLine> progress;
  const ScenarioRunner* runner_now = nullptr;
  if (scenario && !o.script.empty() && ::isatty(STDERR_FILENO))
    progress.emplace(m.now(), o.serial.kind == SerialSpec::kStdio && ::isatty(STDOUT_FILENO));
  if (o.trace)
    m.log().set_trace(o.trace, [&progress](const std::string& line) {
      if (progress) progress->clear();
      std::cerr << "ev40sim: trace " << line << std::endl;
    });

  if (!o.log.empty() && !m.log().open(o.log)) throw InputError("--log " + o.log + ": cannot open the event log");
  std::optional<WebFrontEnd> web;
  if (o.web) {
    web.emplace(m, *o.web);
    say("board page at " + web->url());
  }

  try {
    if (elf && o.load) {
      m.debugger_start(elf->flat, elf->base, elf->entry);
    } else {
      m.program_rom(elf ? std::span<const std::uint8_t>(elf->flat) : std::span<const std::uint8_t>(rom));
      m.reset(ResetCause::kPower);
    }
  } catch (const InputError& e) {
    throw InputError((elf ? "--elf " + o.elf : "--rom " + o.rom) + ": " + e.what());
  }

  std::optional<VcdTracer> vcd;
  if (!o.vcd.empty())
    named("--vcd", [&] { return &vcd.emplace(m, o.vcd, o.vcd_signals, o.vcd_timescale.value_or(kDefaultVcdTimescale)); });

  m.set_serial_sink([&serial, &web, &vcd, &progress](std::uint8_t b) {
    if (progress) progress->console(b);
    serial->put(b);
    if (web) web->console(b);
    if (vcd) vcd->uart0_byte(b);
  });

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
  double last_speed = 0;
  auto show_status = [&](bool paused) {
    if (!status_line) return;
    if (const auto speed = status_clock.due(m.now())) last_speed = paused ? 0 : *speed;
    else if (!StatusLine::resized() && !paused) return;
    status_line->show(status_of(m, last_speed, keyboard ? keyboard->queued() : 0, paused));
  };
  // Between slices, and while the board waits (paused, halted): the end of the run asked from
  // outside unwinds to the finish below.
  bool running = false;  // inside the run below, where StopRequested is caught
  auto check_stop = [&running] {
    if (running && quit_requested()) throw StopRequested{stop_signal()};
  };
  std::optional<Pacer> pacer;
  if (o.realtime) pacer.emplace(m.now());
  const bool io = pacer || keyboard || serial->has_input() || gdb || vcd || web || progress;
  // Without anything to look at, slices are only for a stop signal: a coarse slice costs nothing.
  m.set_slice_hook(io ? kSlice : kStopSlice, [&] {
    serial->flush();
    if (pacer) pacer->pace(m.now());
    // Input is read only while the board's queue has room: a peer sending faster waits.
    if (const std::size_t queued = m.serial_input_pending(); serial->has_input() && queued < kSerialInputWindow)
      if (const std::string in = serial->poll_input(kSerialInputWindow - queued); !in.empty()) m.serial_input(in);
    if (keyboard) keyboard->poll();
    show_status(false);
    if (gdb) gdb->poll();
    if (web) {
      const bool was_paused = web->poll([&] { return quit_requested(); },
                                        [&] {
                                          if (keyboard) keyboard->poll(true);
                                          show_status(true);
                                        });
      if (was_paused && pacer) pacer->restart(m.now());  // wall time spent paused is not caught up
    }
    if (vcd) vcd->flush();
    if (progress && runner_now) progress->show(*runner_now, scenario->steps.size(), m.now());
    if (!keyboard || stop_signal()) check_stop();  // Ctrl-] alone ends an interactive run where it is
  });
  if (gdb) {
    // While the board is halted or waits for a debugger, Ctrl-] on the terminal still quits.
    gdb->set_idle_hook([&] {
      serial->flush();
      if (keyboard) keyboard->poll(true);
      check_stop();
    });
    gdb->set_quit_request([&] { return quit_requested(); });
    gdb->set_resume_hook([&] {
      if (pacer) pacer->restart(m.now());
    });
  }

  const Picos until = o.until.value_or(kNever);
  int status = kExitOk;
  bool killed = false;
  int stopped_by = -1;  // the signal that ended the run (0: Ctrl-] while waiting)
  std::string stopped_where;
  // The terminal's own mode is back before the last words.
  auto leave_terminal = [&] {
    running = false;
    serial->flush();
    status_line.reset();
    keyboard.reset();
    if (progress) progress->clear();
  };
  running = true;
  try {
    if (scenario) {
      ScenarioRunner runner(m, *scenario, until);
      runner_now = &runner;
      struct Forget {
        const ScenarioRunner*& r;
        ~Forget() { r = nullptr; }
      } forget{runner_now};
      try {
        const auto result = runner.run();
        leave_terminal();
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
      } catch (const StopRequested&) {
        stopped_where = " in step " + std::to_string(runner.step_number()) + " of " +
                        std::to_string(scenario->steps.size());
        throw;
      }
    } else {
      const auto stop = m.run_until(until, [&] { return keyboard && keyboard->quit(); });
      leave_terminal();
      if (stop == Machine::Stop::kFault) {
        say("emulation fault: " + m.fault());
        status = kExitFault;
      }
    }
  } catch (const DebuggerKill&) {
    leave_terminal();
    killed = true;
  } catch (const StopRequested& s) {
    leave_terminal();
    stopped_by = s.signal;
  }
  if (gdb && !killed) gdb->finish(stopped_by > 0 ? 128 + stopped_by : status);
  if (vcd) named("--vcd", [&] { vcd->finish(); return 0; });
  if (coverage)
    named("--coverage", [&] {
      const CodeCounts counts = coverage->counts();
      write_lcov_file(o.coverage, *code_map, counts, "ev40sim");
      say("coverage: " + coverage_totals(*code_map, counts).summary() + " (" + o.coverage + ")");
      return 0;
    });
  if (!o.screenshot.empty())
    named("--screenshot", [&] {
      write_png(o.screenshot, GreyImage(LcdController::kWidth, LcdController::kHeight, m.lcd().levels()));
      return 0;
    });
  if (killed) {
    say("the debugger ended the run at " + format_time(m.now()));
    return kExitOk;
  }
  const bool console_here = o.serial.kind == SerialSpec::kStdio && (interactive || stopped_by >= 0);
  if (console_here && !m.serial_output().empty() && !m.serial_output().ends_with('\n'))
    std::cout << std::endl;  // end the console's unfinished line
  if (stopped_by > 0) {
    say("stopped by " + signal_name(stopped_by) + stopped_where + " at " + format_time(m.now()) +
        "; outputs written");
    return 128 + stopped_by;
  }
  if ((interactive && status == kExitOk) || stopped_by == 0) say("stopped at " + format_time(m.now()));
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
  } catch (const std::bad_alloc&) {
    say("out of memory");  // the readers of input files name the file they were reading
    return kExitFault;
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
    return kExitFault;
  }
}

}  // namespace ev40
