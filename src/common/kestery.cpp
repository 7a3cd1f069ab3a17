#include "common/kestery.h"

#include <chrono>
#include <utility>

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

namespace {

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != upper[i]) return false;
  }
  return true;
}

// Windows opens a device, not a file, for these names whatever follows the
// first dot ("nul.json" is NUL), and blanks before that dot are dropped too.
bool is_reserved_device_name(std::string_view id) {
  std::string_view stem = id.substr(0, id.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ascii_nocase(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!equals_ascii_nocase(prefix, "COM") && !equals_ascii_nocase(prefix, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits one, two and three (U+00B9, U+00B2, U+00B3).
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxAgentIdBytes) return false;
  // Windows drops a trailing dot or blank from a name, so "a." would be
  // agent "a"'s folder; refused everywhere so a home means the same on
  // every platform.
  if (id.ends_with('.') || id.ends_with(' ')) return false;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return is_valid_utf8(id) && !is_reserved_device_name(id);
}

std::string agent_id_rule() {
  return "(empty, \".\", \"..\", not UTF-8, longer than " + std::to_string(kMaxAgentIdBytes) +
         " bytes, ends in \".\" or a blank, a Windows device name such as NUL or COM1, or holds "
         "/ \\ : < > \" | ? * or a control character)";
}

void require_valid_agent_id(std::string_view id) {
  if (!is_valid_agent_id(id)) fatal("Invalid agent id", "\"" + utf8_lossy(id) + "\"");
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
  std::string s = path_utf8_lossy(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.starts_with("//?/")) s.erase(0, 4);
  return s;
}

std::string fallback_session_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch", "time is before 1970-01-01");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(ns) + "-" + std::to_string(current_pid());
}

std::optional<std::string> git_root_name(const fs::path& dir) {
  fs::path cur = dir;
  while (!entry_exists(cur / ".git")) {
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) return std::nullopt;
    cur = parent;
  }
  const fs::path name = cur.filename();
  if (name.empty()) return std::nullopt;
  return path_utf8(name);
}

std::optional<std::string> git_remote_name(const fs::path& dir) {
  auto out = run_capture({"git", "-C", path_utf8_lossy(dir), "remote", "get-url", "origin"});
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return repo_name_from_url(trim_unicode_space(*out));
}

std::optional<std::string> repo_name_from_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(colon + 1);
  if (url.ends_with(".git")) url.remove_suffix(4);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::vector<std::string> current_projects() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  auto root = git_root_name(cwd);
  if (!root) {
    const fs::path name = cwd.filename();
    auto text = name.empty() ? std::nullopt : path_utf8(name);
    if (!text) return {};
    return {*text};
  }
  std::vector<std::string> out{*root};
  if (auto remote = git_remote_name(cwd); remote && *remote != *root) out.push_back(*remote);
  return out;
}

}  // namespace qel
