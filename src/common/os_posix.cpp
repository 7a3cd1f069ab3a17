#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "common/env.h"
#include "common/os.h"
#include "common/spawn.h"
#include "common/text.h"

namespace qel {

namespace {

// A descriptor closed when it goes out of scope (unless it is -1).
struct Fd {
  int fd;
  explicit Fd(int d) : fd(d) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::int64_t wall_clock_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is never negative, so the division rounds towards the past.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // Times past the year 2262 do not fit in nanoseconds; they saturate.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns)) {
    ns = st.st_mtim.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
  }
  return FileStamp{FileTime{ns}, static_cast<std::uint64_t>(st.st_size)};
}

bool set_file_mtime(const std::filesystem::path& p, FileTime t) {
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(t.ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(t.ns % 1'000'000'000);
  if (times[1].tv_nsec < 0) {  // a time before 1970
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

bool remove_file(const std::filesystem::path& p) {
  return ::unlink(p.c_str()) == 0 || errno == ENOENT;
}

bool flush_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<LocalTime> local_time(std::int64_t epoch_secs) {
  const auto t = static_cast<time_t>(epoch_secs);
  struct tm tm {};
  // The zone comes from TZ, which the C library reads behind our back.
  if (const auto env_lock = lock_environment(); ::localtime_r(&t, &tm) == nullptr) {
    return std::nullopt;
  }
  return LocalTime{static_cast<std::int64_t>(tm.tm_year) + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(tm.tm_gmtoff)};
}

std::optional<std::int64_t> epoch_from_local(int year, int month, int day, int hour, int minute,
                                             int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // -1 is both mktime's error value and the second before 1970; a failed
  // call leaves tm_wday alone, a successful one sets it.
  tm.tm_wday = -1;
  time_t t;
  {
    const auto env_lock = lock_environment();  // mktime reads TZ
    t = ::mktime(&tm);
  }
  // mktime normalises a time inside a daylight-saving gap; refuse it instead.
  if (tm.tm_wday == -1 || tm.tm_hour != hour || tm.tm_min != minute) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const Fd out_r(out[0]);
  std::optional<Fd> out_w(out[1]);
  const Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Fd null_err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.fd < 0 || null_err.fd < 0) return std::nullopt;

  const auto child = start_child(argv[0], {argv.begin() + 1, argv.end()},
                                 ChildStdio{null_in.fd, out_w->fd, null_err.fd}, {},
                                 SpawnOptions{.search_path = true});
  // Our copy of the write end must go, or the read below never sees the end.
  out_w.reset();
  if (!child) return std::nullopt;

  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_r.fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  const auto code = wait_child(*child);
  if (!code || *code != 0) return std::nullopt;
  return text;
}

std::string path_utf8_lossy(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

std::optional<std::string> path_utf8(const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

std::optional<std::filesystem::path> platform_data_home() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty())
    return std::filesystem::path(*xdg);
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  const std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return std::unexpected(std::error_code(err, std::generic_category()));
    // Made meanwhile by another process, or something else stands there.
    if (std::filesystem::is_directory(p, ec)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // The umask may have taken bits from 0700 itself; only the folder made
  // here is set, so a folder someone else made meanwhile keeps its mode.
  if (::chmod(p.c_str(), 0700) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

std::string_view no_home_message() {
  return "QEL_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set";
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

namespace {
std::atomic<bool> g_stdout_closed{false};
}  // namespace

bool guard_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) g_stdout_closed = true;
    // The lowest free number: this one, as every lower one is open by now.
    // Not closed on exec: a program started later expects 0-2 open as well.
    const int got = ::open("/dev/null", O_RDWR);
    if (got == fd) continue;
    const std::string line =
        std::string("kest: cannot open /dev/null onto a closed standard stream: ") +
        (got < 0 ? std::strerror(errno) : "it was given another number") + "\n";
    if (got >= 0) ::close(got);
    if (::fcntl(STDERR_FILENO, F_GETFD) != -1) {
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    return false;
  }
  return true;
}

bool stdout_was_closed() {
  return g_stdout_closed;
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> canonical_file(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::expected<void, std::string> write_stdout(std::string_view text, std::size_t* written) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
    if (written != nullptr) *written = done;
  }
  return {};
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qel
