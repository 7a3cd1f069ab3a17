// Home resolution and the on-disk layout below it.
//
// Everything the listener keeps lies below one home folder: QEL_HOME when set,
// else LOCALAPPDATA/qel, else USERPROFILE/AppData/Local/qel (and on POSIX,
// as a last resort, the XDG data folder). Nothing is cached: each call
// resolves the environment again, so tests may repoint it between calls.
// Path functions create the kestery and pulses folders on demand and raise a
// FatalError when they cannot. Marker operations swallow every failure.
// All functions may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

namespace fs = std::filesystem;

fs::path qel_home();
// The home qel_home() would use, but creates nothing: for showing it.
fs::path home_as_found();
fs::path default_home();

// Why the home, or its kestery folder, cannot hold what a reader looks for:
// something other than a folder stands at its path, or the path cannot be
// looked up; the message names the path. Nothing when each is a folder or
// missing. Creates nothing.
std::optional<std::string> home_problem();

fs::path kestery_dir();
fs::path pulse_dir();
fs::path agent_dir(std::string_view id);
// True only when the system says agent_dir(id) does not exist (a folder it
// cannot even look up is not "missing"). Creates nothing, not even the home:
// for readers that must leave no trace when there is nothing to read.
bool agent_dir_missing(std::string_view id);
fs::path ready_path(std::string_view id);
fs::path info_path(std::string_view id);
fs::path idle_ready_path(std::string_view id);
// pulse_dir() / (id + ".json"), the agent's alarm file.
fs::path alarm_path(std::string_view id);
// The same path, but creates nothing, not even the home: for readers that
// must leave no trace when there is nothing to read.
fs::path alarm_path_as_found(std::string_view id);

bool is_idle_ready(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);
void touch_has_messages(std::string_view id);

// Creates or truncates `p` to an empty file; failures are ignored.
void write_marker(const fs::path& p);
// Deletes `p`; failures are ignored.
void remove_marker(const fs::path& p);

// UTF-8, forward slashes, without the "//?/" extended-length prefix.
std::string path_text(const fs::path& p);

}  // namespace qel
