// The platform-neutral parts of the handoff: finding the installed program
// through the host's plug-in registry, the Windows command line and
// environment block a child is started with, and what spawn_and_wait refuses
// on every platform: a text holding NUL would arrive cut short or, in a
// Windows environment block, as two variables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/kestery.h"
#include "common/os.h"
#include "common/spawn.h"
#include "kest/handoff.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// "@/x" names x below the test's temporary root.
std::string at_root(const fs::path& root, const std::string& text) {
  std::string out = text;
  for (auto pos = out.find("@/"); pos != std::string::npos; pos = out.find("@/", pos)) {
    // Forward slashes: the text goes into JSON, where a backslash escapes.
    const std::string r = path_text(root) + "/";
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
  std::vector<Case> cases = {
      {"found under USERPROFILE", "@/up", "@/hm", "up", one, {"inst"}, "inst"},
      {"USERPROFILE unset: HOME used", std::nullopt, "@/hm", "hm", one, {"inst"}, "inst"},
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
  // Set below with set_env_not_unicode: not UTF-8 on POSIX, a lone
  // surrogate on Windows.
  const std::string not_unicode = "<not unicode>";
  cases.push_back(
      {"USERPROFILE not Unicode: HOME used", not_unicode, "@/hm", "hm", one, {"inst"}, "inst"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    auto sub = [&](const std::optional<std::string>& v) {
      return v ? std::optional<std::string>(at_root(root.path(), *v)) : std::nullopt;
    };
    ScopedEnv env{{"USERPROFILE", sub(c.userprofile)}, {"HOME", sub(c.home)}};
    if (c.userprofile == not_unicode) set_env_not_unicode("USERPROFILE");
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
  std::vector<Case> cases = {
      {"a copy of the running binary", [](const fs::path& p) { fs::copy_file(self_exe(), p); },
       true},
      {"nothing installed", [](const fs::path&) {}, false},
  };
  // Windows lets only privileged users make symbolic links.
  if (!on_windows()) {
    cases.push_back({"a symlink to the running binary",
                     [](const fs::path& p) { fs::create_symlink(self_exe(), p); }, false});
  }
  ASSERT_FALSE(self_exe().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    ScopedEnv env{{"USERPROFILE", path_utf8_lossy(root.path())}};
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

TEST(SpawnAndWait, RequestsHoldingNulAreRefused) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* label;
    std::vector<std::string> args;
    EnvList env;
    std::string error;
  } cases[] = {
      {"argument", {"--qel-helper", nul}, {}, "argument holds a NUL character"},
      {"variable value", {}, {{"QEL_NUL", nul}}, "environment variable holds a NUL character"},
      {"variable name", {}, {{nul, "x"}}, "environment variable holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(spawn_and_wait(self_exe(), c.args, c.env), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace qel::test
