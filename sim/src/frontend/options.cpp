#include "frontend/options.h"

#include <charconv>
#include <set>
#include <string_view>

namespace ev40 {

namespace {

enum class Arg { kNone, kValue };

struct OptionDef {
  std::string_view name;
  Arg arg;
};

constexpr OptionDef kOptions[] = {
    {"--elf", Arg::kValue},    {"--rom", Arg::kValue},    {"--load", Arg::kNone},
    {"--script", Arg::kValue}, {"--until", Arg::kValue},  {"--log", Arg::kValue},
    {"--serial", Arg::kValue}, {"--realtime", Arg::kNone}, {"--fast", Arg::kNone},
    {"--cpi", Arg::kValue},    {"--bounce", Arg::kValue}, {"--eeprom", Arg::kValue},
    {"--rtc", Arg::kValue},    {"--eeprom-write-time", Arg::kValue}, {"--screenshot", Arg::kValue},
    {"--no-idle-skip", Arg::kNone}, {"--web", Arg::kValue},
    {"--help", Arg::kNone},
};

const OptionDef* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

Picos time_value(std::string_view option, const std::string& text) {
  const auto t = parse_time(text);
  if (!t)
    throw UsageError(std::string(option) + ": bad time '" + text +
                     "' (a number with ns, us, ms, s or min, e.g. 720ms)");
  return *t;
}

RtcTime rtc_value(const std::string& text) {
  try {
    return parse_rtc_time(text);
  } catch (const InputError& e) {
    throw UsageError(std::string("--rtc: ") + e.what() + " (\"YYYY-MM-DD HH:MM:SS\" or now)");
  }
}

std::string file_value(std::string_view option, const std::string& text) {
  if (text.empty()) throw UsageError(std::string(option) + ": empty file name");
  return text;
}

// A TCP port on 127.0.0.1; 0 lets the system choose.
std::uint16_t port_value(std::string_view option, std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    throw UsageError(std::string(option) + ": bad port '" + std::string(text) + "' (0 to 65535)");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SerialSpec parse_serial_spec(const std::string& text) {
  SerialSpec s;
  const std::string_view v = text;
  if (v == "stdio") {
    s.kind = SerialSpec::kStdio;
  } else if (v == "none") {
    s.kind = SerialSpec::kNone;
  } else if (v == "pty") {
    s.kind = SerialSpec::kPty;
  } else if (v.starts_with("file:")) {
    s.kind = SerialSpec::kFile;
    s.path = text.substr(5);
    if (s.path.empty()) throw UsageError("--serial file:PATH needs a path");
  } else if (v.starts_with("tcp:")) {
    s.kind = SerialSpec::kTcp;
    s.port = port_value("--serial tcp:PORT", v.substr(4));
  } else {
    throw UsageError("--serial: unknown backend '" + text + "' (stdio, none, file:PATH, pty or tcp:PORT)");
  }
  return s;
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  std::set<std::string_view> seen;
  bool realtime = false, fast = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = std::string_view(arg).substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const OptionDef* def = find_option(name);
    if (!def) {
      if (arg.starts_with("-")) throw UsageError("unknown option '" + arg + "'");
      throw UsageError("unexpected argument '" + arg + "'");
    }
    if (!seen.insert(def->name).second) throw UsageError(std::string(def->name) + " given twice");

    std::string value;
    if (def->arg == Arg::kValue) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        throw UsageError(std::string(def->name) + " needs a value");
      }
    } else if (inline_value) {
      throw UsageError(std::string(def->name) + " takes no value");
    }

    if (name == "--elf") o.elf = file_value(name, value);
    else if (name == "--rom") o.rom = file_value(name, value);
    else if (name == "--load") o.load = true;
    else if (name == "--script") o.script = file_value(name, value);
    else if (name == "--until") o.until = time_value(name, value);
    else if (name == "--log") o.log = file_value(name, value);
    else if (name == "--serial") o.serial = parse_serial_spec(value);
    else if (name == "--realtime") realtime = true;
    else if (name == "--fast") fast = true;
    else if (name == "--bounce") o.bounce = time_value(name, value);
    else if (name == "--eeprom") o.eeprom = file_value(name, value);
    else if (name == "--no-idle-skip") o.idle_skip = false;
    else if (name == "--help") o.help = true;
    else if (name == "--rtc") o.rtc = rtc_value(value);
    else if (name == "--eeprom-write-time") o.eeprom_write_time = time_value(name, value);
    else if (name == "--screenshot") o.screenshot = file_value(name, value);
    else if (name == "--web") o.web = port_value(name, value);
    else if (name == "--cpi") {
      unsigned n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n == 0 || n > kMaxCpi)
        throw UsageError("--cpi: bad cycle count '" + value + "' (1 to " + std::to_string(kMaxCpi) + ")");
      o.cpi = n;
    }
  }

  if (o.help) return o;
  if (o.elf.empty() == o.rom.empty()) throw UsageError("give exactly one of --elf FILE and --rom FILE");
  if (o.load && o.elf.empty()) throw UsageError("--load needs --elf");
  if (realtime && fast) throw UsageError("--realtime and --fast exclude each other");
  o.realtime = realtime || (!fast && o.script.empty() && !o.until);
  return o;
}

std::string usage_text() {
  return R"(usage: ev40sim (--elf FILE [--load] | --rom FILE) [options]

Emulates the S3CEV40 board (S3C44B0X) running a firmware image.

  --elf FILE        boot from reset with ROM programmed from the ELF's image
  --rom FILE        boot from reset from a raw ROM image (at most 2 MB)
  --load            with --elf: start as a debugger does (image in SDRAM, PC = entry)
  --script FILE     run a scenario (YAML); exit 0 if every step passes, 1 if one fails
  --until TIME      stop at this virtual time
  --log FILE        write the event log (JSON lines)
  --serial KIND     console: stdio (default), none, file:PATH, pty, tcp:PORT (127.0.0.1)
  --realtime        pace virtual time to wall time (default without --script/--until)
  --fast            run as fast as possible (default with --script or --until)
  --cpi N           processor cycles per instruction (default 2)
  --bounce TIME     push-button contact bounce, up to TIME per press and release
  --eeprom FILE     the AT24C04's contents, 512 bytes (missing: a new chip, all 0xff);
                    without it the EEPROM is erased and kept in memory
  --eeprom-write-time TIME   the EEPROM's internal write cycle (default 5ms)
  --rtc "YYYY-MM-DD HH:MM:SS"   the real-time clock at power-on (default 2000-01-01
                    00:00:00), or now for the host's local time
  --screenshot FILE the panel as a PNG when the run ends
  --no-idle-skip    execute every iteration of loops that only wait for the next event
                    (they are skipped exactly by default; the run is the same either way)
  --web PORT        serve the board page on http://127.0.0.1:PORT/ (0: a free port)
  --help            this text

TIME is a number with ns, us, ms, s or min, e.g. 720ms, 2.03s, 10min.

On a terminal without --script the console is the terminal: '0'-'9' and 'a'-'f' press the
keypad's keys, '[' taps the left push button, ']' the right one (holding a key holds it),
Ctrl-] quits.

Exit status: 0 done, 1 a scenario step failed, 2 bad usage or input, 3 emulation fault.
)";
}

}  // namespace ev40
