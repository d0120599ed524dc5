// The ELF reader: hostile files are refused with what is wrong; symbols of the firmware's ELF by
// their plain names: file-local and namespaced C++ symbols are found by the name written in the
// source, C names as they are, and a plain name that several symbols share finds none.
#include <gtest/gtest.h>

#include "common/elf_builder.h"
#include "core/elf.h"
#include "core/errors.h"

namespace ev40 {
namespace {

using test::ElfBuilder;

std::string refusal(const std::vector<std::uint8_t>& bytes) {
  try {
    parse_elf(bytes, "hostile.elf");
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ElfReader, ReadsTheImageAndTheSymbolsOfAWellFormedFile) {
  ElfBuilder elf;
  elf.add("main", 0);
  elf.add("_ZL10delay_loopj", 0x10);
  elf.add("$a", 0);
  const ElfImage img = parse_elf(elf.bytes(), "good.elf");
  EXPECT_EQ(img.flat, (std::vector<std::uint8_t>{0xfe, 0xff, 0xff, 0xea}));
  ASSERT_TRUE(img.symbol("delay_loop"));
  EXPECT_EQ(img.symbol("delay_loop")->address, 0x10U);
  EXPECT_TRUE(img.symbol("main"));
  EXPECT_EQ(img.symbols.size(), 2U);
}

// Names are read only inside their table and the file, and what the symbols may cost is bounded:
// each case is refused with what is wrong (none may read past the buffer or grow without bound).
TEST(ElfReader, HostileSymbolTablesAreRefusedWithWhatIsWrong) {
  struct Case {
    const char* what;
    ElfBuilder elf;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // The string table claims to go on past the file's end, and its last name runs to the end of
    // the file unterminated.
    ElfBuilder e;
    e.add("main", 0);
    e.strtab += "unterminated";
    e.symbols.push_back({static_cast<std::uint32_t>(e.strtab.size() - 12), 4});
    e.strtab_size = static_cast<std::uint32_t>(e.strtab.size() + 4096);
    cases.push_back({"string table past the end of the file", e, "truncated ELF file"});
  }
  {
    ElfBuilder e;
    e.add("main", 0);
    e.strtab += "unterminated";
    e.symbols.push_back({static_cast<std::uint32_t>(e.strtab.size() - 12), 4});
    cases.push_back({"name not terminated in its table", e, "symbol name not terminated in its string table"});
  }
  {
    ElfBuilder e;
    e.add("main", 0);
    e.symbols.push_back({static_cast<std::uint32_t>(e.strtab.size() + 8), 4});
    cases.push_back({"name outside its table", e, "symbol name outside its string table"});
  }
  {
    // Each name one byte further into one long string: 6000 names, 18 MB of them in all.
    ElfBuilder e;
    e.add(std::string(6000, 'a'), 0);
    for (std::uint32_t i = 2; i < 6001; ++i) e.symbols.push_back({i, 4 * i});
    cases.push_back({"overlapping names", e, "symbol names longer than 16777216 bytes in all"});
  }
  {
    ElfBuilder e;
    e.add(std::string(kMaxElfSymbolName + 1, 'b'), 0);
    cases.push_back({"one name too long", e, "a symbol name longer than 65536 bytes"});
  }
  {
    ElfBuilder e;
    e.symbols.assign(kMaxElfSymbols + 1, {0, 0});
    cases.push_back({"too many symbols", e, "more than 1048576 symbols"});
  }
  {
    ElfBuilder e;
    e.add("main", 0);
    e.code_size = 4096;
    e.loaded_copies = 100;  // 100 sections that load the same 4 KB
    cases.push_back({"overlapping loaded sections", e, "ELF sections overlap"});
  }
  for (const Case& c : cases) {
    const std::string message = refusal(c.elf.bytes());
    EXPECT_NE(message.find("hostile.elf: " + c.message), std::string::npos) << c.what << ": " << message;
  }
}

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
