#include "board/at24c04.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// A file or folder is read-only when no write permission bit is set at all (as `chmod a-w`
// leaves it; this binds root too, whom the permission bits do not stop) or when this user may not
// write it (a read-only file system included). Empty when writable, else why not.
std::string read_only(const std::string& path, const struct stat& st, int access) {
  if ((st.st_mode & 0222) == 0) return "is read-only";
  if (::faccessat(AT_FDCWD, path.c_str(), access, AT_EACCESS) != 0) return "cannot be written: " + errno_text(errno);
  return {};
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT held off in this thread while it lives: they are
// delivered, and act, once it ends, never half-way through a save.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HoldSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t old_;
};

// Gives the unnamed file `fd` the name `path`; fails with EEXIST if the name is taken.
bool link_unnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A temporary file name of ours for `name`: ".NAME.PID-N" (from an unnamed file) or ".NAME.XXXXXX"
// (mkostemp's six letters and digits).
bool temporary_of(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = entry.substr(prefix.size());
  const auto dash = rest.find('-');
  auto digits = [](const std::string& d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash != std::string::npos) return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
  return rest.size() == 6 &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}
}  // namespace

At24c04::At24c04(SocContext& ctx, std::string file, Picos write_time, std::string label)
    : ctx_(ctx), file_(std::move(file)), label_(std::move(label)), target_(file_), write_time_(write_time) {
  cells_.fill(0xff);
  if (!file_.empty()) load();
}

At24c04::~At24c04() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string At24c04::where() const { return label_.empty() ? file_ : label_ + " " + file_; }

void At24c04::load() {
  // The file may be replaced by another board between our look and our lock: a few tries.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat link {};
    if (::lstat(file_.c_str(), &link) != 0) {
      const int e = errno;
      if (e != ENOENT) throw InputError(where() + ": cannot read the EEPROM file: " + errno_text(e));
      // A new chip: its file is created now, erased, so that it is ours from the start.
      struct stat dir {};
      const std::string folder = parent_of(file_);
      if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        throw InputError(where() + ": the folder of the EEPROM file does not exist");
      if (const std::string why = read_only(folder, dir, W_OK | X_OK); !why.empty())
        throw InputError(where() + ": the folder of the EEPROM file " + why);
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode_ = 0666 & ~mask;
      target_ = file_;
      try {
        if (save(true)) {
          remove_temporaries();
          return;
        }
      } catch (const EmulationFault& e) {
        throw InputError(e.what());
      }
      continue;  // created by someone else meanwhile
    }
    if (open_locked()) return;
  }
  throw InputError(where() + ": the EEPROM file keeps being replaced by another program");
}

bool At24c04::open_locked() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) throw InputError(where() + ": is a symbolic link to a file that does not exist");
    throw InputError(where() + ": cannot read the EEPROM file: " + errno_text(e));
  }
  if (S_ISDIR(st.st_mode)) throw InputError(where() + ": is a folder, not an EEPROM contents file");
  if (!S_ISREG(st.st_mode)) throw InputError(where() + ": is not a regular file (an EEPROM contents file is 512 bytes)");
  if (st.st_size != kSize)
    throw InputError(where() + ": has " + std::to_string(st.st_size) + " bytes; an AT24C04 contents file has " +
                     std::to_string(kSize));
  // Through a symbolic link the file it names is replaced, not the link.
  if (const std::unique_ptr<char, decltype(&std::free)> real{::realpath(file_.c_str(), nullptr), &std::free})
    target_ = real.get();
  if (const std::string why = read_only(target_, st, W_OK); !why.empty())
    throw InputError(where() + ": the EEPROM file " + why);
  const std::string folder = parent_of(target_);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) throw InputError(where() + ": cannot read its folder: " + errno_text(errno));
  if (const std::string why = read_only(folder, dir, W_OK | X_OK); !why.empty())
    throw InputError(where() + ": the folder of the EEPROM file " + why);

  const int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(where() + ": cannot read the EEPROM file: " + errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) throw InputError(where() + ": the EEPROM file is in use by another board");
    throw InputError(where() + ": cannot lock the EEPROM file: " + errno_text(e));
  }
  // Locked what the name still names? A board that replaced it meanwhile has the new one.
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0 || ::stat(target_.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
      held.st_dev != now.st_dev) {
    ::close(fd);
    return false;
  }
  std::size_t got = 0;
  while (got < kSize) {
    const ssize_t r = ::read(fd, cells_.data() + got, kSize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int e = r < 0 ? errno : 0;
      ::close(fd);
      throw InputError(where() + ": cannot read the EEPROM file: " + (e ? errno_text(e) : "it ended early"));
    }
    got += static_cast<std::size_t>(r);
  }
  mode_ = held.st_mode & 07777;
  lock_fd_ = fd;
  remove_temporaries();
  return true;
}

void At24c04::remove_temporaries() {
  // With the file locked no other board saves it: a temporary file of its name is what a board
  // killed (SIGKILL) in the instant of a rename left.
  const std::string folder = parent_of(target_);
  const std::string name = target_.substr(target_.find_last_of('/') + 1);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d))
    if (temporary_of(e->d_name, name)) stale.push_back(folder + "/" + e->d_name);
  ::closedir(d);
  for (const auto& f : stale) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(f.c_str());
  }
}

bool At24c04::save(bool create) {
  if (file_.empty() || (held_ && !create)) return true;
  const HoldSignals hold;
  const std::string folder = parent_of(target_);
  const std::string name = target_.substr(target_.find_last_of('/') + 1);
  std::string tmp;  // the temporary file's name while it has one
  bool unnamed = true;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    unnamed = false;  // no O_TMPFILE here: a named temporary file from the start
    tmp = folder + "/." + name + ".XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) tmp.clear();
  }
  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    throw EmulationFault(where() + ": cannot save the EEPROM contents: " + errno_text(e));
  };
  if (fd < 0) fail(errno);
  // Locked before it gets the name, so that the file under the name is always locked by us.
  if (!write_all(fd, cells_.data(), kSize) || ::fchmod(fd, mode_) != 0 || ::fsync(fd) != 0 ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    fail(errno);
  if (create && unnamed) {
    if (!link_unnamed(fd, target_)) {
      if (errno != EEXIST) fail(errno);
      ::close(fd);
      return false;
    }
  } else {
    if (unnamed) {
      // A name of our own next to the file, for the rename: held for two calls only.
      for (unsigned n = 0;; ++n) {
        tmp = folder + "/." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(n);
        if (link_unnamed(fd, tmp)) break;
        const int e = errno;
        tmp.clear();
        if (e != EEXIST || n > 100) fail(e);
      }
    }
    if (create) {
      // Only if nobody created it meanwhile: link, not rename.
      if (::link(tmp.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        if (e != EEXIST) fail(e);
        ::unlink(tmp.c_str());
        ::close(fd);
        return false;
      }
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), target_.c_str()) != 0) {
      fail(errno);
    }
    tmp.clear();
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = fd;
  // The new name itself survives a power cut once the folder is synced (best effort: not every
  // file system syncs folders).
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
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

bool At24c04::ack(Picos t) {
  if (nack_) return false;
  if (acks_left_) {
    if (*acks_left_ == 0) {
      acks_left_.reset();
      nack_ = true;
      fault(t, "\"fault\":\"nack\",\"on\":true");
      return false;
    }
    --*acks_left_;
  }
  return true;
}

void At24c04::fault(Picos t, const std::string& fields) {
  ctx_.log.record(t, "fault", "\"device\":\"eeprom\"," + fields);
}

void At24c04::start(Picos t) {
  settle(t);
  if (state_ == State::kData) page_mask_ = page_count_ = 0;  // no STOP: the write is discarded
  state_ = State::kIdle;
}

bool At24c04::address(Picos t, std::uint8_t byte) {
  settle(t);
  if (writing() || (byte & kCodeMask) != kDeviceCode || !ack(t)) return false;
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
  if (state_ != State::kWordAddress && state_ != State::kData) return false;
  if (!ack(t)) return false;  // not taken
  if (state_ == State::kWordAddress) {
    counter_ = page_start_ = block_ | byte;
    page_mask_ = page_count_ = 0;
    state_ = State::kData;
    return true;
  }
  const unsigned pos = counter_ & 0xfU;
  page_[pos] = byte;
  page_mask_ |= 1U << pos;
  ++page_count_;
  counter_ = (counter_ & ~0xfU) | ((counter_ + 1) & 0xfU);
  return true;
}

std::uint8_t At24c04::read(Picos t) {
  settle(t);
  if (state_ != State::kRead || nack_) return 0xff;  // nothing driven: the pull-up's ones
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
    cycle_.arm(ctx_.sched, cycle_end_, on_cycle_end());
  }
  state_ = State::kIdle;
}

void At24c04::reset(bool power_lost) {
  if (writing()) {
    cycle_.disarm(ctx_.sched);
    if (power_lost) {
      // The cycle is cut: what it was writing is left erased.
      cycle_end_ = kNever;
      const Picos now = ctx_.sched.now();
      const unsigned base = page_start_ & ~0xfU;
      std::string bytes;
      for (unsigned pos = 0; pos < 16; ++pos)
        if (page_mask_ >> pos & 1U) cells_[base | pos] = 0xff;
      const unsigned n = std::min(page_count_, 16U);
      for (unsigned i = 0; i < n; ++i) bytes += i ? ",255" : "255";
      page_mask_ = 0;
      page_count_ = 0;
      ctx_.log.record(now, "eeprom",
                      "\"address\":" + std::to_string(page_start_) + ",\"bytes\":[" + bytes + "],\"cut\":true");
      save();
    } else {
      complete_cycle(ctx_.sched.now());
    }
  }
  if (state_ == State::kData) page_mask_ = page_count_ = 0;
  state_ = State::kIdle;
}

void At24c04::set_nack(bool on) {
  nack_ = on;
  acks_left_.reset();
  fault(ctx_.sched.now(), std::string("\"fault\":\"nack\",\"on\":") + (on ? "true" : "false"));
}

void At24c04::nack_after(unsigned bytes) {
  nack_ = false;
  acks_left_ = bytes;
  fault(ctx_.sched.now(), "\"fault\":\"nack-after\",\"bytes\":" + std::to_string(bytes));
}

void At24c04::flip(unsigned address, unsigned bit) {
  check_range(address, 1);
  if (bit > 7) throw InputError("EEPROM bit " + std::to_string(bit) + " is beyond its 8 bits");
  cells_[address] ^= static_cast<std::uint8_t>(1U << bit);
  fault(ctx_.sched.now(),
        "\"fault\":\"flip\",\"address\":" + std::to_string(address) + ",\"bit\":" + std::to_string(bit));
  save();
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

Scheduler::Callback At24c04::on_cycle_end() {
  return [this](Picos when) { complete_cycle(when); };
}

void At24c04::state(StateArchive& a) {
  a.section("EEPROM");
  a.io(cells_);
  a.io(state_);
  if (a.loading() && state_ > State::kReadDone) a.fail("a transfer state out of its range");
  a.io_below(counter_, kSize);
  a.io(block_);
  if (a.loading() && (block_ & ~0x100U) != 0) a.fail("a block that is neither 0 nor 1");
  a.io_below(page_start_, kSize);
  a.io(page_);
  a.io(page_mask_);
  a.io(page_count_);  // more than 16 bytes may come into a page (they wrap)
  a.io(cycle_end_);
  cycle_.state(a, ctx_.sched, on_cycle_end());
  a.io(nack_);
  bool counting = acks_left_.has_value();
  unsigned left = acks_left_.value_or(0);
  a.io(counting);
  a.io(left);
  if (a.loading()) acks_left_ = counting ? std::optional<unsigned>(left) : std::nullopt;
}

}  // namespace ev40
