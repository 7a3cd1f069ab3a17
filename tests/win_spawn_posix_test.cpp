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
#include "common/win_spawn.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// "@/x" names x below the test's temporary root.
std::string at_root(const fs::path& root, const std::string& text) {
  std::string out = text;
  for (auto pos = out.find("@/"); pos != std::string::npos; pos = out.find("@/", pos)) {
    const std::string r = root.string() + "/";
    out.replace(pos, 2, r);
    pos += r.size();
  }
  return out;
}

void write_plugins_file(const fs::path& profile, const std::string& json) {
  fs::create_directories(profile / ".claude" / "plugins");
  spit(profile / ".claude" / "plugins" / "installed_plugins.json", json);
}

void install_program(const fs::path& folder) {
  fs::create_directories(folder);
  spit(folder / KEST_EXE_NAME, "not run by these tests");
}

// A registry file as the host writes it, with other plug-ins around ours.
std::string plugins_with(const std::string& entries) {
  return R"({"version":2,"plugins":{"other@market":[{"installPath":"@/inst"}],"qel@mokset":)" +
         entries + "}}";
}

TEST(FindKestExe, FollowsThePluginRegistry) {
  struct Case {
    const char* label;
    std::optional<std::string> userprofile, home;
    const char* file_under;  // profile folder below the root holding the file; "" for none
    std::string json;
    std::vector<std::string> installed;  // folders below the root holding the program
    std::optional<std::string> expect;   // folder of the found program
  };
  const std::string one = plugins_with(R"([{"installPath":"@/inst"}])");
  const std::string two = plugins_with(R"([{"installPath":"@/a"},{"installPath":"@/b"}])");
  const std::vector<Case> cases = {
      {"found under USERPROFILE", "@/up", "@/hm", "up", one, {"inst"}, "inst"},
      {"USERPROFILE unset: HOME used", std::nullopt, "@/hm", "hm", one, {"inst"}, "inst"},
      {"USERPROFILE not Unicode: HOME used", "\xff\xfe", "@/hm", "hm", one, {"inst"}, "inst"},
      {"USERPROFILE set without file: no fallback", "@/up", "@/hm", "hm", one, {"inst"}, {}},
      {"both unset", std::nullopt, std::nullopt, "up", one, {"inst"}, {}},
      {"no file", "@/up", "@/hm", "", one, {"inst"}, {}},
      {"not JSON", "@/up", "@/hm", "up", R"({"plugins":{"qel@mokset":[)", {"inst"}, {}},
      {"document is an array", "@/up", "@/hm", "up", R"([{"plugins":{}}])", {"inst"}, {}},
      {"no plugins key", "@/up", "@/hm", "up", R"({"plugin":{"qel@mokset":[]}})", {"inst"}, {}},
      {"no qel@mokset key",
       "@/up",
       "@/hm",
       "up",
       R"({"plugins":{"qel@other":[{"installPath":"@/inst"}]}})",
       {"inst"},
       {}},
      {"entry list is an object",
       "@/up",
       "@/hm",
       "up",
       plugins_with(R"({"installPath":"@/inst"})"),
       {"inst"},
       {}},
      {"empty entry list", "@/up", "@/hm", "up", plugins_with("[]"), {"inst"}, {}},
      {"installPath a number",
       "@/up",
       "@/hm",
       "up",
       plugins_with(R"([{"installPath":42}])"),
       {"inst"},
       {}},
      {"listed but missing", "@/up", "@/hm", "up", one, {}, {}},
      {"only the second entry has the program", "@/up", "@/hm", "up", two, {"b"}, {}},
      {"the first of two entries", "@/up", "@/hm", "up", two, {"a", "b"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    auto sub = [&](const std::optional<std::string>& v) {
      return v ? std::optional<std::string>(at_root(root.path(), *v)) : std::nullopt;
    };
    ScopedEnv env{{"USERPROFILE", sub(c.userprofile)}, {"HOME", sub(c.home)}};
    if (*c.file_under) write_plugins_file(root.path() / c.file_under, at_root(root.path(), c.json));
    for (const auto& folder : c.installed) install_program(root.path() / folder);

    const auto found = find_kest_exe();
    if (c.expect) {
      EXPECT_EQ(found, root.path() / *c.expect / KEST_EXE_NAME);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST(HandoffAvailable, NeverTheRunningProgram) {
  struct Case {
    const char* label;
    void (*install)(const fs::path& program);
    bool expect_target;
  };
  const std::vector<Case> cases = {
      {"a symlink to the running binary",
       [](const fs::path& p) { fs::create_symlink(self_exe(), p); }, false},
      {"a copy of the running binary", [](const fs::path& p) { fs::copy_file(self_exe(), p); },
       true},
      {"nothing installed", [](const fs::path&) {}, false},
  };
  ASSERT_FALSE(self_exe().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    ScopedEnv env{{"USERPROFILE", root.path().string()}};
    write_plugins_file(root.path(),
                       at_root(root.path(), plugins_with(R"([{"installPath":"@/inst"}])")));
    fs::create_directories(root.path() / "inst");
    const fs::path program = root.path() / "inst" / KEST_EXE_NAME;
    c.install(program);

    const auto target = handoff_available();
    if (c.expect_target) {
      EXPECT_EQ(target, program);
    } else {
      EXPECT_EQ(target, std::nullopt);
    }
  }
}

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

// The rules CommandLineToArgvW applies: the program name runs to the next
// quote (or blank) without escapes; in the arguments 2n backslashes before a
// quote give n and the quote toggles quoting, 2n+1 give n and a literal
// quote, backslashes elsewhere are literal, and "" inside quotes is a quote.
std::vector<std::string> parse_windows_command_line(std::string_view line) {
  std::vector<std::string> out(1);
  std::size_t i = 0;
  const auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  if (!line.empty() && line[0] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) out[0] += line[i];
    ++i;
  } else {
    for (; i < line.size() && !blank(i); ++i) out[0] += line[i];
  }
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++n;
        const bool before_quote = i < line.size() && line[i] == '"';
        arg.append(before_quote ? n / 2 : n, '\\');
        if (before_quote && n % 2 == 1) arg += line[i++];
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(arg);
  }
}

TEST(WindowsCommandLine, QuotesSoArgumentsParseBack) {
  const struct {
    const char* label;
    std::string arg, quoted;
  } cases[] = {
      {"plain", "alpha", R"("alpha")"},
      {"empty", "", R"("")"},
      {"spaces", "two words", R"("two words")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"inner quotes", R"(say "hi")", R"("say \"hi\"")"},
      {"one trailing backslash", R"(dir\)", R"("dir\\")"},
      {"two trailing backslashes", R"(dir\\)", R"("dir\\\\")"},
      {"backslashes not before a quote", R"(C:\a\\b\c)", R"("C:\a\\b\c")"},
      {"backslashes before an inner quote", R"(a\\"b)", R"("a\\\\\"b")"},
      {"only a quote", R"(")", R"("\"")"},
      {"UTF-8", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  const fs::path program = "/opt/plug in/kest";
  std::vector<std::string> args;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quote_windows_arg(c.arg), c.quoted);
    EXPECT_EQ(parse_windows_command_line(windows_command_line(program, {c.arg})),
              (std::vector<std::string>{program.string(), c.arg}));
    args.push_back(c.arg);
  }
  auto all = args;
  all.insert(all.begin(), program.string());
  EXPECT_EQ(parse_windows_command_line(windows_command_line(program, args)), all);
  EXPECT_EQ(windows_command_line(program, {"poll", "alpha", "listen"}),
            R"("/opt/plug in/kest" "poll" "alpha" "listen")");
  EXPECT_EQ(windows_command_line(program, {}), R"("/opt/plug in/kest")");
}

TEST(WindowsEnvBlock, KeepsOrderAndDuplicates) {
  using namespace std::string_literals;
  EXPECT_EQ(windows_env_block({{"B", "1"}, {"A", ""}, {"B", "x=y"}}), "B=1\0A=\0B=x=y\0\0"s);
  EXPECT_EQ(windows_env_block({}), std::nullopt);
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

// The child starts with default dispositions and an empty mask, whatever the
// parent blocks or ignores, and its death by a signal reads as 128 + signal.
TEST(SpawnAndWait, SignalDeathIs128PlusSignal) {
  const struct {
    const char* label;
    int sig;
    bool block_in_parent, ignore_in_parent;
  } cases[] = {
      {"SIGTERM", SIGTERM, false, false},
      {"SIGKILL", SIGKILL, false, false},
      {"SIGINT blocked in the parent", SIGINT, true, false},
      {"SIGTERM ignored in the parent", SIGTERM, false, true},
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
    EXPECT_EQ(code, 128 + c.sig);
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
