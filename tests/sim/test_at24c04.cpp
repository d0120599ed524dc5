#include "board/at24c04.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "sim/soc_fixture.h"

namespace ev40::test {
namespace {

namespace fs = std::filesystem;

// The EEPROM's contents file in a fresh folder of its own.
class At24c04FileTest : public SocFixture {
 protected:
  At24c04FileTest() {
    std::string tmpl = (fs::temp_directory_path() / "ev40-eeprom-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = (dir / "eeprom.bin").string();
  }
  ~At24c04FileTest() override { fs::remove_all(dir); }

  static std::vector<std::uint8_t> bytes_of(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write_file(const std::string& p, const std::vector<std::uint8_t>& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  // A byte write as the bus delivers it, then the write cycle.
  void bus_write(At24c04& chip, std::uint8_t control, std::uint8_t word, std::vector<std::uint8_t> data) {
    const Picos t = sched.now();
    chip.start(t);
    ASSERT_TRUE(chip.address(t, control));
    chip.write(t, word);
    for (const auto b : data) chip.write(t, b);
    chip.stop(t);
  }

  fs::path dir;
  std::string path;
};

TEST_F(At24c04FileTest, NewChipIsCreatedAtItsFirstWriteAndReadByTheNextRun) {
  {
    At24c04 chip(ctx, path);
    EXPECT_EQ(chip.peek(0, 512), std::vector<std::uint8_t>(512, 0xff)) << "a new chip is erased";
    EXPECT_FALSE(fs::exists(path));
    bus_write(chip, 0xa2, 0x05, {0, 0, 0, 1, 3, 1, 13});
    run_for(ms(5) - 1);
    EXPECT_FALSE(fs::exists(path)) << "written only when the write cycle completes";
    run_for(1);
    ASSERT_EQ(fs::file_size(path), 512u);
  }
  At24c04 second(ctx, path);
  EXPECT_EQ(second.peek(0x105, 7), (std::vector<std::uint8_t>{0, 0, 0, 1, 3, 1, 13}));
  EXPECT_EQ(second.peek(0, 1)[0], 0xff);
  second.poke(0, std::vector<std::uint8_t>{7, 8});
  EXPECT_EQ(bytes_of(path)[1], 8) << "a host write saves the file at once";
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"eeprom.bin"}) << "no temporary file is left";
  EXPECT_THROW(second.poke(511, std::vector<std::uint8_t>{1, 2}), InputError);
  EXPECT_THROW(second.peek(512, 1), InputError);
}

TEST_F(At24c04FileTest, ContentsSurviveAResetAndAResetLetsAWriteCycleComplete) {
  At24c04 chip(ctx, path);
  bus_write(chip, 0xa0, 0x10, {0x42});
  run_for(ms(1));
  chip.reset();
  EXPECT_FALSE(chip.writing());
  EXPECT_EQ(chip.contents()[0x10], 0x42);
  EXPECT_EQ(bytes_of(path)[0x10], 0x42);
  // A write not yet ended by its STOP is abandoned by the reset.
  const Picos t = sched.now();
  chip.start(t);
  chip.address(t, 0xa0);
  chip.write(t, 0x11);
  chip.write(t, 0x99);
  chip.reset();
  chip.stop(t);
  run_for(ms(10));
  EXPECT_EQ(chip.contents()[0x11], 0xff);
  EXPECT_EQ(chip.contents()[0x10], 0x42);
}

TEST_F(At24c04FileTest, UnusableFilesAreInputErrorsNamingThem) {
  const std::string small = (dir / "small.bin").string(), large = (dir / "large.bin").string(),
                    empty = (dir / "empty.bin").string(), folder = (dir / "folder").string(),
                    fifo = (dir / "fifo").string(), loop = (dir / "loop").string(),
                    nowhere = (dir / "no-such-folder" / "eeprom.bin").string();
  write_file(small, std::vector<std::uint8_t>(511));
  write_file(large, std::vector<std::uint8_t>(513));
  write_file(empty, {});
  fs::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(loop, loop);
  struct Case {
    std::string file, why;
  };
  for (const auto& c : {Case{small, "511 bytes"}, Case{large, "513 bytes"}, Case{empty, "0 bytes"},
                        Case{folder, "folder"}, Case{fifo, "not a regular file"}, Case{"/dev/null", "not a regular file"},
                        Case{loop, "symbolic links"}, Case{nowhere, "folder"}}) {
    try {
      At24c04 chip(ctx, c.file);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const InputError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.file), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    }
  }
}

// A file the user may not read: checked in a child that runs as an unprivileged user when the
// tests run as root (root reads every file).
TEST_F(At24c04FileTest, UnreadableFileIsAnInputError) {
  write_file(path, std::vector<std::uint8_t>(512, 0x12));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      At24c04 chip(ctx, path);
    } catch (const InputError& e) {
      ::_exit(std::string(e.what()).find(path) != std::string::npos ? 0 : 2);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: message without the file, 3: could not drop root";
}

TEST_F(At24c04FileTest, SaveReplacesTheFileWholeKeepingItsModeAndLink) {
  const std::string real = (dir / "real.bin").string();
  write_file(real, std::vector<std::uint8_t>(512, 0x00));
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink("real.bin", path);
  const auto mode_before = fs::status(real).permissions();
  {
    At24c04 chip(ctx, path);
    chip.poke(3, std::vector<std::uint8_t>{0xee});
  }
  EXPECT_TRUE(fs::is_symlink(path)) << "the link is kept, the file it names replaced";
  EXPECT_EQ(bytes_of(real)[3], 0xee);
  EXPECT_EQ(fs::status(real).permissions(), mode_before);
  auto names = folder_entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"eeprom.bin", "real.bin"}));
}

// A save that cannot be written (here: a file size limit, which binds root too) raises an error
// and leaves the old file as it was, with no temporary file behind.
TEST_F(At24c04FileTest, FailedSaveLeavesTheOldFile) {
  const std::vector<std::uint8_t> old(512, 0x5a);
  write_file(path, old);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      At24c04 chip(ctx, path);
      chip.poke(0, std::vector<std::uint8_t>(512, 0x01));
    } catch (const EmulationFault& e) {
      ::_exit(std::string(e.what()).find(path) != std::string::npos ? 0 : 2);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save reported success, 2: message without the file";
  EXPECT_EQ(bytes_of(path), old);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"eeprom.bin"});
}

// A writer killed at random moments leaves the file as one complete generation of its contents.
TEST_F(At24c04FileTest, KilledWriterLeavesEitherTheOldOrTheNewContents) {
  auto generation = [](unsigned k) {
    std::vector<std::uint8_t> v(512);
    for (unsigned i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(k * 31 + i);
    return v;
  };
  write_file(path, generation(0));
  std::mt19937 rng(20261222);
  unsigned last = 0, advanced = 0;
  for (int round = 0; round < 16; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        At24c04 chip(ctx, path);
        for (unsigned k = (chip.contents()[0] / 31u) + 1;; ++k) chip.poke(0, generation(k % 8));
      } catch (...) {
        ::_exit(4);
      }
    }
    ::usleep(500 + rng() % 5000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto now = bytes_of(path);
    ASSERT_EQ(now.size(), 512u) << "round " << round;
    unsigned k = 0;
    while (k < 8 && generation(k) != now) ++k;
    ASSERT_LT(k, 8u) << "round " << round << ": the file mixes two generations";
    if (k != last) ++advanced;
    last = k;
  }
  EXPECT_GT(advanced, 0u) << "the writer never got a save through";
}

}  // namespace
}  // namespace ev40::test
