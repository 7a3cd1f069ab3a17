/*
 * Finds up to two names for the project in the current directory: the nearest folder at or above
 * it that holds a .git entry, then the repository name in origin's URL when that differs. Outside
 * a repository the folder's own name stands alone. Failures shrink the result, down to an empty
 * list, instead of being reported.
 */
#include "common/project_names.h"

#include "common/fileio.h"
#include "common/os.h"
#include "common/text.h"

namespace qel {

std::optional<std::string> git_root_name(const fs::path& dir) {
  fs::path cur = dir;
  while (!entry_exists(cur / ".git")) {
    fs::path parent = cur.parent_path();
    // The parent of a root path is that path itself, so without this test the walk would never end
    // outside a repository.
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
  // Covers remotes written without a slash: "host:tool.git" is cut to "tool.git" here and to
  // "tool" below.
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
