#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/os.h"
#include "common/spawn.h"
#include "kest/handoff.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(SameFile, ComparesSpellingThenCanonicalForm) {
  TempDir root;
  const fs::path r = root.path();
  spit(r / "f", "x");
  spit(r / "other", "x");
  fs::create_directory(r / "d");
  fs::create_symlink(r / "f", r / "link");
  const struct {
    const char* label;
    fs::path a, b;
    bool expect;
  } cases[] = {
      {"same text", r / "f", r / "f", true},
      {"through ..", r / "d" / ".." / "f", r / "f", true},
      {"through a symlink", r / "link", r / "f", true},
      {"two files with equal content", r / "other", r / "f", false},
      {"missing file, same text", r / "gone", r / "gone", true},
      {"missing file, two spellings", r / "." / "gone", r / "gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(same_file(c.a, c.b), c.expect);
    EXPECT_EQ(same_file(c.b, c.a), c.expect);
  }
}

// --- spawn_and_wait, with this test binary relaunched as the child ---------

QEL_TEST_HELPER(spawn_exit) {
  return std::stoi(args.at(0));
}

QEL_TEST_HELPER(spawn_raise) {
  ::raise(std::stoi(args.at(0)));
  return 0;  // reached only when the signal was blocked or ignored
}

// args[0]: file that receives the other arguments as a JSON array.
QEL_TEST_HELPER(spawn_write_args) {
  spit(args.at(0), nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump());
  return 0;
}

// args[0]: file that receives the environment as "name=value" entries, each
// ended by a NUL, bytes as they are (a value need not be UTF-8).
QEL_TEST_HELPER(spawn_write_env) {
  std::string out;
  for (const auto& [k, v] : env_list()) out += k + "=" + v + '\0';
  spit(args.at(0), out);
  return 0;
}

// What spawn_write_env wrote.
EnvList read_env_file(const fs::path& file) {
  EnvList env;
  const std::string text = slurp(file);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    const std::string entry = text.substr(at, end - at);
    const auto eq = entry.find('=');
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    at = end + 1;
  }
  return env;
}

// Prints the open descriptors, the listing's own left out.
QEL_TEST_HELPER(spawn_list_fds) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::printf("fds: %s\n", nlohmann::json(fds).dump().c_str());
  return 0;
}

// Holds a descriptor open without close-on-exec, runs args through
// spawn_and_wait with the inherited environment, and prints the result.
QEL_TEST_HELPER(spawn_parent) {
  const int stray = ::open("/dev/null", O_RDONLY);
  if (stray < 3) return 3;
  const auto code = spawn_and_wait(args.at(0), {args.begin() + 1, args.end()}, {});
  if (code) {
    std::printf("spawn_and_wait: %d\n", *code);
  } else {
    std::printf("spawn_and_wait error: %s\n", code.error().c_str());
  }
  return 0;
}

// helper_argv split into the program and its arguments.
std::expected<int, std::string> run_helper(const std::string& name,
                                           const std::vector<std::string>& args,
                                           const EnvList& env = {}) {
  auto argv = helper_argv(name, args);
  const fs::path program = argv.front();
  argv.erase(argv.begin());
  return spawn_and_wait(program, argv, env);
}

TEST(SpawnAndWait, PassesTheExitCodeOn) {
  for (const int code : {0, 7, 42, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run_helper("spawn_exit", {std::to_string(code)}), code);
  }
}

// The child starts with an empty mask and default dispositions, whatever the
// parent blocks, and its death by a signal reads as 128 + signal. A stop
// signal that whoever started the listener had it ignore (nohup's SIGHUP, a
// background job's SIGINT) stays ignored in the child, which goes on as the
// listener; SIGPIPE, which kest ignores itself, does not.
TEST(SpawnAndWait, SignalDeathIs128PlusSignal) {
  const struct {
    const char* label;
    int sig;
    bool block_in_parent, ignore_in_parent;
    int code;
  } cases[] = {
      {"SIGTERM", SIGTERM, false, false, 128 + SIGTERM},
      {"SIGKILL", SIGKILL, false, false, 128 + SIGKILL},
      {"SIGINT blocked in the parent", SIGINT, true, false, 128 + SIGINT},
      {"SIGPIPE ignored in the parent", SIGPIPE, false, true, 128 + SIGPIPE},
      {"SIGTERM ignored in the parent", SIGTERM, false, true, 0},
      {"SIGHUP ignored in the parent", SIGHUP, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, c.sig);
    ASSERT_EQ(::pthread_sigmask(c.block_in_parent ? SIG_BLOCK : SIG_UNBLOCK, &set, &old_mask), 0);
    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignore_in_parent) {
      ASSERT_EQ(::sigaction(c.sig, &ignore, &old_action), 0);
    }

    const auto code = run_helper("spawn_raise", {std::to_string(c.sig)});

    if (c.ignore_in_parent) ::sigaction(c.sig, &old_action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(code, c.code);
  }
}

TEST(SpawnAndWait, ArgumentsArriveExactly) {
  TempDir dir;
  const std::vector<std::string> sent = {"poll", "alpha",      "listen", "two words", R"(say "hi")",
                                         "",     R"(C:\dir\)", "a\tb",   "--psyche"};
  std::vector<std::string> args{(dir.path() / "args").string()};
  args.insert(args.end(), sent.begin(), sent.end());
  ASSERT_EQ(run_helper("spawn_write_args", args), 0);
  EXPECT_EQ(nlohmann::json::parse(slurp(dir.path() / "args")), nlohmann::json(sent));
}

TEST(SpawnAndWait, EnvironmentIsExactlyTheList) {
  TempDir dir;
  const EnvList env = {{"QEL_SPAWN_B", "first"},
                       {"QEL_SPAWN_A", "two words = one"},
                       {"QEL_SPAWN_EMPTY", ""},
                       {"QEL_SPAWN_B", "duplicate kept"}};
  ASSERT_EQ(run_helper("spawn_write_env", {(dir.path() / "env").string()}, env), 0);
  EXPECT_EQ(read_env_file(dir.path() / "env"), env);
}

// Inherited byte for byte, a value that is not UTF-8 (Latin-1 "café") too.
TEST(SpawnAndWait, EmptyListInheritsTheEnvironment) {
  TempDir dir;
  ScopedEnv marker{{"QEL_SPAWN_MARKER", "inherited value"}, {"QEL_SPAWN_LATIN1", "caf\xe9"}};
  ASSERT_EQ(run_helper("spawn_write_env", {(dir.path() / "env").string()}), 0);
  const auto got = read_env_file(dir.path() / "env");
  EXPECT_EQ(got, env_list());
  for (const EnvList::value_type& want :
       {EnvList::value_type{"QEL_SPAWN_MARKER", "inherited value"},
        EnvList::value_type{"QEL_SPAWN_LATIN1", "caf\xe9"}}) {
    EXPECT_NE(std::ranges::find(got, want), got.end()) << want.first;
  }
}

// Through a parent with a stray descriptor open: the grandchild writes to the
// parent's standard output and holds nothing but descriptors 0, 1 and 2.
TEST(SpawnAndWait, ChildGetsStandardStreamsOnly) {
  Child parent(helper_argv("spawn_parent", helper_argv("spawn_list_fds", {})));
  ASSERT_EQ(parent.wait(), 0) << parent.err();
  EXPECT_EQ(parent.out(), "fds: [0,1,2]\nspawn_and_wait: 0\n") << parent.err();
}

TEST(SpawnAndWait, FailureToStartIsAnErrorText) {
  TempDir dir;
  spit(dir.path() / "plain", "not a program");
  const struct {
    const char* label;
    fs::path program;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"missing program",
       dir.path() / "missing",
       {},
       "posix_spawn failed: No such file or directory"},
      {"not executable", dir.path() / "plain", {}, "posix_spawn failed: Permission denied"},
      {"a folder", dir.path(), {}, "posix_spawn failed: Permission denied"},
      {"NUL inside an argument",
       self_exe(),
       {std::string("a\0b", 3)},
       "argument holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(spawn_and_wait(c.program, c.args, {}), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace qel::test
