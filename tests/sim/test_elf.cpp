// Symbols of the firmware's ELF by their plain names: file-local and namespaced C++ symbols are
// found by the name written in the source, C names as they are, and a plain name that several
// symbols share finds none.
#include <gtest/gtest.h>

#include "core/elf.h"

namespace ev40 {
namespace {

TEST(ElfSymbols, PlainNamesOfMangledSymbols) {
  struct Case {
    const char* mangled;
    std::vector<std::string> plain;
  };
  const Case cases[] = {
      {"_ZL10delay_loopj", {"delay_loop"}},                             // static function
      {"_ZL10clk_normal", {"clk_normal"}},                              // static variable
      {"_ZZ4mainE5ticks", {"main::ticks", "ticks"}},                    // static in a function
      {"_ZN12_GLOBAL__N_14stepEv", {"(anonymous namespace)::step", "step"}},
      {"_ZN4kivo3fooEPKcRKSt5arrayIiLj2EE", {"kivo::foo", "foo"}},      // parameters with templates
      {"main", {}},
      {"_Zgarbage", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_names_of(c.mangled), c.plain) << c.mangled;
}

TEST(ElfSymbols, LookupPrefersTheWrittenNameAndRefusesAmbiguity) {
  ElfImage img;
  auto add = [&](const std::string& name, std::uint32_t address) {
    img.symbols[name] = {address, 4};
    for (auto& p : plain_names_of(name)) img.plain_names.emplace(p, name);
  };
  add("_ZL10delay_loopj", 0x100);
  add("_ZL5countv", 0x200);
  add("_ZL5countj", 0x300);  // two file-local functions of that name in two files
  add("count", 0x400);       // ... and a C symbol of it: the written name wins
  add("_ZL4tick", 0x500);
  add("_ZZ4mainE4tick", 0x600);

  ASSERT_TRUE(img.symbol("delay_loop"));
  EXPECT_EQ(img.symbol("delay_loop")->address, 0x100u);
  EXPECT_EQ(img.symbol("_ZL10delay_loopj")->address, 0x100u);
  EXPECT_EQ(img.symbol("count")->address, 0x400u);
  EXPECT_FALSE(img.ambiguous("count"));
  EXPECT_FALSE(img.symbol("tick"));
  EXPECT_TRUE(img.ambiguous("tick"));
  EXPECT_EQ(img.symbol("main::tick")->address, 0x600u);
  EXPECT_FALSE(img.symbol("nothing"));
  EXPECT_FALSE(img.ambiguous("nothing"));
}

}  // namespace
}  // namespace ev40
