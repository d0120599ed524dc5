// Registers named as the models' tables name them ("TCON", "INTMSK"), so that no test types an
// address or an offset again. An unknown name throws, which fails the test that used it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board/s3cev40.h"
#include "core/device.h"
#include "core/register_map.h"

namespace ev40::test {

// The address of register `name` on the board.
inline std::uint32_t reg(const Machine& m, std::string_view name) {
  if (const auto address = m.find_register(name)) return *address;
  throw std::invalid_argument("no register called " + std::string(name) + " on the board");
}

// The offset of register `name` in block `d`.
inline std::uint32_t reg(const Device& d, std::string_view name) {
  if (const RegisterFile* regs = d.registers())
    if (const auto index = regs->find(name)) return regs->specs()[*index].offset;
  throw std::invalid_argument("no register called " + std::string(name) + " in " + std::string(d.name()));
}

}  // namespace ev40::test
