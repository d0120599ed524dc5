// Steps of the keypad: hold, release and press its keys, type a row of them.
#include "board/s3cev40.h"
#include "frontend/scenario/steps/steps.h"

namespace ev40 {
namespace {

using Run = ScenarioRunner::Run;

// A press lasts longer than the firmware's 30 ms settling time and the gap longer than its
// 100 ms release time, so each press is one key to it.
constexpr Picos kDefaultHold = 150 * kPicosPerMs;
constexpr Picos kDefaultGap = 250 * kPicosPerMs;

unsigned parse_key(const Parser& p, const YAML::Node& n) {
  if (n.IsNull()) p.error(n, "needs a key (0-9, A-F)");
  const std::string s = p.scalar(n, "key");
  const auto key = Keypad::key_of(s);
  if (!key) p.error(n, "unknown key '" + s + "' (0-9, A-F)");
  return *key;
}

class SetKey final : public Step {
 public:
  SetKey(unsigned key, bool down) : key_(key), down_(down) {}
  bool run(ScenarioRunner& r) const override {
    r.machine().keypad().press(key_, down_);
    return true;
  }

 private:
  unsigned key_;
  bool down_;
};

// Presses each key in turn: held for `hold`, then released for `gap`.
class PressKeys final : public Step {
 public:
  PressKeys(std::vector<unsigned> keys, Picos hold, Picos gap) : keys_(std::move(keys)), hold_(hold), gap_(gap) {}
  bool run(ScenarioRunner& r) const override {
    Keypad& keypad = r.machine().keypad();
    for (const unsigned key : keys_) {
      keypad.press(key, true);
      if (r.run_for(hold_) == Run::kStopped) return false;
      keypad.press(key, false);
      if (r.run_for(gap_) == Run::kStopped) return false;
    }
    return true;
  }

 private:
  std::vector<unsigned> keys_;
  Picos hold_, gap_;
};

std::unique_ptr<Step> parse_key_down(const Parser& p, const YAML::Node& v) {
  return std::make_unique<SetKey>(parse_key(p, v), true);
}

std::unique_ptr<Step> parse_key_up(const Parser& p, const YAML::Node& v) {
  return std::make_unique<SetKey>(parse_key(p, v), false);
}

std::unique_ptr<Step> parse_press_key(const Parser& p, const YAML::Node& v) {
  if (!v.IsMap()) return std::make_unique<PressKeys>(std::vector{parse_key(p, v)}, kDefaultHold, kDefaultGap);
  const auto f = p.fields(v, "press-key", {"key", "hold", "gap"});
  if (!f.get("key")) p.error(v, "press-key: missing 'key'");
  return std::make_unique<PressKeys>(std::vector{parse_key(p, *f.get("key"))},
                                     f.get("hold") ? p.time(*f.get("hold"), "press-key hold") : kDefaultHold,
                                     f.get("gap") ? p.time(*f.get("gap"), "press-key gap") : kDefaultGap);
}

std::unique_ptr<Step> parse_type_keys(const Parser& p, const YAML::Node& v) {
  const std::string text = p.text(v, "type-keys");
  std::vector<unsigned> keys;
  for (const char c : text) {
    const auto key = Keypad::key_of(std::string(1, c));
    if (!key) p.error(v, "type-keys: '" + std::string(1, c) + "' is no key (0-9, A-F)");
    keys.push_back(*key);
  }
  return std::make_unique<PressKeys>(std::move(keys), kDefaultHold, kDefaultGap);
}

constexpr StepType kSteps[] = {
    {"key-down", parse_key_down},
    {"key-up", parse_key_up},
    {"press-key", parse_press_key},
    {"type-keys", parse_type_keys},
};

}  // namespace

StepTable keypad_steps() { return kSteps; }

}  // namespace ev40
