// Shared support for the unit tests: scoped environment overrides, temporary
// homes, polling with a deadline, and child processes (the built kest program,
// or this test binary relaunched to run a named helper).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/listener.h"
#include "common/process.h"

namespace qel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets (or, with nullopt, removes) variables for the lifetime of the object
// and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(std::initializer_list<Vars::value_type> vars) : ScopedEnv(Vars(vars)) {}
  explicit ScopedEnv(const Vars& vars);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// TZ set for the lifetime of the object, with the C library's zone state
// re-read on the way in and out, so no later test inherits it. POSIX only:
// Windows takes the zone from the system's settings.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& tz);
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;
  ~ScopedTz();

 private:
  std::optional<ScopedEnv> env_;
};

// A zone that local-time cases are written for: `tz`, the POSIX TZ text that
// sets it in this process, and `name`, its zone database name ("" when only
// POSIX can run it). Windows takes the zone from the system, not from TZ in
// the process; there a case runs only when QEL_TEST_ZONE names its zone (the
// Windows build's ctest runs the local-time tests so, with Wine started under
// TZ set to that name).
struct TestZone {
  const char* tz;
  const char* name;
};
inline constexpr TestZone kUtcZone{"UTC0", "Etc/UTC"};
inline constexpr TestZone kLosAngelesZone{"PST8PDT,M3.2.0,M11.1.0", "America/Los_Angeles"};
inline constexpr TestZone kKolkataZone{"IST-5:30", "Asia/Kolkata"};
inline constexpr TestZone kBerlinZone{"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"};

// Why a local-time test skips on Windows when no zone is named.
inline constexpr const char* kNoTestZone =
    "Windows takes the zone from the system; the wine.local_time.* ctest entries run this test "
    "with QEL_TEST_ZONE naming the zone Wine was started in";

// The zone QEL_TEST_ZONE names on Windows; nothing when it is unset, and
// always nothing on POSIX, where every case sets its own zone.
std::optional<std::string> windows_test_zone();

// One case's zone: on POSIX set (as ScopedTz) for the object's lifetime and
// always active; on Windows active when it is the zone windows_test_zone()
// names.
class InZone {
 public:
  explicit InZone(const TestZone& zone);
  bool active() const { return active_; }

 private:
  std::optional<ScopedTz> tz_;
  bool active_ = false;
};

// A fresh folder under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A temporary folder with QEL_HOME pointing at its "qel" subfolder and
// HOME/USERPROFILE at the folder itself, for the lifetime of the object.
class TempHome {
 public:
  TempHome();
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_.path() / "qel"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Polls `done` every 20 ms until it returns true or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// Calls recv until a connection comes or `limit` passes. One recv waits one
// slice of the listener at most, less than a loaded machine may take to
// start a sender and connect.
std::optional<Incoming> recv_within(Listener& listener, std::chrono::milliseconds limit = 10s);

std::string slurp(const fs::path& p);  // "" when unreadable
void spit(const fs::path& p, const std::string& content);

// Platform facts for the cases that differ between POSIX and Windows.
bool on_windows();
// True when this Windows program runs under Wine rather than on Windows.
bool under_wine();
// Sets `name` to a value that is not valid Unicode in the platform's own
// encoding (bytes that are not UTF-8; a lone UTF-16 surrogate on Windows).
void set_env_not_unicode(const std::string& name);
// A file name that starts with such a value and ends with `tail` (ASCII).
fs::path not_unicode_name(const std::string& tail);

// The running test binary, for relaunching it as a helper.
fs::path self_exe();
// The built kest program (empty when the build has none).
fs::path kest_exe();

struct ChildOptions {
  // Variables added to (or, with nullopt, removed from) the parent's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<fs::path> cwd;
  // Standard input is read from this file (default: empty input).
  std::optional<fs::path> stdin_file = std::nullopt;
  // Standard output is a file open for reading only, so every write to it
  // fails (out() then reads nothing).
  bool stdout_refuses_writes = false;
  // Standard output goes to this file instead (an UnreadPipe's path); out()
  // then reads nothing. POSIX only.
  std::optional<fs::path> stdout_path = std::nullopt;
  // Standard descriptors (among 0-2) the child starts without. POSIX only.
  std::vector<int> closed_streams = {};
};

// A named pipe whose reading end this object holds without reading, so a
// child whose output goes there blocks once the pipe is full, as under a host
// that stops reading; read_all() then takes what the pipe holds. made() is
// false where the platform has no such pipe (Windows).
class UnreadPipe {
 public:
  explicit UnreadPipe(fs::path path);
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;
  ~UnreadPipe();
  bool made() const { return fd_ >= 0; }
  const fs::path& path() const { return path_; }
  // Everything written so far and not yet read; does not wait for more.
  std::string read_all();

 private:
  fs::path path_;
  int fd_ = -1;
};

// The environment a Child starts with: this process's, in its order, with
// `options.env` applied (a variable set again moves to the end).
EnvList child_env(const ChildOptions& options);

// A child process whose standard output and error go to files, so a test can
// read them while it runs without any risk of a full pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills the child if it still runs

  std::string out() const;
  // The size of standard output so far, without reading it.
  std::uintmax_t out_bytes() const;
  // Standard error; for a child that could not be started, why it could not.
  std::string err() const;
  // Waits until standard error (or output) contains `needle`.
  bool wait_err(const std::string& needle, std::chrono::milliseconds limit = 10s) const;
  bool wait_out(const std::string& needle, std::chrono::milliseconds limit = 10s) const;
  // Waits for the end and returns the exit code (128 + signal when killed by
  // one), or nothing when `limit` passed first.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s);
  // POSIX delivers `sig`. Windows has no signals to send to another process:
  // the child is terminated with exit code 128 + sig, which is what wait()
  // reports for a POSIX child killed by that signal. Tests of a graceful
  // reaction to an interrupt skip on Windows.
  void signal(int sig);
  // Ends the child at once, without a chance to react (SIGKILL on POSIX,
  // TerminateProcess on Windows).
  void kill();
  // Stops the child where it is, alive but doing nothing (SIGSTOP); false
  // when the platform cannot (Windows).
  bool pause();
  // Lets a paused child go on (SIGCONT); false when the platform cannot.
  bool resume();
  long pid() const { return pid_; }

 private:
  TempDir io_;
  long pid_ = -1;
  std::intptr_t handle_ = 0;  // the process handle on Windows; unused on POSIX
  std::optional<int> code_;
  std::string start_error_;  // why the child could not be started, if it could not
};

// Polls the live process table until it lists `pid` with an entry that
// `ready` accepts, and returns that entry; nothing when `limit` passes first.
std::optional<ProcessInfo> wait_for_listing(
    std::uint32_t pid,
    const std::function<bool(const ProcessInfo&)>& ready = [](const ProcessInfo&) { return true; },
    std::chrono::milliseconds limit = 10s);

// Starts the built kest program as "kest poll NAME EXTRA...".
std::unique_ptr<Child> kest_poll(const std::string& name,
                                 const std::vector<std::string>& extra = {},
                                 const ChildOptions& options = {});

// Runs this test binary as "<self> --qel-helper NAME ARGS..." and returns it.
std::vector<std::string> helper_argv(const std::string& name, const std::vector<std::string>& args);

// Registers a helper that a relaunched test binary runs instead of the tests.
// Its return value is the process exit code.
using HelperFn = int (*)(const std::vector<std::string>& args);
bool register_helper(const char* name, HelperFn fn);

#define QEL_TEST_HELPER(name)                                         \
  static int qel_helper_##name(const std::vector<std::string>& args); \
  [[maybe_unused]] static const bool qel_helper_reg_##name =          \
      ::qel::test::register_helper(#name, &qel_helper_##name);        \
  static int qel_helper_##name([[maybe_unused]] const std::vector<std::string>& args)

}  // namespace qel::test
