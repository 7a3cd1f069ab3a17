#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "common/os.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/winapi.h"

namespace qel {

namespace {

// FILETIME counts 100-ns steps since 1601-01-01 UTC.
constexpr std::int64_t kUnixEpochAsFileTime = 116'444'736'000'000'000;

std::int64_t ticks(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

FILETIME filetime(std::int64_t t) {
  const auto u = static_cast<std::uint64_t>(t);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

// Runs `op`, a Win32 call on a file that sets the last error when it fails,
// again while it fails with an access or sharing error, for up to a second:
// another handle holding the file open for a moment (a reader, a writer
// between creating and closing) refuses renames and deletes until it closes.
// The error of the last try, or ERROR_SUCCESS.
DWORD while_held_open(const std::function<BOOL()>& op) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    if (op()) return ERROR_SUCCESS;
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= deadline) {
      return err;
    }
    std::this_thread::sleep_for(10ms);
  }
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

NativeHandle native(const Handle& handle) {
  return reinterpret_cast<NativeHandle>(handle.h);
}

// Standard output and error carry byte-exact lines (event blocks, status
// lines closed by a line feed); the C runtime's text mode would turn every
// line feed into CR LF. Standard input carries message bodies ("kest send"),
// which text mode would cut at the first 0x1A and strip of their CRs. All
// three are switched to binary before main runs.
[[maybe_unused]] const bool binary_std_streams = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

// The precise time is read from the clock itself, not from the copy the
// system refreshes at each timer tick.
std::int64_t wall_clock_ms() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t steps = ticks(ft) - kUnixEpochAsFileTime;
  // Whole milliseconds, rounded towards the past.
  std::int64_t ms = steps / 10'000;
  if (steps % 10'000 < 0) --ms;
  return ms;
}

// GetFileAttributesExW gives the full 100-ns resolution; the C++ library's
// last_write_time rounds to whole seconds with this runtime, which would hide
// two writes within one second.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // Times past the year 2262 do not fit in nanoseconds; they saturate.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(ticks(data.ftLastWriteTime) - kUnixEpochAsFileTime, 100, &ns)) {
    ns = std::numeric_limits<std::int64_t>::max();
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileStamp{FileTime{ns}, size};
}

bool set_file_mtime(const std::filesystem::path& p, FileTime t) {
  Handle f(::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.ok()) return false;
  // Whole 100-ns steps, rounded towards the past.
  std::int64_t steps = t.ns / 100;
  if (t.ns % 100 < 0) --steps;
  const FILETIME ft = filetime(steps + kUnixEpochAsFileTime);
  return ::SetFileTime(f.h, nullptr, nullptr, &ft) != 0;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  // A reader holding the target open makes the rename fail with an access or
  // sharing error until it closes; readers open, read and close at once, so a
  // short retry always gets through.
  const DWORD err = while_held_open(
      [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); });
  if (err != ERROR_SUCCESS) return std::unexpected(win::error_text(err));
  return {};
}

bool remove_file(const std::filesystem::path& p) {
  const DWORD err = while_held_open([&] { return ::DeleteFileW(p.c_str()); });
  return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool flush_file(const std::filesystem::path& p) {
  // FlushFileBuffers refuses a handle without write access.
  Handle f(::CreateFileW(p.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return f.ok() && ::FlushFileBuffers(f.h) != 0;
}

// The zone comes from the Win32 time-zone calls, never from the C runtime:
// the runtime reads TZ as a POSIX rule and gets names like
// America/Los_Angeles wrong.
std::optional<LocalTime> local_time(std::int64_t epoch_secs) {
  constexpr std::int64_t kMin = -kUnixEpochAsFileTime / 10'000'000;
  constexpr std::int64_t kMax = (INT64_MAX - kUnixEpochAsFileTime) / 10'000'000;
  if (epoch_secs < kMin || epoch_secs > kMax) return std::nullopt;
  const FILETIME ft = filetime(epoch_secs * 10'000'000 + kUnixEpochAsFileTime);
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&ft, &utc)) return std::nullopt;
  // The zone's rules for that year (zones change their rules over the years);
  // SystemTimeToTzSpecificLocalTimeEx would do both steps but Wine lacks it.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
  TIME_ZONE_INFORMATION rules{};
  if (!::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules)) return std::nullopt;
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) return std::nullopt;
  FILETIME local_ft{};
  if (!::SystemTimeToFileTime(&local, &local_ft)) return std::nullopt;
  const std::int64_t offset = (ticks(local_ft) - ticks(ft)) / 10'000'000;
  return LocalTime{local.wYear,
                   local.wMonth,
                   local.wDay,
                   local.wHour,
                   local.wMinute,
                   local.wSecond,
                   static_cast<int>(offset)};
}

std::optional<std::int64_t> epoch_from_local(int year, int month, int day, int hour, int minute,
                                             int second) {
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const SYSTEMTIME local{static_cast<WORD>(year),
                         static_cast<WORD>(month),
                         0,
                         static_cast<WORD>(day),
                         static_cast<WORD>(hour),
                         static_cast<WORD>(minute),
                         static_cast<WORD>(second),
                         0};
  FILETIME check{};
  if (!::SystemTimeToFileTime(&local, &check)) return std::nullopt;  // no such date
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
  TIME_ZONE_INFORMATION rules{};
  if (!::GetTimeZoneInformationForYear(local.wYear, &zone, &rules)) return std::nullopt;
  SYSTEMTIME utc{}, back{};
  if (!::TzSpecificLocalTimeToSystemTime(&rules, &local, &utc)) return std::nullopt;
  // A time inside a daylight-saving gap converts anyway; refuse it, as it
  // does not come back to the same wall-clock time.
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &utc, &back) || back.wHour != local.wHour ||
      back.wMinute != local.wMinute) {
    return std::nullopt;
  }
  FILETIME ft{};
  if (!::SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
  return (ticks(ft) - kUnixEpochAsFileTime) / 10'000'000;
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return std::nullopt;
  Handle out_r(read_end), out_w(write_end);
  Handle nul_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  Handle nul_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  if (!nul_in.ok() || !nul_err.ok()) return std::nullopt;

  const auto child = start_child(path_from_utf8(argv[0]), {argv.begin() + 1, argv.end()},
                                 ChildStdio{native(nul_in), native(out_w), native(nul_err)}, {},
                                 SpawnOptions{.search_path = true, .no_window = true});
  // Our copy of the write end must go, or the read below never sees the end.
  ::CloseHandle(out_w.h);
  out_w.h = INVALID_HANDLE_VALUE;
  if (!child) return std::nullopt;

  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(out_r.h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  const auto code = wait_child(*child);
  if (!code || *code != 0) return std::nullopt;
  return text;
}

std::string path_utf8_lossy(const std::filesystem::path& p) {
  return win::narrow_lossy(p.native());
}

std::optional<std::string> path_utf8(const std::filesystem::path& p) {
  return win::narrow(p.native());
}

// Windows has its own rule (LOCALAPPDATA, USERPROFILE); no fallback folder.
std::optional<std::filesystem::path> platform_data_home() {
  return std::nullopt;
}

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& p) {
  std::error_code ec, again;
  std::filesystem::create_directories(p, ec);
  if (ec && !std::filesystem::is_directory(p, again)) return std::unexpected(ec);
  return {};
}

std::string_view no_home_message() {
  return "LOCALAPPDATA or USERPROFILE must be set on Windows";
}

// A console answers GetConsoleMode; a pipe, a file or NUL does not (_isatty
// would call NUL a terminal).
bool stdin_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {
std::atomic<bool> g_stdout_closed{false};
}  // namespace

// A process's files are handles here, never numbers the C runtime hands
// out again in place of a missing standard stream (it keeps 0-2 for them
// either way), so only whether standard output is there is noted.
bool guard_standard_streams() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  g_stdout_closed = out == nullptr || out == INVALID_HANDLE_VALUE;
  return true;
}

bool stdout_was_closed() {
  return g_stdout_closed;
}

// Windows has no SIGPIPE: a write to a closed pipe already fails with an error.
void ignore_broken_pipe() {}

std::optional<std::filesystem::path> current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// GetFinalPathNameByHandleW gives the path as the file system stores it, so
// two spellings of one file (letter case, links, short names) compare equal.
std::optional<std::filesystem::path> canonical_file(const std::filesystem::path& p) {
  // No access rights needed, and backup semantics so folders open too.
  Handle f(::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.ok()) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  // The answer always carries the extended-length prefix; a share keeps its
  // usual \\server\share form without it, as a drive keeps C:\.
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view extended = L"\\\\?\\";
  if (buf.starts_with(unc)) {
    buf.replace(0, unc.size(), L"\\\\");
  } else if (buf.starts_with(extended)) {
    buf.erase(0, extended.size());
  }
  return std::filesystem::path(buf);
}

std::expected<void, std::string> write_stdout(std::string_view text, std::size_t* written) {
  if (written != nullptr) *written = 0;
  // WriteFile on the handle itself: the C runtime's text mode would turn
  // every line feed into CR LF.
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::string("no standard output handle"));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD took = 0;
    if (!::WriteFile(out, text.data() + done, chunk, &took, nullptr)) {
      return std::unexpected(win::last_error_text());
    }
    if (took == 0) return std::unexpected(std::string("write accepted no bytes"));
    done += took;
    if (written != nullptr) *written = done;
  }
  return {};
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  // Only a lack of memory makes the split fail; the runtime's narrow copy
  // is then better than nothing.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(win::narrow_lossy(wide.get()[i]));
  return out;
}

}  // namespace qel
