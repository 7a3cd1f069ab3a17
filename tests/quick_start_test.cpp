// The README's quick start, run line by line as a new user pastes it, so
// that the commands it shows cannot drift from what kest does. The lines sit
// in a fenced block between two marker comments; each `kest ...` line runs
// the built program with its words as the argument vector (no shell), in a
// temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/kestery.h"
#include "kest/events.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

constexpr std::string_view kBegin = "<!-- quick-start";
constexpr std::string_view kEnd = "<!-- /quick-start -->";

// One line split into words as a POSIX shell would, for the plain forms a
// quick start uses: blanks between words, '...' and "..." quoting, a
// backslash escape inside double quotes, "#" starting a comment at a word's
// start, and a final "&" (kept as the last word). Anything that needs a shell
// (expansions, pipes, redirections, globs, lists) is refused with the reason,
// since the test could not run it as written.
std::expected<std::vector<std::string>, std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected("unterminated '");
      word += line.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= line.size()) return std::unexpected("unterminated \"");
        const char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::unexpected(std::string("needs a shell: ") + d);
        if (d == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").contains(line[i + 1])) {
          word += line[++i];
        } else {
          word += d;
        }
      }
    } else if (c == '&' && !in_word) {
      const auto rest = line.substr(i + 1);
      const auto next = rest.find_first_not_of(" \t");
      if (next != std::string_view::npos && rest[next] != '#') {
        return std::unexpected("\"&\" is not at the end");
      }
      words.emplace_back("&");
      return words;
    } else if (std::string_view("$`|;<>()*?[]{}~&\\").contains(c)) {
      return std::unexpected(std::string("needs a shell: ") + c);
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST(QuickStart, ShellWordsSplitsOnlyWhatNeedsNoShell) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* label;
    const char* line;
    std::optional<Words> want;  // nothing = refused
  };
  const std::vector<Case> cases = {
      {"plain words", "kest peek alice", Words{"kest", "peek", "alice"}},
      {"blanks and tabs", "  kest\t peek  alice ", Words{"kest", "peek", "alice"}},
      {"double quotes keep blanks", R"(kest send alice "hi there")",
       Words{"kest", "send", "alice", "hi there"}},
      {"single quotes keep everything", R"(kest send a '$x "y" #z')",
       Words{"kest", "send", "a", R"($x "y" #z)"}},
      {"escapes in double quotes", R"(kest send a "say \"hi\" \\ \$5")",
       Words{"kest", "send", "a", R"(say "hi" \ $5)"}},
      {"quotes joined to a word", R"(--from="bob smith")", Words{"--from=bob smith"}},
      {"empty quotes make a word", R"(kest send a "")", Words{"kest", "send", "a", ""}},
      {"comment", "kest home   # prints it", Words{"kest", "home"}},
      {"hash inside a word", "kest send a x#1", Words{"kest", "send", "a", "x#1"}},
      {"question mark in quotes", R"(kest send a "there?")", Words{"kest", "send", "a", "there?"}},
      {"background", "kest poll alice &   # its listener", Words{"kest", "poll", "alice", "&"}},
      {"only a comment", "# nothing to run", Words{}},
      {"expansion", "kest send $USER hi", std::nullopt},
      {"expansion in double quotes", R"(kest send a "$HOME")", std::nullopt},
      {"command substitution", "kest send a `date`", std::nullopt},
      {"pipe", "echo hi | kest send a", std::nullopt},
      {"redirection", "kest agents > out", std::nullopt},
      {"list", "kest home; kest agents", std::nullopt},
      {"and-list", "kest home && kest agents", std::nullopt},
      {"glob", "kest send a *", std::nullopt},
      {"unquoted question mark", "kest send a there?", std::nullopt},
      {"tilde", "kest send ~ hi", std::nullopt},
      {"unterminated quote", R"(kest send a "hi)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = shell_words(c.line);
    if (c.want) {
      ASSERT_TRUE(got) << c.label << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.label;
    } else {
      EXPECT_FALSE(got) << c.label << " gave " << testing::PrintToString(*got);
    }
  }
}

// The lines of the fenced block between the markers; nothing when the
// README has no such block.
std::optional<std::vector<std::string>> quick_start_lines(const std::string& readme) {
  const auto begin = readme.find(kBegin);
  if (begin == std::string::npos) return std::nullopt;
  const auto end = readme.find(kEnd, begin);
  if (end == std::string::npos) return std::nullopt;
  std::vector<std::string> lines;
  bool in_fence = false;
  std::istringstream block(readme.substr(begin, end - begin));
  std::string line;
  std::getline(block, line);  // the marker itself
  while (std::getline(block, line)) {
    if (line.starts_with("```")) {
      in_fence = !in_fence;
    } else if (in_fence) {
      lines.push_back(line);
    }
  }
  return lines;
}

// What the quick start set in motion and what it must have shown by its end.
struct QuickStartRun {
  std::map<std::string, std::unique_ptr<Child>> listeners;  // by agent id
  std::vector<std::pair<std::string, std::string>> events;  // agent id, event text part
  std::vector<std::string> stopped;

  // Waits until every event so far has appeared on its listener's output.
  void wait_for_events() const {
    for (const auto& [id, part] : events) {
      const auto listener = listeners.find(id);
      ASSERT_NE(listener, listeners.end()) << "no listener of " << id << " was started";
      EXPECT_TRUE(listener->second->wait_out(part, 30s))
          << id << " never showed " << part << "\nits output:\n"
          << listener->second->out() << "\nits errors:\n"
          << listener->second->err();
    }
  }
};

// The part of an event that shows `body`: its escaped text between the tags.
std::string event_part(const std::string& body) {
  return ">" + escape_body(body) + "</EVENT>";
}

// Runs one `kest` line (its words after "kest") and records what it must
// lead to. Options are told from the positional words by their leading "-";
// the quick start uses none that takes a value except --from.
void run_kest(QuickStartRun& run, std::vector<std::string> words, const std::string& line) {
  const bool background = !words.empty() && words.back() == "&";
  if (background) words.pop_back();
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--from") {
      ++i;
    } else if (!words[i].starts_with("-")) {
      positional.push_back(words[i]);
    }
  }
  ASSERT_FALSE(positional.empty()) << line;
  const std::string& command = positional[0];
  std::vector<std::string> argv = words;
  argv.insert(argv.begin(), kest_exe().string());
  if (background) {
    ASSERT_EQ(command, "poll") << "only a listener runs in the background: " << line;
    ASSERT_GE(positional.size(), 2u) << line;
    run.listeners[positional[1]] = std::make_unique<Child>(argv);
    return;
  }
  Child kest(argv);
  const auto code = kest.wait(60s);
  ASSERT_TRUE(code) << "did not end: " << line;
  EXPECT_EQ(*code, 0) << line << "\n" << kest.err();
  if (command == "home") {
    EXPECT_EQ(kest.out(), path_text(home_as_found()) + "\n") << line;
  } else if (command == "send" && positional.size() >= 3) {
    run.events.emplace_back(positional[1], event_part(positional[2]));
  } else if (command == "alarm" && positional.size() >= 4) {
    run.events.emplace_back(positional[1], event_part(positional[3]));
  } else if (command == "stop" && positional.size() >= 2) {
    run.stopped.push_back(positional[1]);
  }
}

TEST(QuickStart, RunsAsWritten) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  const std::string readme = slurp(QEL_TEST_README);
  if (readme.empty()) GTEST_SKIP() << "the README is not readable at " << QEL_TEST_README;
  const auto lines = quick_start_lines(readme);
  ASSERT_TRUE(lines) << "the README has no quick-start block between its markers";

  TempHome home;
  QuickStartRun run;
  for (const std::string& line : *lines) {
    SCOPED_TRACE(line);
    // The test puts the built program first and gives the fresh home itself;
    // these two lines need a shell for their expansions.
    const std::string_view text(line.data() + std::min(line.find_first_not_of(" \t"), line.size()));
    if (text.starts_with("export PATH=") || text.starts_with("export QEL_HOME=")) continue;
    const auto words = shell_words(line);
    ASSERT_TRUE(words) << "cannot run without a shell (" << words.error() << "): " << line;
    if (words->empty()) continue;
    const std::string& program = words->front();
    if (program == "kest") {
      run_kest(run, std::vector<std::string>(words->begin() + 1, words->end()), line);
      if (testing::Test::HasFatalFailure()) return;
    } else if (program == "sleep" && words->size() == 2) {
      // Instead of waiting a fixed time: until what the pause waits for has
      // appeared.
      run.wait_for_events();
    } else {
      FAIL() << "a line the test does not know how to run: " << line;
    }
  }
  ASSERT_FALSE(run.listeners.empty()) << "the quick start starts no listener";
  ASSERT_FALSE(run.stopped.empty()) << "the quick start leaves its listener running";
  // Every listener it started has ended as the stop promised, and shows every
  // event the lines promised.
  for (const auto& [id, listener] : run.listeners) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::ranges::find(run.stopped, id) != run.stopped.end())
        << "the quick start leaves this listener running";
    EXPECT_EQ(listener->wait(30s), 0) << listener->err();
    EXPECT_NE(listener->err().find("TERMINATED:" + id), std::string::npos) << listener->err();
  }
  for (const auto& [id, part] : run.events) {
    const auto listener = run.listeners.find(id);
    ASSERT_NE(listener, run.listeners.end()) << "no listener of " << id << " was started";
    EXPECT_NE(listener->second->out().find(part), std::string::npos)
        << id << " never showed " << part << "\nits output:\n"
        << listener->second->out();
  }
}

}  // namespace
}  // namespace qel::test
