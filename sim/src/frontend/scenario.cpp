/*
 * Turns a scenario written in YAML into a list of Step objects and plays them in order against a
 * simulated machine. Parsing goes through Parser, whose checks raise InputError with a file and
 * line; parse_step looks up the step's name in kStepTypes and the parser found there builds the
 * object, so bad values are refused before any step runs. ScenarioRunner::run then calls each step
 * in turn. Steps that let simulated time pass do so through run_until, where forbidden texts, the
 * step's condition, the deadline and machine faults are tested. A step that does not pass leaves
 * its reason in why_ and returns false, and run builds the final message from it.
 */
#include "frontend/scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "board/leds.h"
#include "board/push_buttons.h"
#include "board/segments.h"
#include "core/elf.h"
#include "core/errors.h"
#include "board/s3cev40.h"

namespace ev40 {

namespace {

using Run = ScenarioRunner::Run;

constexpr Picos kDefaultWaitTimeout = 30 * kPicosPerS;
constexpr Picos kDefaultHold = 150 * kPicosPerMs;
constexpr Picos kDefaultGap = 150 * kPicosPerMs;

// Tests against kNever - b because a + b itself could overflow. With a = kNever - 5 and b = 10 the
// result is kNever, so a very long timeout stays in the future and does not wrap into the past.
// Both arguments must lie between 0 and kNever.
Picos add_saturated(Picos a, Picos b) { return a > kNever - b ? kNever : a + b; }

std::string as_text(std::string_view text) { return EventLog::json_string(text); }

// The longest result is "0x" plus 16 digits and the terminator, 19 characters, so the buffer
// cannot be too small.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Decimal or 0x-prefixed hexadecimal, optionally negative.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Needs at least one character after the prefix: a bare "0x" stays decimal and is refused
  // because parsing stops at the x. A leading zero has no meaning, so "010" is ten.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Parsed as unsigned, for which from_chars accepts no sign of its own; "--5" and "0x-5" are
  // therefore refused once the single leading sign has been taken off.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The whole string must be consumed, so "12ms" is no number. The bound of 2^62 keeps both the
  // cast to a signed value and its negation within range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || magnitude > (1ULL << 62))
    return std::nullopt;
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

// ---------------------------------------------------------------------------------------------
// Parsing helpers: every error names the file and the line of the offending node.

class Parser {
 public:
  // `elf` is kept as a plain pointer and not owned, so it must outlive the parser. Null is allowed
  // and means that steps can name memory only by address.
  Parser(std::string file, const ElfImage* elf) : file_(std::move(file)), elf_(elf) {}

  const ElfImage* elf() const { return elf_; }

  // Being [[noreturn]] lets callers such as button() and on_off() end with a call to error() and
  // no return value.
  [[noreturn]] void error(int line, const std::string& what) const {
    throw InputError(file_ + ":" + std::to_string(line) + ": " + what);
  }
  [[noreturn]] void error(const YAML::Node& n, const std::string& what) const { error(line(n), what); }
  // Finds the line of an empty value only if key_of() was called for it earlier. The lookup uses
  // is(), which compares node identity, since all empty values look alike by content.
  int line(const YAML::Node& n) const {
    // An empty value ("delay:") is marked where the next token starts; its key's line is the one
    // to report.
    if (n.IsNull())
      for (const auto& [node, key_line] : empty_values_)
        if (node.is(n)) return key_line;
    const YAML::Mark m = n.Mark();
    return m.is_null() ? 1 : m.line + 1;
  }
  // Notes the line of `key` for its value, in case the value is empty.
  void key_of(const YAML::Node& value, const YAML::Node& key) const {
    // Must run before the value is parsed, as an error raised there asks line() for this entry.
    // fields() and parse_step() both do so.
    if (value.IsNull()) empty_values_.emplace_back(value, line(key));
  }

  // An empty value is no scalar either, so callers that want a more helpful message for it test
  // IsNull() first.
  std::string scalar(const YAML::Node& n, std::string_view what) const {
    if (!n.IsScalar()) error(n, std::string(what) + " must be a single value");
    return n.Scalar();
  }
  // Guarantees at least one character. The serial searches compute text size minus 1 as their
  // overlap, which would wrap to a huge number for an empty text. A bare key gives a null node and
  // "" gives an empty scalar, hence two checks.
  std::string text(const YAML::Node& n, std::string_view what) const {
    if (n.IsNull()) error(n, std::string(what) + " needs a text");
    std::string s = scalar(n, what);
    if (s.empty()) error(n, std::string(what) + ": empty text");
    return s;
  }
  Picos time(const YAML::Node& n, std::string_view what) const {
    if (n.IsNull()) error(n, std::string(what) + " needs a time");
    const std::string s = scalar(n, what);
    const auto t = parse_time(s);
    if (!t) error(n, std::string(what) + ": bad time '" + s + "' (a number with ns, us, ms, s or min)");
    return *t;
  }
  // Both bounds are inclusive, and callers rely on them to make their narrowing casts lossless.
  std::int64_t integer(const YAML::Node& n, std::string_view what, std::int64_t min, std::int64_t max) const {
    if (n.IsNull()) error(n, std::string(what) + " needs a number");
    const std::string s = scalar(n, what);
    const auto v = parse_integer(s);
    if (!v) error(n, std::string(what) + ": bad number '" + s + "'");
    if (*v < min || *v > max)
      error(n, std::string(what) + ": " + s + " is out of range (" + std::to_string(min) + " to " +
                   std::to_string(max) + ")");
    return *v;
  }
  PushButtons::Button button(const YAML::Node& n) const {
    if (n.IsNull()) error(n, "needs a button (left or right)");
    const std::string s = scalar(n, "button");
    if (s == "left") return PushButtons::kLeft;
    if (s == "right") return PushButtons::kRight;
    error(n, "unknown button '" + s + "' (left or right)");
  }
  // Compares the raw text, so other YAML spellings such as true or yes are refused. An empty value
  // is turned into an empty string to end in the same error.
  bool on_off(const YAML::Node& n, std::string_view what) const {
    const std::string s = n.IsNull() ? std::string() : scalar(n, what);
    if (s == "on") return true;
    if (s == "off") return false;
    error(n, std::string(what) + ": expected on or off, not '" + s + "'");
  }

  // The keys of a map, each checked against `allowed` and for repetition.
  class Fields {
   public:
    // Returns null for an absent key, but a pointer to a null node for a key with an empty value.
    // The pointer leads into `items` and is valid only while this Fields object lives and is not
    // added to.
    const YAML::Node* get(std::string_view key) const {
      for (const auto& [k, v] : items)
        if (k == key) return &v;
      return nullptr;
    }
    std::vector<std::pair<std::string, YAML::Node>> items;
  };
  Fields fields(const YAML::Node& map, std::string_view what, std::initializer_list<std::string_view> allowed) const {
    if (!map.IsMap()) error(map, std::string(what) + " needs a map");
    Fields f;
    for (const auto& kv : map) {
      // A key that is itself a list or map becomes an empty string, which is in no allowed list
      // and so is reported as unknown.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        std::string list;
        for (const auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
        error(kv.first, std::string(what) + ": unknown key '" + key + "' (" + list + ")");
      }
      // get() returns the first match, so without this check a second value for the same key would
      // be ignored silently.
      if (f.get(key)) error(kv.first, std::string(what) + ": '" + key + "' given twice");
      key_of(kv.second, kv.first);
      f.items.emplace_back(key, kv.second);
    }
    return f;
  }

 private:
  std::string file_;
  const ElfImage* elf_;
  // Mutable because the parser is passed around as const while it notes lines. It holds empty
  // values only, so the linear search in line() stays short.
  mutable std::vector<std::pair<YAML::Node, int>> empty_values_;
};

// ---------------------------------------------------------------------------------------------
// Steps.

class Delay final : public Step {
 public:
  explicit Delay(Picos d) : d_(d) {}
  bool run(ScenarioRunner& r) const override { return r.run_for(d_) != Run::kStopped; }

 private:
  Picos d_;
};

// Waits for a text from the runner's match position onward and then moves that position past the
// match. Successive waits thus consume the output in order: after one wait for "ok", a second
// needs another "ok" further on. Text printed before the step began but not yet consumed counts at
// once.
class WaitSerial final : public Step {
 public:
  WaitSerial(std::string text, Picos timeout) : text_(std::move(text)), timeout_(timeout) {}
  bool run(ScenarioRunner& r) const override {
    const std::string& out = r.machine().serial_output();
    std::size_t& pos = r.match_position();
    // If the output was cleared and is now shorter than the old position, searching continues from
    // its present end.
    pos = std::min(pos, out.size());
    std::size_t scanned = pos, found = std::string::npos;
    // Searches only what arrived since the last look (keeping an overlap for a split match).
    auto seen = [&] {
      // A hit has to be remembered, because run_until() asks again after the machine has stopped
      // on it. By then `scanned` is at the end of the output: for "ready" at 100 to 104 a new
      // search would start at 101 and miss it.
      if (found != std::string::npos) return true;
      if (scanned > out.size()) scanned = pos = 0;  // the output was cleared
      // For "ready" the overlap is 4. If 100 characters were scanned, the search restarts at 96
      // and finds a match whose "rea" came before and whose "dy" came after that point. The max
      // with `pos` keeps consumed output from matching again.
      const std::size_t overlap = text_.size() - 1;
      found = out.find(text_, std::max(pos, scanned > overlap ? scanned - overlap : 0));
      scanned = out.size();
      return found != std::string::npos;
    };
    // The end time saturates, so a huge timeout means no limit of its own; the scenario deadline
    // still applies inside run_until().
    switch (r.run_until(add_saturated(r.machine().now(), timeout_), seen)) {
      case Run::kCondition:
        pos = found + text_.size();
        return true;
      case Run::kReached:
        return r.fail(as_text(text_) + " not printed within " + format_time(timeout_));
      // run_until() has already stored the reason in why_, so fail() must not be called here and
      // replace it.
      case Run::kStopped:
        break;
    }
    return false;
  }

 private:
  std::string text_;
  Picos timeout_;
};

// Covers past and future: the whole present output is searched, whatever earlier waits consumed,
// and then a watch is registered that stays for the rest of the scenario.
class ExpectNoSerial final : public Step {
 public:
  explicit ExpectNoSerial(std::string text) : text_(std::move(text)) {}
  bool run(ScenarioRunner& r) const override {
    if (r.machine().serial_output().find(text_) != std::string::npos) return r.fail(as_text(text_) + " was printed");
    r.forbid(text_);
    return true;
  }

 private:
  std::string text_;
};

class WriteSerial final : public Step {
 public:
  explicit WriteSerial(std::string text) : text_(std::move(text)) {}
  bool run(ScenarioRunner& r) const override {
    r.machine().serial_input(text_);
    return true;
  }

 private:
  std::string text_;
};

// Changes the button and lets no time pass here, so the button keeps that state through later
// steps until one of them changes it.
class SetButton final : public Step {
 public:
  SetButton(PushButtons::Button b, bool down) : button_(b), down_(down) {}
  bool run(ScenarioRunner& r) const override {
    r.machine().buttons().set(button_, down_);
    return true;
  }

 private:
  PushButtons::Button button_;
  bool down_;
};

// Holds the button for `hold`, then leaves it released for `gap` before the next step starts. With
// the defaults one press takes 300 ms of simulated time and two in a row 600 ms.
class PressButton final : public Step {
 public:
  PressButton(PushButtons::Button b, Picos hold, Picos gap) : button_(b), hold_(hold), gap_(gap) {}
  bool run(ScenarioRunner& r) const override {
    r.machine().buttons().set(button_, true);
    // When the run is stopped during the hold, the button is left down; the scenario ends at this
    // step anyway.
    if (r.run_for(hold_) == Run::kStopped) return false;
    r.machine().buttons().set(button_, false);
    return r.run_for(gap_) != Run::kStopped;
  }

 private:
  PushButtons::Button button_;
  Picos hold_, gap_;
};

// A side left unset is not looked at. If both sides are wrong, one message names both, joined by
// "; ".
class ExpectLed final : public Step {
 public:
  ExpectLed(std::optional<bool> left, std::optional<bool> right) : left_(left), right_(right) {}
  bool run(ScenarioRunner& r) const override {
    auto state = [](bool on) { return on ? "on" : "off"; };
    Leds& leds = r.machine().leds();
    std::string why;
    if (left_ && leds.left() != *left_)
      why = std::string("left LED is ") + state(leds.left()) + ", expected " + state(*left_);
    if (right_ && leds.right() != *right_)
      why += (why.empty() ? "" : "; ") + std::string("right LED is ") + state(leds.right()) + ", expected " +
             state(*right_);
    return why.empty() || r.fail(why);
  }

 private:
  std::optional<bool> left_, right_;
};

class ExpectSegments final : public Step {
 public:
  explicit ExpectSegments(std::uint8_t value) : value_(value) {}
  bool run(ScenarioRunner& r) const override {
    const std::uint8_t v = r.machine().segments().value();
    return v == value_ || r.fail("7-segment latch is " + hex(v) + ", expected " + hex(value_));
  }

 private:
  std::uint8_t value_;
};

struct MemoryRef {
  std::string label;  // symbol name or address, for messages
  std::uint32_t address = 0;
  unsigned size = 4;
  std::uint32_t value = 0;  // truncated to `size` bytes
};

// Compares as unsigned numbers of `size` bytes, with the expected value already truncated the same
// way by parse_memory_ref().
class ExpectMemory final : public Step {
 public:
  explicit ExpectMemory(MemoryRef ref) : ref_(std::move(ref)) {}
  bool run(ScenarioRunner& r) const override {
    // Four bytes are enough since parse_memory_ref() lets through sizes 1, 2 and 4 only.
    std::uint8_t bytes[4] = {};
    // An unmapped address is an error in the scenario rather than a failed expectation, so it is
    // thrown; run() adds the step's position to it.
    if (!r.machine().read_memory(ref_.address, bytes, ref_.size))
      throw InputError("address " + hex(ref_.address) + " is not mapped");
    std::uint32_t v = 0;
    // Assembles the value with the lowest address as the least significant byte, independent of
    // the host: bytes 34 12 give 0x1234.
    for (unsigned i = 0; i < ref_.size; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
    if (v == ref_.value) return true;
    return r.fail(ref_.label + " (" + std::to_string(ref_.size) + " bytes at " + hex(ref_.address) + ") is " +
                  std::to_string(v) + " (" + hex(v) + "), expected " + std::to_string(ref_.value) + " (" +
                  hex(ref_.value) + ")");
  }

 private:
  MemoryRef ref_;
};

class WriteMemory final : public Step {
 public:
  explicit WriteMemory(MemoryRef ref) : ref_(std::move(ref)) {}
  bool run(ScenarioRunner& r) const override {
    std::uint8_t bytes[4];
    // The reverse of the assembly in ExpectMemory, so a value written by one step compares equal
    // in the other: 0x1234 with size 2 is stored as 34 12.
    for (unsigned i = 0; i < ref_.size; ++i) bytes[i] = static_cast<std::uint8_t>(ref_.value >> (8 * i));
    if (!r.machine().write_memory(ref_.address, bytes, ref_.size))
      throw InputError("address " + hex(ref_.address) + " is not mapped");
    return true;
  }

 private:
  MemoryRef ref_;
};

// Resets the machine only. The runner's deadline, watches and match position carry on across the
// reset.
class ResetBoard final : public Step {
 public:
  explicit ResetBoard(ResetCause cause) : cause_(cause) {}
  bool run(ScenarioRunner& r) const override {
    r.machine().reset(cause_);
    return true;
  }

 private:
  ResetCause cause_;
};

// ---------------------------------------------------------------------------------------------
// The step table: one entry per step type, its name and the parser of its value.

using StepParser = std::unique_ptr<Step> (*)(const Parser& p, const YAML::Node& value);

std::unique_ptr<Step> parse_delay(const Parser& p, const YAML::Node& v) {
  return std::make_unique<Delay>(p.time(v, "delay"));
}

// Accepts a plain text with the default timeout or a map with text and timeout. Anything that is
// not a map, an empty value included, goes to text(), which reports it if unusable.
std::unique_ptr<Step> parse_wait_serial(const Parser& p, const YAML::Node& v) {
  if (!v.IsMap()) return std::make_unique<WaitSerial>(p.text(v, "wait-serial"), kDefaultWaitTimeout);
  const auto f = p.fields(v, "wait-serial", {"text", "timeout"});
  if (!f.get("text")) p.error(v, "wait-serial: missing 'text'");
  const Picos timeout = f.get("timeout") ? p.time(*f.get("timeout"), "wait-serial timeout") : kDefaultWaitTimeout;
  return std::make_unique<WaitSerial>(p.text(*f.get("text"), "wait-serial"), timeout);
}

std::unique_ptr<Step> parse_expect_no_serial(const Parser& p, const YAML::Node& v) {
  return std::make_unique<ExpectNoSerial>(p.text(v, "expect-no-serial"));
}

std::unique_ptr<Step> parse_write_serial(const Parser& p, const YAML::Node& v) {
  return std::make_unique<WriteSerial>(p.text(v, "write-serial"));
}

std::unique_ptr<Step> parse_button_down(const Parser& p, const YAML::Node& v) {
  return std::make_unique<SetButton>(p.button(v), true);
}

std::unique_ptr<Step> parse_button_up(const Parser& p, const YAML::Node& v) {
  return std::make_unique<SetButton>(p.button(v), false);
}

// Has the same two forms: a bare button name takes both default times, while in a map `hold` and
// `gap` can each be left out on their own.
std::unique_ptr<Step> parse_press_button(const Parser& p, const YAML::Node& v) {
  if (!v.IsMap()) return std::make_unique<PressButton>(p.button(v), kDefaultHold, kDefaultGap);
  const auto f = p.fields(v, "press-button", {"button", "hold", "gap"});
  if (!f.get("button")) p.error(v, "press-button: missing 'button'");
  return std::make_unique<PressButton>(p.button(*f.get("button")),
                                       f.get("hold") ? p.time(*f.get("hold"), "press-button hold") : kDefaultHold,
                                       f.get("gap") ? p.time(*f.get("gap"), "press-button gap") : kDefaultGap);
}

std::unique_ptr<Step> parse_expect_led(const Parser& p, const YAML::Node& v) {
  const auto f = p.fields(v, "expect-led", {"left", "right"});
  std::optional<bool> left, right;
  if (const auto* n = f.get("left")) left = p.on_off(*n, "left");
  if (const auto* n = f.get("right")) right = p.on_off(*n, "right");
  if (!left && !right) p.error(v, "expect-led needs left, right or both");
  return std::make_unique<ExpectLed>(left, right);
}

// The range 0 to 255 makes the cast to one byte lossless.
std::unique_ptr<Step> parse_expect_segments(const Parser& p, const YAML::Node& v) {
  return std::make_unique<ExpectSegments>(static_cast<std::uint8_t>(p.integer(v, "expect-segments", 0, 0xff)));
}

// Works out the address first, then the size, then the value, since the value's permitted range
// depends on the size.
MemoryRef parse_memory_ref(const Parser& p, const YAML::Node& v, std::string_view what) {
  const auto f = p.fields(v, what, {"symbol", "address", "size", "value"});
  const YAML::Node* sym = f.get("symbol");
  const YAML::Node* addr = f.get("address");
  // The two negations are equal when both keys are given or both are missing, so exactly one of
  // them gets past this line.
  if (!sym == !addr) p.error(v, std::string(what) + " needs either 'symbol' or 'address'");
  MemoryRef ref;
  std::optional<unsigned> size;
  if (sym) {
    const std::string name = p.text(*sym, "symbol");
    if (!p.elf()) p.error(*sym, "symbol '" + name + "' needs --elf (a raw ROM image has no symbols)");
    const auto s = p.elf()->symbol(name);
    if (!s) p.error(*sym, "unknown symbol '" + name + "'");
    ref.label = name;
    ref.address = s->address;
    // The symbol's own size serves as the default when it is one a step can access. For others,
    // such as a 12-byte array, `size` must be given. An explicit size also overrides the symbol's.
    if (s->size == 1 || s->size == 2 || s->size == 4) size = s->size;
  } else {
    ref.address = static_cast<std::uint32_t>(p.integer(*addr, "address", 0, 0xffffffff));
    ref.label = hex(ref.address);
  }
  if (const YAML::Node* n = f.get("size")) {
    const auto s = p.integer(*n, "size", 1, 4);
    if (s == 3) p.error(*n, "size must be 1, 2 or 4");
    size = static_cast<unsigned>(s);
  }
  if (!size) p.error(v, std::string(what) + ": missing 'size' (1, 2 or 4)");
  ref.size = *size;
  // The last byte must still be within 32 bits. Address 0xfffffffe is accepted with size 2, as the
  // highest start is then 0xfffffffe, but refused with size 4, where it is 0xfffffffc.
  if (ref.address > 0xffffffffULL - (ref.size - 1)) p.error(v, std::string(what) + ": address range wraps around");
  const YAML::Node* value = f.get("value");
  if (!value) p.error(v, std::string(what) + ": missing 'value'");
  const unsigned bits = 8 * ref.size;
  // Takes signed and unsigned notation alike: one byte may be anything from -128 to 255. The
  // shifts are done in 64 bits because `bits` can be 32.
  const std::int64_t v64 =
      p.integer(*value, "value", -(std::int64_t{1} << (bits - 1)), (std::int64_t{1} << bits) - 1);
  // Masking maps a negative number to its two's complement pattern: -1 with size 2 becomes 0xffff,
  // the same as 65535.
  ref.value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v64) & ((std::uint64_t{1} << bits) - 1));
  return ref;
}

std::unique_ptr<Step> parse_expect_memory(const Parser& p, const YAML::Node& v) {
  return std::make_unique<ExpectMemory>(parse_memory_ref(p, v, "expect-memory"));
}

std::unique_ptr<Step> parse_write_memory(const Parser& p, const YAML::Node& v) {
  return std::make_unique<WriteMemory>(parse_memory_ref(p, v, "write-memory"));
}

std::unique_ptr<Step> parse_reset(const Parser& p, const YAML::Node& v) {
  if (v.IsNull()) p.error(v, "reset needs power or button");
  const std::string s = p.scalar(v, "reset");
  if (s == "power") return std::make_unique<ResetBoard>(ResetCause::kPower);
  if (s == "button") return std::make_unique<ResetBoard>(ResetCause::kButton);
  p.error(v, "reset: unknown kind '" + s + "' (power or button)");
}

struct StepType {
  std::string_view name;
  StepParser parse;
};

// A new step type needs a Step class, a parser with the StepParser signature and a row here. The
// name in the row is the key used in the YAML file.
constexpr StepType kStepTypes[] = {
    {"delay", parse_delay},
    {"wait-serial", parse_wait_serial},
    {"expect-no-serial", parse_expect_no_serial},
    {"write-serial", parse_write_serial},
    {"button-down", parse_button_down},
    {"button-up", parse_button_up},
    {"press-button", parse_press_button},
    {"expect-led", parse_expect_led},
    {"expect-segments", parse_expect_segments},
    {"expect-memory", parse_expect_memory},
    {"write-memory", parse_write_memory},
    {"reset", parse_reset},
};

// The single key of the map is the step's name and its value the argument. Because exactly one key
// is required, a wrongly indented option that lands beside the name is refused.
std::unique_ptr<Step> parse_step(const Parser& p, const YAML::Node& item) {
  if (!item.IsMap() || item.size() != 1) p.error(item, "a step is a map with one key, e.g. '- delay: 10ms'");
  const auto kv = *item.begin();
  if (!kv.first.IsScalar()) p.error(kv.first, "a step's name is a word, e.g. '- delay: 10ms'");
  const std::string name = kv.first.Scalar();
  p.key_of(kv.second, kv.first);
  for (const auto& type : kStepTypes) {
    if (type.name != name) continue;
    auto step = type.parse(p, kv.second);
    // Name and line are set here for all step types, so their constructors need not know them.
    // run() uses both to say where a scenario stopped.
    step->name = name;
    step->line = p.line(kv.first);
    return step;
  }
  p.error(kv.first, "unknown step '" + name + "'");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string Scenario::resolve(const std::string& path) const {
  // Paths in a scenario are relative to the scenario's own directory: "a.png" in a scenario in
  // `tests` becomes a path inside `tests`. Absolute paths, and any path when the directory is
  // empty, come back unchanged.
  const std::filesystem::path p(path);
  return p.is_absolute() || dir.empty() ? path : (std::filesystem::path(dir) / p).string();
}

// Builds the complete scenario or throws InputError. `symbols` may be null and is used during
// parsing only, as steps store the resolved addresses.
Scenario parse_scenario(const std::string& text, const std::string& file, const ElfImage* symbols) {
  const Parser p(file, symbols);
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::ParserException& e) {
    // Syntax errors carry their own position, also counted from 0, and are turned into the same
    // form as the other errors.
    p.error(e.mark.is_null() ? 1 : e.mark.line + 1, "YAML: " + e.msg);
  }
  if (documents.size() > 1) p.error(documents[1], "one scenario per file (a second document starts here)");
  // An empty text yields no document; the null node put in its place then fails the map check
  // below.
  const YAML::Node root = documents.empty() ? YAML::Node() : documents[0];
  if (!root.IsMap()) p.error(root, "a scenario is a map with name, version and steps");

  Scenario s;
  s.file = file;
  s.dir = std::filesystem::path(file).parent_path().string();
  const auto f = p.fields(root, "scenario", {"name", "version", "timeout", "steps"});
  const YAML::Node* name = f.get("name");
  if (!name) p.error(root, "missing 'name'");
  s.name = p.text(*name, "name");
  const YAML::Node* version = f.get("version");
  if (!version) p.error(root, "missing 'version'");
  if (p.integer(*version, "version", 0, 1'000'000) != 1) p.error(*version, "unsupported version (only 1)");
  // Without the key, the value the Scenario was constructed with stays.
  if (const YAML::Node* t = f.get("timeout")) s.timeout = p.time(*t, "timeout");
  const YAML::Node* steps = f.get("steps");
  if (!steps) p.error(root, "missing 'steps'");
  // An empty `steps:` is accepted. The loop below then adds nothing, and such a scenario passes
  // when run.
  if (!steps->IsSequence() && !steps->IsNull()) p.error(*steps, "steps must be a list");
  for (const auto& item : *steps) s.steps.push_back(parse_step(p, item));
  return s;
}

Scenario parse_scenario_file(const std::string& path, const ElfImage* symbols) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open scenario");
  std::ostringstream text;
  // For an empty file this sets the fail state of `text`, not of `in`; the empty string then goes
  // to parse_scenario(), which reports that it is not a map.
  text << in.rdbuf();
  if (in.bad()) throw InputError(path + ": cannot read scenario");
  return parse_scenario(text.str(), path, symbols);
}

// ---------------------------------------------------------------------------------------------

ScenarioRunner::ScenarioRunner(Machine& machine, const Scenario& scenario, Picos limit)
    : machine_(machine), scenario_(scenario) {
  // The scenario's timeout counts from the construction of the runner, not from run(), whereas
  // `limit` is an absolute machine time. If both fall on the same moment, the stop is reported as
  // the scenario timeout.
  const Picos timeout_at = add_saturated(machine.now(), scenario.timeout);
  deadline_is_limit_ = limit < timeout_at;
  deadline_ = std::min(limit, timeout_at);
}

// Returns false so that a step can store its reason and end in one statement, `return
// r.fail(...)`.
bool ScenarioRunner::fail(std::string why) {
  why_ = std::move(why);
  return false;
}

// Starts at the present end of the output, but the overlap in check_watches() still catches a text
// whose first part was already printed and whose end comes later.
void ScenarioRunner::forbid(std::string text) {
  watches_.push_back({std::move(text), step_number(), machine_.serial_output().size()});
}

bool ScenarioRunner::check_watches() {
  // The hit stays set because `scanned` has already moved past it: when run_until() asks again
  // after the machine stops, a new search could miss the text.
  if (watch_hit_) return true;
  const std::string& out = machine_.serial_output();
  for (auto& w : watches_) {
    if (w.scanned > out.size()) w.scanned = 0;  // the output was cleared: look at all of it again
    // Uses the same overlap as WaitSerial and likewise needs a text that is not empty, which
    // Parser::text() ensures.
    const std::size_t overlap = w.text.size() - 1;
    const std::size_t from = w.scanned > overlap ? w.scanned - overlap : 0;
    w.scanned = out.size();
    if (out.find(w.text, from) != std::string::npos) {
      why_ = as_text(w.text) + " was printed (forbidden since step " + std::to_string(w.step_number) + ")";
      return watch_hit_ = true;
    }
  }
  return false;
}

ScenarioRunner::Run ScenarioRunner::run_for(Picos d) { return run_until(add_saturated(machine_.now(), d)); }

// Runs the machine until `t`, until `cond` holds, or until something ends the scenario; on
// kStopped the reason is in why_. `cond` may be empty. Once true it must stay true, since it is
// evaluated inside the machine's run and again at the top of the loop.
ScenarioRunner::Run ScenarioRunner::run_until(Picos t, const std::function<bool()>& cond) {
  const Picos until = std::min(t, deadline_);
  for (;;) {
    // The order decides ties. A forbidden text wins over a match found at the same moment, and a
    // match wins over the timeout, so even a timeout of 0 sees text that is already there.
    if (check_watches()) return Run::kStopped;
    if (cond && cond()) return Run::kCondition;
    // Tested before the deadline, so a step that ends exactly on the deadline still completes.
    if (machine_.now() >= t) return Run::kReached;
    if (machine_.now() >= deadline_) {
      why_ = deadline_is_limit_ ? "--until reached" : "scenario timeout of " + format_time(scenario_.timeout) + " reached";
      return Run::kStopped;
    }
    // Only a fault is told apart from the return value. After any other stop the loop goes round
    // and the tests at its top find the cause.
    const auto stop = machine_.run_until(until, [&] { return check_watches() || (cond && cond()); });
    if (stop == Machine::Stop::kFault) {
      // Lets run() report a fault of the emulation differently from a step that merely failed.
      fault_ = true;
      why_ = machine_.fault();
      return Run::kStopped;
    }
  }
}

// Plays the steps until one does not pass. Each step started gets one log entry, whether it
// passes, fails or throws. An empty list gives kPassed.
ScenarioRunner::Result ScenarioRunner::run() {
  for (current_ = 0; current_ < static_cast<int>(scenario_.steps.size()); ++current_) {
    const Step& step = *scenario_.steps[current_];
    const std::string where = scenario_.file + ":" + std::to_string(step.line) + ": step " +
                              std::to_string(step_number()) + " (" + step.name + ")";
    // Keeps a reason left by an earlier step out of this step's message.
    why_.clear();
    bool ok = false;
    try {
      ok = step.run(*this);
    } catch (const InputError& e) {
      machine_.log().step(machine_.now(), current_, step.name, false);
      // Adds the position, giving for example "demo.yaml:7: step 3 (write-memory): address 0x10 is
      // not mapped". Other exceptions are logged and passed on unchanged.
      throw InputError(where + ": " + e.what());
    } catch (...) {
      machine_.log().step(machine_.now(), current_, step.name, false);
      throw;
    }
    machine_.log().step(machine_.now(), current_, step.name, ok);
    if (!ok) {
      if (fault_) {
        message_ = where + ": emulation fault at " + format_time(machine_.now()) + ": " + why_;
        return Result::kFault;
      }
      message_ = where + " failed at " + format_time(machine_.now()) + ": " + why_;
      return Result::kFailed;
    }
  }
  return Result::kPassed;
}

}  // namespace ev40
