#include "common/spawn.h"

#include <algorithm>

#include "common/os.h"
#include "common/text.h"

namespace qel {

namespace fs = std::filesystem;

std::string quote_windows_arg(std::string_view arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::expected<void, std::string> refuse_nul(const fs::path& program,
                                            const std::vector<std::string>& args,
                                            const EnvList& env) {
  const auto has_nul = [](const auto& text) { return text.find('\0') != text.npos; };
  if (has_nul(program.native()) || std::ranges::any_of(args, has_nul)) {
    return std::unexpected(std::string("argument holds a NUL character"));
  }
  if (std::ranges::any_of(
          env, [&](const auto& kv) { return has_nul(kv.first) || has_nul(kv.second); })) {
    return std::unexpected(std::string("environment variable holds a NUL character"));
  }
  return {};
}

// The child shares our standard streams, and is the listener from then on:
// it leaves a job we run in where the job allows, so it is not ended with us.
std::expected<int, std::string> spawn_and_wait(const fs::path& program,
                                               const std::vector<std::string>& args,
                                               const EnvList& env) {
  // 1. A request the child would get cut short is refused.
  if (auto clean = refuse_nul(program, args, env); !clean) return std::unexpected(clean.error());
  // 2. The child starts with our own standard handles.
  const auto child =
      start_child(program, args, own_stdio(), env, SpawnOptions{.break_away_from_job = true});
  if (!child) return std::unexpected(child.error());
  // 3. Its exit code is ours to report.
  return wait_child(*child);
}

std::string windows_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = "\"" + path_utf8_lossy(program) + "\"";
  for (const auto& a : args) line += " " + quote_windows_arg(a);
  return line;
}

std::optional<std::string> windows_env_block(const EnvList& env) {
  if (env.empty()) return std::nullopt;
  std::string block;
  for (const auto& [name, value] : env) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace qel
