// The operating-system seam for the core modules: process id, wall clock,
// file times, durable file replacement, local time, and running a helper
// program. The header includes no OS headers; os_posix.cpp and os_win32.cpp
// implement it.
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel {

std::uint32_t current_pid();

// The wall clock in whole milliseconds since the Unix epoch, rounded towards
// the past (negative before 1970), at the finest resolution the system has.
// Windows' ordinary system time only moves at each timer tick (about 15.6 ms),
// which would make a wait aimed at a second boundary end up to a tick late
// and, read again afterwards, still show the old second.
std::int64_t wall_clock_ms();

// A file's last-modification time at the file system's full resolution,
// as nanoseconds since the Unix epoch. Compared by equality only.
struct FileTime {
  std::int64_t ns = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// A file's size and last-modification time, read together in one call.
struct FileStamp {
  FileTime mtime;
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Nothing when the file is missing or cannot be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p);

// Nothing when the file is missing or its time cannot be read.
inline std::optional<FileTime> file_mtime(const std::filesystem::path& p) {
  const auto stamp = file_stamp(p);
  if (!stamp) return std::nullopt;
  return stamp->mtime;
}

// Sets the file's last-modification time (the access time is left alone).
// False on any failure.
bool set_file_mtime(const std::filesystem::path& p, FileTime t);

// Renames `from` over `to`, replacing it. On Windows a target that another
// process holds open refuses the rename for a moment; that case is retried
// briefly so a concurrent reader cannot make a writer drop its update.
std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Deletes the file; true when it is gone, also when it was never there. On
// Windows a file that another handle holds open without delete sharing (an
// empty marker that a thread is still writing, a reader) refuses deletion
// for a moment; that case is retried for up to a second, so a delete meant
// to change what the listener does is not lost to a writer's brief open.
bool remove_file(const std::filesystem::path& p);

// Asks the OS to flush the file's content to stable storage. The file is
// opened for writing (never truncated), as some platforms refuse to flush a
// read-only handle. False on any failure.
bool flush_file(const std::filesystem::path& p);

// Broken-down local time of an instant, with the UTC offset in force then
// (daylight saving included).
struct LocalTime {
  std::int64_t year;
  int month, day, hour, minute, second;  // month 1..12, day 1..31
  int utc_offset_secs;                   // east of UTC is positive
};

// Nothing when the instant cannot be represented as a calendar date.
std::optional<LocalTime> local_time(std::int64_t epoch_secs);

// The epoch second of a local calendar time, or nothing when that local time
// does not exist (skipped by a daylight-saving change) or is out of range.
std::optional<std::int64_t> epoch_from_local(int year, int month, int day, int hour, int minute,
                                             int second);

// Runs `argv[0]` (looked up through the search path) with the given
// arguments, no shell, standard input empty, standard error discarded and no
// console window. Returns its standard output when it ran and exited with
// success; nothing otherwise.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

// A path's native form as UTF-8 text, ill-formed parts replaced by U+FFFD.
std::string path_utf8_lossy(const std::filesystem::path& p);
// The same text, or nothing when the native form is not valid Unicode.
std::optional<std::string> path_utf8(const std::filesystem::path& p);

// The per-user data folder of platforms that have no LOCALAPPDATA or
// USERPROFILE convention ($XDG_DATA_HOME, else $HOME/.local/share); nothing
// where those variables are the platform's own rule (Windows) or unusable.
std::optional<std::filesystem::path> platform_data_home();

// Creates `p` and whichever of its parents are missing. On POSIX each folder
// made here is for its owner only (mode 0700, whatever the umask), since the
// folders hold other agents' messages; folders already there are left as
// they are. On Windows the per-user profile folder that holds the home
// already keeps other accounts out, and folders inherit that. A folder made
// meanwhile by another process counts as made.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& p);

// The fatal message for when no variable names a home: on Windows
// "LOCALAPPDATA or USERPROFILE must be set on Windows"; elsewhere a text
// that also names the platform's own variables.
std::string_view no_home_message();

// True when standard input is a terminal (a console on Windows), where a
// read waits for a person to type.
bool stdin_is_terminal();

// Makes a write to a closed pipe an error the writer sees instead of a signal
// that kills the process (POSIX); nothing to do elsewhere. Call once at start.
void ignore_broken_pipe();

// Gives every standard stream that is not open (descriptors 0-2 on POSIX)
// the null device, so that no file the program opens later is handed one of
// those numbers: a lock or spool file opened as descriptor 1 would receive
// everything meant for standard output. Remembers whether standard output
// was open. False, with a line on standard error where that is open, when
// the null device cannot be opened; the program must not go on then. Call
// once, first thing in main, before anything opens a file.
bool guard_standard_streams();

// Whether standard output was not open when guard_standard_streams ran
// (false when it never ran): a listener has nowhere to write its events.
bool stdout_was_closed();

// The full path of the running executable, when it can be found.
std::optional<std::filesystem::path> current_exe();

// The final, absolute path of an existing file, links resolved; on Windows
// the file system's own (GetFinalPathNameByHandleW: letter case, long names,
// junctions resolved), without the extended-length prefix. Nothing when the
// file cannot be opened or resolved.
std::optional<std::filesystem::path> canonical_file(const std::filesystem::path& p);

// Writes all of `text` to standard output, bytes unchanged (no line-end
// translation) and unbuffered, so it has reached the reader's pipe when the
// call returns. The OS error text on failure. Callers serialise their writes
// (events.h keeps the process-wide lock). When `written` is given, it
// receives how many bytes of `text` reached the output, on failure too.
std::expected<void, std::string> write_stdout(std::string_view text,
                                              std::size_t* written = nullptr);

// The program's arguments as UTF-8, its name first. POSIX hands `argv` over
// as it is (the bytes the caller passed, UTF-8 or not). Windows ignores it:
// the C runtime has already squeezed it into the ANSI code page, where
// "日本" arrives as "??"; the UTF-16 command line is split again instead,
// and an unpaired surrogate becomes U+FFFD. Call from main's thread.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace qel
