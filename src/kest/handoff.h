// The handoff: a listener that runs from any other executable hands its work
// over to the plug-in's installed agent program.
//
// The host records the plug-in's folder in its plugin registry file,
// find_kest_exe reads it, handoff_available refuses the running program
// itself, and the loop's handoff step runs the target with exactly the three
// standard streams inherited (spawn_and_wait) and waits for it. The lookups
// never fail: every problem gives nothing. Nothing is kept between calls; the
// lookups may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kest/poll.h"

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

struct PollState;

// Hands the listener over to the installed agent program when there is one
// (handoff_available); the loop then ends with the handoff's exit code.
std::optional<LoopEnd> handoff_check(PollState& st);

}  // namespace qel
