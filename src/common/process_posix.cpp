#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>

#include "common/fileio.h"
#include "common/process.h"
#include "common/text.h"

namespace qel {

namespace {

namespace fs = std::filesystem;

// The fields of /proc/<pid>/stat that matter here. The command name sits in
// parentheses and may itself hold spaces and parentheses, so the fields after
// it are found from the last ')'.
struct StatLine {
  std::string comm;
  char state = '?';
  std::uint32_t parent = 0;
};

std::optional<StatLine> read_stat(std::uint32_t pid) {
  const auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // After ")": " S PPID ..."
  const std::string_view rest = std::string_view(*text).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  line.state = rest[1];
  const char* first = rest.data() + 3;
  const auto [end, ec] = std::from_chars(first, rest.data() + rest.size(), line.parent);
  if (ec != std::errc() || end == first) return std::nullopt;
  return line;
}

// The image file name: the executable's base name when its link can be read
// (our own user's processes), else the kernel's short command name.
std::string exe_name(std::uint32_t pid, const std::string& comm) {
  std::error_code ec;
  const auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (!ec && target.has_filename()) return utf8_lossy(target.filename().native());
  return utf8_lossy(comm);
}

std::optional<std::uint32_t> pid_of_entry(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<ProcessTable> read_process_table() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  ProcessTable table;
  // Processes that end while the folder is listed simply drop out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto pid = pid_of_entry(*it);
    if (!pid) continue;
    const auto stat = read_stat(*pid);
    if (!stat) continue;
    table[*pid] = ProcessInfo{stat->parent, exe_name(*pid, stat->comm)};
  }
  return table;
}

bool is_process_alive(std::uint32_t pid) {
  // 0 names our own process group and ids above INT_MAX turn negative as a
  // pid_t (-1 would ask about every process), so neither reaches kill().
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // A process we may not signal (EPERM: another user's) counts as not alive,
  // as one we may not open does on Windows: an agent's recorded pid that now
  // names someone else's process is no agent of ours.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie has ended; only its parent has not collected it yet.
  const auto stat = read_stat(pid);
  return !stat || stat->state != 'Z';
}

}  // namespace qel
