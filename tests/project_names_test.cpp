/*
 * Tests how project names are derived from a remote URL, from the root folder of a git repository
 * and from a plain folder. The repository test builds one real repository and changes its remote
 * step by step, so its blocks depend on their order. Each block sets the process-wide working
 * directory through a guard.
 */
#include "common/project_names.h"

#include <gtest/gtest.h>

#include "common/os.h"
#include "support/fixture.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

TEST(RepoName, FromUrl) {
  // The name is what follows the last slash or colon, less one .git ending: widget.git.git gives
  // widget.git. If nothing remains, as with .git alone, there is no name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.org/team/widget.git", "widget"},
      {"host:team/widget", "widget"},
      {"host:widget.git", "widget"},
      {"https://example.org/team/", std::nullopt},
      {"", std::nullopt},
      {"widget.git.git", "widget.git"},
      {".git", std::nullopt},
      {"plain", "plain"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(repo_name_from_url(url), want) << url;
}

class CwdGuard {
 public:
  // old_ is initialized before the body runs, so it holds the directory from before the change.
  explicit CwdGuard(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// True if run_capture returned a value. The -C option makes git work in dir, whatever the current
// directory is.
bool run_git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv).has_value();
}

TEST(CurrentProjects, InsideAndOutsideRepositories) {
  if (!run_capture({"git", "--version"})) GTEST_SKIP() << "git is not installed";
  TempDir root;
  const fs::path repo = root.path() / "widget";
  fs::create_directories(repo / "sub" / "deeper");
  ASSERT_TRUE(run_git(repo, {"init", "-q"}));

  {
    CwdGuard cwd(repo / "sub" / "deeper");
    EXPECT_EQ(git_root_name(fs::current_path()), "widget");
    EXPECT_EQ(current_projects(), (std::vector<std::string>{"widget"}));  // no remote
  }
  ASSERT_TRUE(run_git(repo, {"remote", "add", "origin", "https://example.org/t/widget.git"}));
  {
    CwdGuard cwd(repo / "sub");
    EXPECT_EQ(git_remote_name(fs::current_path()), "widget");
    EXPECT_EQ(current_projects(), (std::vector<std::string>{"widget"}));  // same name once
  }
  ASSERT_TRUE(run_git(repo, {"remote", "set-url", "origin", "git@host:team/gadget.git"}));
  {
    CwdGuard cwd(repo);
    // Root folder name first, then the differing remote name.
    EXPECT_EQ(current_projects(), (std::vector<std::string>{"widget", "gadget"}));
  }
  // Outside any repository: the folder's own name, and git is not needed.
  const fs::path plain = root.path() / "plain-folder";
  fs::create_directories(plain);
  {
    ScopedEnv no_git({{"PATH", ""}});
    CwdGuard cwd(plain);
    // Inside a repository the enclosing root's name would be expected, not the folder's own.
    if (git_root_name(plain)) GTEST_SKIP() << "temporary folder lies inside a repository";
    EXPECT_EQ(current_projects(), (std::vector<std::string>{"plain-folder"}));
  }
}

}  // namespace
}  // namespace qel::test
