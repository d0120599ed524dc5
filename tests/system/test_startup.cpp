// Start-up from ROM and from a debugger's load: the console shows the system banner, with the
// image's sizes and addresses from the linker symbols, then the start-up traces
// and the main menu's, and nothing else.
#include <cstdio>
#include <regex>

#include "core/elf.h"
#include "system/system_fixture.h"

namespace kivo {
namespace {

// Builds one regular expression for the entire console text from the sizes and addresses in the
// ELF's linker symbols, then runs the simulator once for each way of starting and matches its
// output against it. Fixed text is escaped first; the build date, time and compiler version stay
// as patterns. A separate test checks that the symbols agree with each other and with the flat ROM
// image.
constexpr std::uint32_t kFramebufferSize = 38400;
constexpr std::uint32_t kRamSize = 8u << 20;

// Puts a backslash before each character that has a meaning in a regex, so "0.01" becomes "0\.01"
// and its dot matches just a dot.
std::string literal(std::string_view s) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (const char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Leaves the parenthesis open for the caller to close, after a percentage in one case. The KB
// figure is rounded down: 38400 gives "37KB (38400".
std::string kb_and_bytes(std::uint32_t size) { return std::to_string(size / 1024) + "KB (" + std::to_string(size); }

class StartUp : public Ev40sim {
 protected:
  // A missing symbol is recorded as a failure without ending the test; 0 is returned and the
  // remaining checks still run.
  std::uint32_t sym(const char* name) {
    const auto s = elf.symbol(name);
    if (!s) ADD_FAILURE() << "no symbol " << name;
    return s ? s->address : 0;
  }

  // The whole console text expected from reset to the main menu's weekday trace. The build date, time
  // and compiler version are matched by their format.
  std::string expected_console() {
    const std::uint32_t code = sym("_code_size"), data = sym("_data_size"), total = sym("_total_size");
    // The percentage is integer arithmetic, rounded down: 500000 bytes give 50000000 / 8388608 =
    // 5. The end symbols lie one past the last byte, hence the 1 taken off them.
    return literal("*******************************************\n"
                   "\nKivo Firmware 0.01"
                   "\nCompilado: ") +
           R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4} )"
           R"(\(([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\))" +
           literal("\n- Compilador ......... GCC ") + R"([0-9]+\.[0-9]+\.[0-9]+( [^\n]*)?)" +
           literal("\n- Plataforma ......... Embest S3CEV40"
                   "\n- CPU ................ S3C44B0X (ARM7TDMI)"
                   "\n- Memoria ROM ........ 2 MB"
                   "\n- Memoria RAM ........ 8 MB"
                   "\n- Memoria Cache ...... desactivada"
                   "\n- Reloj .............. 64 MHz\n"
                   "\nMemoria total usada: " + kb_and_bytes(total) + " B, " + std::to_string(total * 100 / kRamSize) + "%)" +
                   "\n- Programa ........... " + kb_and_bytes(code) + " B)" +
                   "\n    Dir. de inicio ... 0x" + hex(sym("_code_start")) +
                   "\n    Dir. de fin ...... 0x" + hex(sym("_code_end") - 1) +
                   "\n- Datos globales ..... " + kb_and_bytes(data) + " B)" +
                   "\n    Dir. de inicio ... 0x" + hex(sym("_data_start")) +
                   "\n    Dir. de fin ...... 0x" + hex(sym("_data_end") - 1) +
                   "\n*******************************************\n"
                   "\n\nBooting up system...\n\n"
                   "Starting wheel emulator...\n"
                   "Initializing global parameters...\n"
                   "Giving control to GUI...\n"
                   "DISPLAY: main menu\n"
                   "Wday is: tue\n");
  }

  const ev40::ElfImage elf = ev40::load_elf(FIRMWARE_ELF);
};

TEST_F(StartUp, ImageSymbolsAndRomImage) {
  EXPECT_EQ(sym("_code_start"), 0x0c100000u);
  EXPECT_EQ(sym("_image_start"), sym("_code_start"));
  EXPECT_EQ(sym("_code_size"), sym("_code_end") - sym("_code_start"));
  EXPECT_EQ(sym("_data_start"), sym("_code_end"));
  // The framebuffer's 320 x 240 pixels, two to a byte, take 38400 bytes, which the reported data
  // and total sizes omit.
  EXPECT_EQ(sym("_data_size"), sym("_data_end") - sym("_data_start") - kFramebufferSize) << "framebuffer left out";
  EXPECT_EQ(sym("_total_size"), sym("_code_size") + sym("_data_size"));
  EXPECT_EQ(sym("_image_end"), sym("_data_end"));
  EXPECT_EQ(elf.entry, sym("main"));
  EXPECT_TRUE(ev40::read_file(FIRMWARE_BIN) == elf.flat) << "firmware.bin is not the ELF's flat image";
}

TEST_F(StartUp, BannerThenStartupTracesFromEachWayOfStarting) {
  const std::regex expected(expected_console());
  const std::vector<std::vector<std::string>> starts = {
      {"--rom", FIRMWARE_BIN},
      {"--elf", FIRMWARE_ELF},
      {"--elf", FIRMWARE_ELF, "--load"},
  };
  for (const auto& start : starts) {
    // Two starts share --elf, so the third argument is added to tell them apart.
    SCOPED_TRACE(start[0] + (start.size() > 2 ? " " + start[2] : std::string()));
    const SimRun r = run(start, "startup.yaml");
    ASSERT_TRUE(passed(r));
    // regex_match has to consume the whole console, so a missing, extra or repeated line fails
    // here.
    EXPECT_TRUE(std::regex_match(r.console, expected)) << r.console;
    EXPECT_LE(r.of_type("reset").size(), 1u) << "the board was reset during start-up";
  }
}

}  // namespace
}  // namespace kivo
