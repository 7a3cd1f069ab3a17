// Finding the plug-in's installed agent program and running it as a child.
//
// A listener that runs from any other executable hands its work over to the
// installed one: the host records the plug-in's folder in its plugin registry
// file, find_kest_exe reads it, handoff_available refuses the running program
// itself, and spawn_and_wait runs the target with exactly the three standard
// streams inherited and waits for it. The lookups never fail: every problem
// gives nothing. Nothing is kept between calls; all functions may be called
// from any thread, but spawn_and_wait blocks its caller until the child ends.
//
// The Windows command line and environment block are built here, as plain
// text, so that their quoting can be checked on every platform.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace qel {

// File name of the agent program in the plug-in folder: "kest.exe" on
// Windows, "kest" elsewhere. Defined by the platform file.
extern const std::string_view KEST_EXE_NAME;

// The installed agent program: USERPROFILE (else HOME, when USERPROFILE is
// unset or not valid Unicode) / .claude/plugins/installed_plugins.json, its
// "plugins" → "qel@mokset" → first entry → "installPath", joined with
// KEST_EXE_NAME. Nothing when any step fails or nothing exists there.
std::optional<std::filesystem::path> find_kest_exe();

// The installed agent program when it is not the running executable; a
// listener never hands over to itself.
std::optional<std::filesystem::path> handoff_available();

// True when the paths are equal component by component, or when both can be
// resolved to their canonical form and those are equal. Two spellings of a
// file that does not exist are different files.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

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
