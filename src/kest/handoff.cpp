#include "kest/handoff.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/os.h"
#include "common/spawn.h"
#include "common/text.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// USERPROFILE, or HOME when USERPROFILE is unset or not valid Unicode. An
// empty value is used as it is (the lookup then runs relative to the
// current directory).
std::optional<fs::path> profile_dir() {
  if (auto up = env_text("USERPROFILE")) return path_from_utf8(*up);
  if (auto home = env_text("HOME")) return path_from_utf8(*home);
  return std::nullopt;
}

// "plugins" → "qel@mokset" → first entry → "installPath"; every other part of
// the host's file is its own business.
std::optional<std::string> install_path_in(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  const auto entries = plugins->find("qel@mokset");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  const auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

}  // namespace

std::optional<fs::path> find_kest_exe() {
  const auto profile = profile_dir();
  if (!profile) return std::nullopt;
  const auto text = read_file(*profile / ".claude" / "plugins" / "installed_plugins.json");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const auto install = install_path_in(doc);
  if (!install) return std::nullopt;
  auto exe = path_from_utf8(*install) / path_from_utf8(KEST_EXE_NAME);
  std::error_code ec;
  if (!fs::exists(exe, ec) || ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> handoff_available() {
  auto target = find_kest_exe();
  if (!target) return std::nullopt;
  const auto self = current_exe();
  if (!self || same_file(*target, *self)) return std::nullopt;
  return target;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  const auto ca = canonical_file(a);
  const auto cb = canonical_file(b);
  return ca && cb && *ca == *cb;
}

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
