/*
 * Checks where the home folder lands for a given set of environment variables, which folders and
 * marker files the path functions derive from it, how native paths become text, and how the test
 * support builds and removes its own homes. The variables belong to the whole process, so tests
 * set them through scoped objects first and call the path functions afterwards. Fatal errors
 * arrive as FatalError exceptions and are matched by the start of their text. The failing home
 * setup runs in a child process, whose exit code and output carry the result back.
 */
#include "common/kestery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/env.h"
#include "common/fatal.h"
#include "common/os.h"
#include "common/text.h"
#include "kest/alarms.h"
#include "support/fixture.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Resolution of the home from the environment. Paths are relative to a temp
// root named "@"; "FATAL:" marks a case that must end with that fatal text.
TEST(QelHome, ResolvesFromEnvironment) {
  struct Case {
    const char* label;
    // A nullopt entry stands for an unset variable, while an empty string stands for one that is
    // set but empty; the two can lead to different results. A case need not list variables that
    // come after the one that decides.
    Vars vars;
    std::string expect;       // relative to the temp root, or "FATAL:<prefix>"
    bool posix_only = false;  // Windows has no fallback below USERPROFILE
  };
  // The user is told the variables of the platform at hand.
  const std::string no_home =
      on_windows()
          ? "FATAL:LOCALAPPDATA or USERPROFILE must be set on Windows: "
          : "FATAL:QEL_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set: ";
  // QEL_HOME is taken as the home itself, so "@/h1" gives h1, while the other variables name a
  // base that gets a suffix: LOCALAPPDATA "@/la" gives la/qel, and USERPROFILE "@/u" gives
  // u/AppData/Local/qel.
  const std::vector<Case> cases = {
      {"QEL_HOME wins", {{"QEL_HOME", "@/h1"}, {"LOCALAPPDATA", "@/la"}}, "h1"},
      {"missing parents created", {{"QEL_HOME", "@/a/b/c"}}, "a/b/c"},
      {"empty QEL_HOME is unset", {{"QEL_HOME", ""}, {"LOCALAPPDATA", "@/la"}}, "la/qel"},
      {"LOCALAPPDATA", {{"QEL_HOME", std::nullopt}, {"LOCALAPPDATA", "@/la"}}, "la/qel"},
      {"empty LOCALAPPDATA falls to USERPROFILE",
       {{"QEL_HOME", std::nullopt}, {"LOCALAPPDATA", ""}, {"USERPROFILE", "@/u"}},
       "u/AppData/Local/qel"},
      {"POSIX fallback to XDG_DATA_HOME",
       {{"QEL_HOME", std::nullopt},
        {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"XDG_DATA_HOME", "@/xdg"}},
       "xdg/qel",
       true},
      {"POSIX fallback to HOME",
       {{"QEL_HOME", std::nullopt},
        {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"HOME", "@/hh"}},
       "hh/.local/share/qel",
       true},
      {"no usable variable",
       {{"QEL_HOME", std::nullopt},
        {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"HOME", std::nullopt}},
       no_home + "environment variable not found"},
      {"USERPROFILE not unicode",
       {{"QEL_HOME", std::nullopt},
        {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", "\xff\xfe"},
        {"XDG_DATA_HOME", std::nullopt},
        {"HOME", std::nullopt}},
       no_home + "environment variable was not valid unicode"},
      {"QEL_HOME cannot be created",
       {{"QEL_HOME", "@/file/sub"}},
       "FATAL:Failed to create QEL_HOME directory: "},
      {"default home cannot be created",
       {{"QEL_HOME", std::nullopt}, {"LOCALAPPDATA", "@/file"}},
       "FATAL:Failed to create qel home directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh root for each case, so a folder created by one case cannot make a later one pass.
    TempDir root;
    spit(root.path() / "file", "x");  // a plain file that blocks folder creation
    Vars vars;
    for (const auto& [k, v] : c.vars) {
      // Dropping two characters turns "@/h1" into the relative "h1". With the slash left in,
      // joining would treat it as rooted and discard the temp root. A bare "@" would make substr
      // throw, so values need the full "@/".
      if (v && v->starts_with("@")) {
        vars.emplace_back(k, (root.path() / v->substr(2)).string());
      } else {
        vars.emplace_back(k, v);
      }
    }
    ScopedEnv env(vars);
    for (const auto& [k, v] : vars) {
      // Comes after ScopedEnv has applied the list, so that the value that is not Unicode is the
      // one in place when qel_home runs.
      if (v && !is_valid_utf8(*v)) set_env_not_unicode(k);
    }
    // On Windows the XDG_DATA_HOME and HOME cases have every usable variable unset, so they must
    // end in the fatal error instead of a path.
    const std::string expect = c.posix_only && on_windows()
                                   ? "FATAL:LOCALAPPDATA or USERPROFILE must be set on Windows: "
                                     "environment variable not found"
                                   : c.expect;
    if (expect.starts_with("FATAL:")) {
      try {
        (void)qel_home();
        ADD_FAILURE() << "no fatal error";
      } catch (const FatalError& e) {
        // substr(6) removes the "FATAL:" tag. Comparing just the start leaves room for the details
        // that follow a prefix such as "Failed to create QEL_HOME directory: ".
        EXPECT_TRUE(std::string(e.what()).starts_with(expect.substr(6))) << e.what();
      }
    } else {
      const fs::path got = qel_home();
      EXPECT_EQ(got, root.path() / expect);
      EXPECT_TRUE(fs::is_directory(got));
    }
  }
}

// A plain file named by QEL_HOME itself is neither refused nor overwritten, unlike a path below a
// file, which is fatal. The second half would fail if the first result were cached for the
// process.
TEST(QelHome, PlainFileIsReturnedAsIsAndChangesTakeEffectAtOnce) {
  TempDir root;
  spit(root.path() / "plain", "x");
  ScopedEnv env({{"QEL_HOME", (root.path() / "plain").string()}});
  EXPECT_EQ(qel_home(), root.path() / "plain");
  EXPECT_EQ(slurp(root.path() / "plain"), "x");

  env.set("QEL_HOME", (root.path() / "second").string());
  EXPECT_EQ(qel_home(), root.path() / "second");
  EXPECT_TRUE(fs::is_directory(root.path() / "second"));
}

// Unlike QEL_HOME and LOCALAPPDATA, an empty USERPROFILE counts as set: the suffix is joined to an
// empty path, which leaves a relative one.
TEST(QelHome, EmptyUserProfileIsRelativeToTheWorkingDirectory) {
  ScopedEnv env({{"QEL_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", ""}});
  EXPECT_EQ(default_home(), fs::path("AppData") / "Local" / "qel");
}

TEST(Layout, PathsAndMarkers) {
  TempHome home;
  // Has to precede the first agent_dir call, which creates the kestery folder but not the agent's
  // own folder below it.
  EXPECT_FALSE(fs::exists(home.home() / "kestery"));
  EXPECT_EQ(agent_dir("a1"), home.home() / "kestery" / "a1");
  EXPECT_TRUE(fs::is_directory(home.home() / "kestery"));  // created on the way
  EXPECT_FALSE(fs::exists(home.home() / "kestery" / "a1"));
  EXPECT_EQ(ready_path("a1"), home.home() / "kestery" / "a1" / "ready");
  EXPECT_EQ(info_path("a1"), home.home() / "kestery" / "a1" / "info.json");
  EXPECT_EQ(idle_ready_path("a1"), home.home() / "kestery" / "a1" / ".idle-ready");
  EXPECT_EQ(alarm_path("a1"), home.home() / "pulses" / "a1.json");
  EXPECT_TRUE(fs::is_directory(home.home() / "pulses"));

  // Markers on a missing folder fail silently.
  set_idle_ready("a1");
  EXPECT_FALSE(is_idle_ready("a1"));
  fs::create_directories(agent_dir("a1"));
  set_idle_ready("a1");
  EXPECT_TRUE(is_idle_ready("a1"));
  clear_idle_ready("a1");
  EXPECT_FALSE(is_idle_ready("a1"));
  // Clearing a marker that is already gone must do no harm.
  clear_idle_ready("a1");

  // Starting with 11 bytes shows that touching the marker also empties it; a check for existence
  // alone would pass even if the old content stayed.
  spit(agent_dir("a1") / ".has-messages", "old content");
  touch_has_messages("a1");
  EXPECT_TRUE(fs::exists(agent_dir("a1") / ".has-messages"));
  EXPECT_EQ(fs::file_size(agent_dir("a1") / ".has-messages"), 0u);
}

TEST(Layout, KesteryAndPulseDirFailuresAreFatal) {
  // A home that is a plain file is returned as is; the folders below it fail.
  TempDir root;
  spit(root.path() / "home", "x");
  ScopedEnv env({{"QEL_HOME", (root.path() / "home").string()}});
  // Holds the functions, not their results, so that each call happens inside the try block below.
  const struct {
    std::filesystem::path (*dir)();
    const char* message;
  } cases[] = {
      {kestery_dir, "Failed to create kestery directory: "},
      {pulse_dir, "Failed to create pulse directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)c.dir();
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

// These conversions hold on every platform, so a backslash becomes a slash on POSIX too. For a UNC
// path just the four leading characters go, and "UNC" stays as the first part.
TEST(PathText, ForwardSlashesAndNoExtendedPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\u\\proj", "C:/Users/u/proj"},
      {"\\\\?\\C:\\work\\x", "C:/work/x"},
      {"\\\\?\\UNC\\srv\\share", "UNC/srv/share"},
      {"/home/u/proj", "/home/u/proj"},
      {"rel\\a/b", "rel/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_text(fs::path(in)), want) << in;
  // A native name that is not Unicode: a stray byte on POSIX, a lone
  // surrogate on Windows.
  using Unit = fs::path::value_type;
  const Unit bad = sizeof(Unit) == 1 ? static_cast<Unit>(0xFF) : static_cast<Unit>(0xD800);
  const fs::path::string_type native{Unit('b'), Unit('a'), Unit('d'), bad};
  // The one bad unit becomes U+FFFD, the replacement character, whose UTF-8 form is these three
  // bytes; the valid letters before it are kept.
  EXPECT_EQ(path_text(fs::path(native)), "bad\xEF\xBF\xBD");
}

TEST(Fixture, SetupTestHomeRunsOnceAcrossThreads) {
  // Clearing the variables first means the values read below must come from the setup.
  ScopedEnv env({{"HOME", std::nullopt},
                 {"USERPROFILE", std::nullopt},
                 {"QEL_HOME", std::nullopt},
                 {"QEL_TRAMPOLINE_GUARD", std::nullopt}});
  // Two calls race and a third follows; both threads are joined before the environment is read,
  // since reading it during a write is a data race.
  std::thread t1(setup_test_home), t2(setup_test_home);
  t1.join();
  t2.join();
  setup_test_home();
  const fs::path q = fs::path(env_text("QEL_HOME").value());
  const fs::path h = q.parent_path();
  EXPECT_EQ(q.filename(), "qel");
  // Windows gives the temporary folder with a trailing separator.
  EXPECT_EQ(h.parent_path() / "", fs::temp_directory_path() / "");
  EXPECT_TRUE(
      h.filename().string().starts_with("qel-18.7.1-test-" + std::to_string(current_pid()) + "-"));
  EXPECT_EQ(env_text("HOME"), h.string());
  EXPECT_EQ(env_text("USERPROFILE"), h.string());
  EXPECT_EQ(env_text("QEL_TRAMPOLINE_GUARD"), "1");
  EXPECT_TRUE(fs::is_directory(q));
  // A repeated setup would show as a second folder. The dash after the process id matters: without
  // it, process 12 would also count the folders of process 123.
  int ours = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("qel-18.7.1-test-" +
                                                 std::to_string(current_pid()) + "-"))
      ++ours;
  }
  EXPECT_EQ(ours, 1);
  fs::remove_all(h);
}

// Builds the test home in a process whose temporary folder cannot be found;
// prints the fatal message.
QEL_TEST_HELPER(setup_without_temp) {
  try {
    setup_test_home();
  } catch (const FatalError& e) {
    std::fputs(e.what(), stdout);
    // Tells the expected fatal error apart from a setup that succeeded, which returns 0.
    return 3;
  }
  return 0;
}

TEST(Fixture, MissingTemporaryFolderFailsClearly) {
  TempDir work;
  const std::string missing = path_utf8_lossy(work.path() / "no such folder");
  ChildOptions opts;
  // The child starts in an empty folder, so a setup that fell back to the current folder would
  // leave something there for the last check to find.
  opts.cwd = work.path();
  // TMPDIR on POSIX; TMP, then TEMP on Windows.
  opts.env = {{"TMPDIR", missing}, {"TMP", missing}, {"TEMP", missing}};
  Child c(helper_argv("setup_without_temp", {}), opts);
  EXPECT_EQ(c.wait(), 3) << c.out() << c.err();
  EXPECT_TRUE(c.out().starts_with("Failed to find the system temporary folder: ")) << c.out();
  EXPECT_TRUE(fs::is_empty(work.path())) << "no test home in the current folder";
}

TEST(Fixture, UniqueNamesAndCleanup) {
  TempHome home;
  const std::string a = unique_agent_name("mid-iter");
  const std::string b = unique_agent_name("mid-iter");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("mid-iter-" + std::to_string(current_pid()) + "-"));
  cleanup_agent("never-existed");  // nothing to do, no failure
  // The nested inbox makes the agent folder non-empty, so the cleanup has to remove it with its
  // contents.
  fs::create_directories(agent_dir(a) / "inbox");
  // A real alarm write, so the lock file is the one the alarm store takes.
  add_alarm(a, 1, "x");
  // Appending with += adds no separator: the alarm file's name ending in ".json" becomes one
  // ending in ".json.lock" in the same folder.
  fs::path lock = alarm_path(a);
  lock += ".lock";
  // Without this check, the last expectation would pass trivially if the lock had never existed
  // under this name.
  ASSERT_TRUE(fs::exists(lock)) << "the alarm store no longer leaves " << lock;
  cleanup_agent(a);
  EXPECT_FALSE(fs::exists(agent_dir(a)));
  EXPECT_FALSE(fs::exists(alarm_path(a)));
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace qel::test
