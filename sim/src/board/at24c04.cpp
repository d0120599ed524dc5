#include "board/at24c04.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/event_log.h"

namespace ev40 {

namespace {
constexpr std::uint8_t kDeviceCode = 0xa0;  // 1010, A2 A1 = 0
constexpr std::uint8_t kCodeMask = 0xfc;    // P0 and R/W excluded

std::string errno_text(int e) { return std::strerror(e); }

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

At24c04::At24c04(SocContext& ctx, std::string file, Picos write_time)
    : ctx_(ctx), file_(std::move(file)), target_(file_), write_time_(write_time) {
  cells_.fill(0xff);
  if (!file_.empty()) load();
}

void At24c04::load() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT) throw InputError(file_ + ": cannot read the EEPROM file: " + errno_text(e));
    // A new chip; the file is created at the first write, so its folder must be there.
    struct stat dir {};
    const std::string folder = parent_of(file_);
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
      throw InputError(file_ + ": the folder of the EEPROM file does not exist");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
    return;
  }
  if (S_ISDIR(st.st_mode)) throw InputError(file_ + ": is a folder, not an EEPROM contents file");
  if (!S_ISREG(st.st_mode)) throw InputError(file_ + ": is not a regular file (an EEPROM contents file is 512 bytes)");
  if (st.st_size != kSize)
    throw InputError(file_ + ": has " + std::to_string(st.st_size) + " bytes; an AT24C04 contents file has " +
                     std::to_string(kSize));
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(file_ + ": cannot read the EEPROM file: " + errno_text(errno));
  std::size_t got = 0;
  while (got < kSize) {
    const ssize_t r = ::read(fd, cells_.data() + got, kSize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int e = r < 0 ? errno : 0;
      ::close(fd);
      throw InputError(file_ + ": cannot read the EEPROM file: " + (e ? errno_text(e) : "it ended early"));
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  mode_ = st.st_mode & 07777;
  // Through a symbolic link the file it names is replaced, not the link.
  if (const std::unique_ptr<char, decltype(&std::free)> real{::realpath(file_.c_str(), nullptr), &std::free})
    target_ = real.get();
}

void At24c04::save() {
  if (file_.empty()) return;
  const std::string folder = parent_of(target_);
  const std::string name = target_.substr(target_.find_last_of('/') + 1);
  std::string tmp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  auto fail = [&](int e, bool created) {
    if (created) ::unlink(tmp.c_str());
    throw EmulationFault(file_ + ": cannot save the EEPROM contents: " + errno_text(e));
  };
  if (fd < 0) fail(errno, false);
  if (!write_all(fd, cells_.data(), kSize) || ::fchmod(fd, mode_) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    fail(e, true);
  }
  if (::close(fd) != 0) fail(errno, true);
  if (::rename(tmp.c_str(), target_.c_str()) != 0) fail(errno, true);
  // The rename itself survives a power cut once the folder is synced (best effort: not every
  // file system syncs folders).
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void At24c04::settle(Picos t) {
  if (cycle_end_ > t) return;
  cycle_.disarm(ctx_.sched);
  complete_cycle(cycle_end_);
}

void At24c04::complete_cycle(Picos t) {
  cycle_end_ = kNever;
  const unsigned base = page_start_ & ~0xfU;
  for (unsigned pos = 0; pos < 16; ++pos)
    if (page_mask_ >> pos & 1U) cells_[base | pos] = page_[pos];
  std::string bytes;
  const unsigned n = std::min(page_count_, 16U);
  for (unsigned i = 0; i < n; ++i) {
    if (i) bytes += ',';
    bytes += std::to_string(page_[(page_start_ + i) & 0xfU]);
  }
  page_mask_ = 0;
  page_count_ = 0;
  ctx_.log.record(t, "eeprom", "\"address\":" + std::to_string(page_start_) + ",\"bytes\":[" + bytes + "]");
  save();
}

void At24c04::start(Picos t) {
  settle(t);
  if (state_ == State::kData) page_mask_ = page_count_ = 0;  // no STOP: the write is discarded
  state_ = State::kIdle;
}

bool At24c04::address(Picos t, std::uint8_t byte) {
  settle(t);
  if (writing() || (byte & kCodeMask) != kDeviceCode) return false;
  block_ = (byte & 0x2U) << 7;
  if (byte & 1U) {
    counter_ = block_ | (counter_ & 0xffU);
    state_ = State::kRead;
  } else {
    state_ = State::kWordAddress;
  }
  return true;
}

bool At24c04::write(Picos t, std::uint8_t byte) {
  settle(t);
  switch (state_) {
    case State::kWordAddress:
      counter_ = page_start_ = block_ | byte;
      page_mask_ = page_count_ = 0;
      state_ = State::kData;
      return true;
    case State::kData: {
      const unsigned pos = counter_ & 0xfU;
      page_[pos] = byte;
      page_mask_ |= 1U << pos;
      ++page_count_;
      counter_ = (counter_ & ~0xfU) | ((counter_ + 1) & 0xfU);
      return true;
    }
    default: return false;
  }
}

std::uint8_t At24c04::read(Picos t) {
  settle(t);
  if (state_ != State::kRead) return 0xff;
  const std::uint8_t v = cells_[counter_];
  counter_ = (counter_ + 1) & (kSize - 1);
  return v;
}

void At24c04::master_ack(Picos t, bool ack) {
  settle(t);
  if (state_ == State::kRead && !ack) state_ = State::kReadDone;
}

void At24c04::stop(Picos t) {
  settle(t);
  if (state_ == State::kData && page_count_ > 0) {
    cycle_end_ = t + write_time_;
    cycle_.arm(ctx_.sched, cycle_end_, [this](Picos when) { complete_cycle(when); });
  }
  state_ = State::kIdle;
}

void At24c04::reset() {
  if (writing()) {
    cycle_.disarm(ctx_.sched);
    complete_cycle(ctx_.sched.now());
  }
  if (state_ == State::kData) page_mask_ = page_count_ = 0;
  state_ = State::kIdle;
}

void At24c04::check_range(unsigned address, std::size_t count) {
  if (address >= kSize || count > kSize - address)
    throw InputError("EEPROM address " + std::to_string(address) + " with " + std::to_string(count) +
                     " bytes is beyond its " + std::to_string(kSize) + " bytes");
}

std::vector<std::uint8_t> At24c04::peek(unsigned address, unsigned count) const {
  check_range(address, count);
  return {cells_.begin() + address, cells_.begin() + address + count};
}

void At24c04::poke(unsigned address, std::span<const std::uint8_t> bytes) {
  check_range(address, bytes.size());
  std::copy(bytes.begin(), bytes.end(), cells_.begin() + address);
  save();
}

}  // namespace ev40
