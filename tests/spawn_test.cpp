// The platform-neutral parts of spawning: the Windows command line and
// environment block a child is started with, and what spawn_and_wait refuses
// on every platform: a text holding NUL would arrive cut short or, in a
// Windows environment block, as two variables.
#include "common/spawn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/kestery.h"
#include "common/os.h"
#include "kest/handoff.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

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
