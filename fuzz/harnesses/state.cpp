// A board's state as a snapshot holds it after its header (Machine::load_state): the bytes after
// the checksum, which the checksum would otherwise keep the fuzzer from reaching. One board for
// all inputs, put back into the same state before each. A state refused must leave the board as
// it was; one taken is run for a little virtual time, so that what it put into the models (a
// counter, a FIFO's place, a pending event) is used as the next events use it.
#include <cstdint>
#include <span>
#include <vector>

#include "board/s3cev40.h"
#include "core/errors.h"
#include "core/time.h"

namespace {

struct World {
  ev40::Machine board;
  std::vector<std::uint8_t> fresh;
  World() {
    board.reset(ev40::ResetCause::kPower);
    fresh = board.save_state();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  w.board.load_state(w.fresh);
  try {
    w.board.load_state(std::span<const std::uint8_t>(data, size));
  } catch (const ev40::InputError&) {
    if (w.board.save_state() != w.fresh) __builtin_trap();  // a refusal changed the board
    return 0;
  }
  w.board.run_for(200 * ev40::kPicosPerUs);
  return 0;
}
