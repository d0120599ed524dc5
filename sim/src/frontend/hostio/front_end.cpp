#include "frontend/hostio/front_end.h"

#include "board/s3cev40.h"

namespace ev40 {

void FrontEnds::add(Machine& m, FrontEnd& f) {
  list_.push_back(&f);
  m.add_serial_sink([&f](std::uint8_t byte) { f.console(byte); });
}

}  // namespace ev40
