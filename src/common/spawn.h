// Starting a child process: the one place each platform sets a child up, for
// run_capture (a helper program read for its output) and spawn_and_wait (the
// listener's handoff). The caller opens the child's three standard handles;
// the child gets exactly those, under descriptors 0, 1 and 2 (the standard
// handles on Windows), and no other descriptor or handle of ours. It starts
// with an empty signal mask and default signal dispositions, except one of
// SIGINT, SIGTERM and SIGHUP that whoever started us had ignored (POSIX).
// spawn_posix.cpp and spawn_win32.cpp implement it; the header includes no
// OS headers. Callable from any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace qel {

// A file descriptor (POSIX) or a HANDLE (Windows), carried as an integer.
using NativeHandle = std::intptr_t;

// The child's standard input, output and error. On Windows a null or invalid
// handle leaves that stream without one; the others are made inheritable
// (only the child is given them) and stay so.
struct ChildStdio {
  NativeHandle in;
  NativeHandle out;
  NativeHandle err;
};

// This process's own standard input, output and error, for a child that
// shares them.
ChildStdio own_stdio();

struct SpawnOptions {
  // POSIX looks a program name without a slash up in PATH; otherwise the
  // path is used as given. On Windows CreateProcessW looks up a bare name
  // itself either way, adding ".exe", as a user typing the command would.
  bool search_path = false;
  // Windows: the child gets no console window (a helper read for its
  // output); otherwise it shares ours.
  bool no_window = false;
  // Windows: the child leaves a job we run in, where the job allows it, so
  // it is not ended with us.
  bool break_away_from_job = false;
};

// A started child, waited for by wait_child exactly once.
struct StartedChild {
  NativeHandle process;  // the pid on POSIX, the process handle on Windows
};

// Starts `program` with `args` (the program is argument zero; no shell) and
// `stdio`, and `env` in order with duplicates kept; an empty `env` passes on
// the parent's environment as it stands. The error text names the cause.
std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const ChildStdio& stdio, const EnvList& env,
                                                     const SpawnOptions& options);

// Waits for the child without a time-out and returns its exit code; a POSIX
// child ended by a signal gives 128 + the signal number, as shells report it.
std::expected<int, std::string> wait_child(StartedChild child);

// Starts `program` with `args` (the program path is argument zero; no shell,
// no search path) and waits for it without a time-out. The child inherits
// standard input, output and error and no other descriptor or handle, starts
// with default signal handling and an empty signal mask, and gets exactly
// `env`, in order and with duplicates kept; an empty `env` passes on the
// parent's environment instead. Returns the child's exit code; a POSIX child
// ended by a signal gives 128 + the signal number, as shells report it. An
// error text names the cause when the child cannot be started or waited for.
std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const EnvList& env);

// Refuses a program path, argument, or variable name or value of `env` that
// holds NUL: the child would get it cut short (or, in a Windows environment
// block, split in two), a different request from the one asked for.
std::expected<void, std::string> refuse_nul(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const EnvList& env);

// `arg` quoted so that CommandLineToArgvW (and the C runtime) read it back
// unchanged: between double quotes, inner quotes as \", and every run of
// backslashes that precedes a quote (inner or closing) doubled.
std::string quote_windows_arg(std::string_view arg);

// The program path between double quotes, then each argument quoted and
// preceded by one space. UTF-8; ill-formed parts of the path become U+FFFD.
std::string windows_command_line(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// "name=value\0" per entry in the given order, then one more "\0" (UTF-8; the
// caller converts it to UTF-16). Nothing for an empty list, which means the
// child inherits the parent's environment.
std::optional<std::string> windows_env_block(const EnvList& env);

}  // namespace qel
