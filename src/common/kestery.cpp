/*
 * Builds every path from one choice of home, made afresh from the environment. Two families share
 * that choice: functions that go through qel_home, kestery_dir or pulse_dir create those folders
 * as they pass, while the as-found ones, agent_dir_missing and home_problem ask home_choice
 * directly and create nothing. An agent id is checked before it becomes part of a path. The
 * agent's own folder is only named here, not created, and a marker's meaning lies in its
 * existence, since its content is empty.
 */
#include "common/kestery.h"

#include <utility>

#include "common/agent_id.h"
#include "common/env.h"
#include "common/fatal.h"
#include "common/fileio.h"
#include "common/os.h"
#include "common/text.h"

namespace qel {

namespace {

// Creates `p` and its parents unless something is already there. A folder
// created meanwhile by another thread or process counts as success.
void ensure_dir(const fs::path& p, std::string_view fatal_message) {
  if (entry_exists(p)) return;
  auto made = create_private_directories(p);
  if (!made && !entry_exists(p)) fatal(fatal_message, error_text(made.error()));
}

// The home the environment names, and the fatal message for when it
// cannot be created.
std::pair<fs::path, std::string_view> home_choice() {
  // An empty QEL_HOME counts as unset.
  if (auto home = env_text("QEL_HOME"); home && !home->empty()) {
    return {path_from_utf8(*home), "Failed to create QEL_HOME directory"};
  }
  return {default_home(), "Failed to create qel home directory"};
}

}  // namespace

fs::path qel_home() {
  auto [p, fatal_message] = home_choice();
  ensure_dir(p, fatal_message);
  return p;
}

fs::path home_as_found() {
  return home_choice().first;
}

std::optional<std::string> home_problem() {
  const fs::path home = home_choice().first;
  const std::pair<fs::path, const char*> folders[] = {{home, "the home"},
                                                      {home / "kestery", "the kestery folder"}};
  for (const auto& [p, what] : folders) {
    std::error_code ec;
    const fs::file_status status = fs::status(p, ec);
    // Tested before ec, because status may set ec for a missing path too. A missing home ends the
    // loop, as nothing can lie below it.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    const std::string shown = std::string(what) + " \"" + path_text(p) + "\"";
    if (ec) return "cannot look up " + shown + ": " + error_text(ec);
    if (status.type() != fs::file_type::directory) return shown + " is not a folder";
  }
  return std::nullopt;
}

fs::path default_home() {
  if (auto base = env_text("LOCALAPPDATA"); base && !base->empty()) {
    return path_from_utf8(*base) / "qel";
  }
  // Read with its validity flag, so that a value that is not valid Unicode still lets the platform
  // folder be tried and, failing that, gets a message different from that of an unset variable.
  auto profile = env_read("USERPROFILE");
  if (profile && profile->valid_unicode) {
    return path_from_utf8(profile->text) / "AppData" / "Local" / "qel";
  }
  if (auto data = platform_data_home()) return *data / "qel";
  if (profile) {
    fatal(no_home_message(),
          "environment variable was not valid unicode: \"" + profile->text + "\"");
  }
  fatal(no_home_message(), "environment variable not found");
}

fs::path kestery_dir() {
  fs::path p = qel_home() / "kestery";
  ensure_dir(p, "Failed to create kestery directory");
  return p;
}

bool agent_dir_missing(std::string_view id) {
  require_valid_agent_id(id);
  std::error_code ec;
  return !fs::exists(home_choice().first / "kestery" / path_from_utf8(id), ec) && !ec;
}

fs::path pulse_dir() {
  fs::path p = qel_home() / "pulses";
  ensure_dir(p, "Failed to create pulse directory");
  return p;
}

fs::path agent_dir(std::string_view id) {
  require_valid_agent_id(id);
  // The id is checked first, so a rejected one creates no folders.
  return kestery_dir() / path_from_utf8(id);
}

fs::path ready_path(std::string_view id) {
  return agent_dir(id) / "ready";
}
fs::path info_path(std::string_view id) {
  return agent_dir(id) / "info.json";
}
fs::path idle_ready_path(std::string_view id) {
  return agent_dir(id) / ".idle-ready";
}

namespace {
fs::path alarm_file_name(std::string_view id) {
  require_valid_agent_id(id);
  return path_from_utf8(std::string(id) + ".json");
}
}  // namespace

fs::path alarm_path(std::string_view id) {
  // A statement of its own: within one expression the operands of / may be evaluated in either
  // order, and pulse_dir could create folders before the id was rejected.
  const fs::path name = alarm_file_name(id);
  return pulse_dir() / name;
}

fs::path alarm_path_as_found(std::string_view id) {
  const fs::path name = alarm_file_name(id);
  return home_choice().first / "pulses" / name;
}

void write_marker(const fs::path& p) {
  (void)write_file(p, "");
}

void remove_marker(const fs::path& p) {
  (void)remove_file(p);
}

bool is_idle_ready(std::string_view id) {
  // Even this query creates the home and kestery folders while building the path, and raises if it
  // cannot.
  return entry_exists(idle_ready_path(id));
}
void set_idle_ready(std::string_view id) {
  write_marker(idle_ready_path(id));
}
void clear_idle_ready(std::string_view id) {
  remove_marker(idle_ready_path(id));
}
void touch_has_messages(std::string_view id) {
  write_marker(agent_dir(id) / ".has-messages");
}

std::string path_text(const fs::path& p) {
  // Slashes are turned before the prefix test, which therefore needs only one spelling: \\?\C:\a
  // becomes //?/C:/a, then C:/a. The conversion is lossy, so the text may not lead back to the
  // same file.
  std::string s = path_utf8_lossy(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.starts_with("//?/")) s.erase(0, 4);
  return s;
}

}  // namespace qel
