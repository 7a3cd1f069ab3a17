/*
 * Follows parent links through a process table to find the host among a process's ancestors, with
 * the immediate parent as fallback, and strictly parses process ids from text.
 */
#include "common/process.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_set>

#include "common/os.h"

namespace qel {

namespace {

constexpr int kMaxPasses = 10;

// The host is recognised by the prefix of its whole image name, extension
// included ("Claude.exe", "claude-agent.exe").
bool is_host_name(std::string_view exe_name) {
  std::string lower(exe_name);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("claude");
}

}  // namespace

std::optional<std::uint32_t> find_host_pid_in(const ProcessTable& table, std::uint32_t self) {
  std::optional<std::uint32_t> first_parent;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // Reused ids can make parent links loop; a repeated id ends the walk.
    if (!visited.insert(current).second) break;
    const auto it = table.find(current);
    if (it == table.end()) break;
    const std::uint32_t parent = it->second.parent;
    if (parent == 0) break;
    // Set even when the parent has no table entry, where the walk then ends.
    if (!first_parent) first_parent = parent;
    const auto p = table.find(parent);
    if (p != table.end() && is_host_name(p->second.exe_name)) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> find_host_pid() {
  const auto table = read_process_table();
  if (!table) return std::nullopt;
  return find_host_pid_in(*table, current_pid());
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  const char* end = text.data() + text.size();
  const auto [stop, err] = std::from_chars(text.data(), end, pid);
  // "12x" parses as 12 but stops at 'x', so only the end check rejects it; empty text and "-1" set
  // err.
  if (err != std::errc() || stop != end) return std::nullopt;
  return pid;
}

}  // namespace qel
