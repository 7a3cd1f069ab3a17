// End-to-end tests of the handoff to the installed agent program. The
// listener is the real kest program; the installed program is either a copy of kest or this test
// binary playing a fake one (QEL_FAKE_KEST), which reports what it received and ends as told by the
// "action" file beside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/env.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "kest/events.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// The fake agent program. Its folder holds "action": "exit N", "repoint DIR N"
// (point the plug-in entry at DIR, then exit N) or "unplug N" (remove the
// plug-in file, then exit N). It appends its arguments and environment to the
// file named by QEL_FAKE_KEST_REPORT as one JSON line.
QEL_TEST_HELPER(fake_kest) {
  // The plug-in folder holds a link to this test binary, so the first argument has to be the
  // link's own path. Resolved to its target, it would lead to a folder without the "action" file.
  const fs::path self = fs::path(args.at(0));
  std::istringstream action(slurp(self.parent_path() / "action"));
  std::string verb;
  action >> verb;
  // Kept as a list of "NAME=value" strings, not as an object, so that a name passed twice would
  // still show up twice.
  nlohmann::ordered_json env = nlohmann::ordered_json::array();
  for (const auto& [k, v] : env_list()) env.push_back(k + "=" + v);
  nlohmann::ordered_json report = {{"args", std::vector<std::string>(args.begin() + 1, args.end())},
                                   {"env", env}};
  const std::string report_path = env_text("QEL_FAKE_KEST_REPORT").value_or("");
  // Reads the file back and rewrites it with one more line. This works because a second fake
  // starts after the first has exited. The report is written before the plug-in entry is touched,
  // so it exists however the run ends.
  spit(report_path, slurp(report_path) + report.dump() + "\n");
  const std::string profile = env_text("USERPROFILE").value_or("");
  const fs::path plugins = fs::path(profile) / ".claude" / "plugins" / "installed_plugins.json";
  int code = 0;
  if (verb == "repoint") {
    std::string dir;
    // Reads "repoint /x/second 42" as dir "/x/second" and code 42. Extraction stops at blanks, so
    // the folder's path may not contain one.
    action >> dir >> code;
    nlohmann::json doc = {{"plugins", {{"qel@mokset", {{{"installPath", dir}}}}}}};
    spit(plugins, doc.dump());
  } else if (verb == "unplug") {
    action >> code;
    // The listener's next search for an installed program then finds none.
    fs::remove(plugins);
  } else {
    action >> code;
  }
  return code;
}

// Gives each test its own home folder. A test puts a program in a plug-in folder, points the
// plug-in entry at it with install(), starts the listener with listen(), and afterwards reads what
// the fakes recorded with reports().
class Handoff : public testing::Test {
 protected:
  // A skip raised here also keeps the test body from running.
  void SetUp() override {
    if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
    report_ = home_.root() / "report.jsonl";
  }

  // A plug-in folder holding `program` as the agent program "kest".
  fs::path plugin_folder(const std::string& name, const fs::path& program, bool link) {
    // Creating the link or the copy fails if "kest" is already there, so a caller that reuses a
    // name has to remove the folder first.
    const fs::path dir = home_.root() / name;
    fs::create_directories(dir);
    if (link) {
      fs::create_symlink(program, dir / "kest");
    } else {
      // A copy is a separate file and so counts as a different program from the listener; a link
      // leads back to the very same file.
      fs::copy_file(program, dir / "kest");
    }
    return dir;
  }

  // The link runs this test binary, which plays the fake because listen() sets QEL_FAKE_KEST.
  fs::path fake_folder(const std::string& name, const std::string& action) {
    const fs::path dir = plugin_folder(name, self_exe(), true);
    spit(dir / "action", action);
    return dir;
  }

  // The fake finds this same file through USERPROFILE, so that variable has to name the test's
  // home for "repoint" and "unplug" to take effect.
  void install(const fs::path& dir) {
    fs::create_directories(home_.root() / ".claude" / "plugins");
    nlohmann::json doc = {{"plugins", {{"qel@mokset", {{{"installPath", dir.string()}}}}}}};
    spit(home_.root() / ".claude" / "plugins" / "installed_plugins.json", doc.dump());
  }

  // The fake's two variables are given to the listener, not to the fake, so they reach it only if
  // the listener passes its environment on.
  std::unique_ptr<Child> listen(
      std::vector<std::string> extra = {},
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    std::vector<std::string> argv{kest_exe().string(), "poll", "a1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions opts;
    opts.env = {{"QEL_FAKE_KEST", "fake_kest"}, {"QEL_FAKE_KEST_REPORT", report_.string()}};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    return std::make_unique<Child>(argv, opts);
  }

  // Gives one entry for each run of a fake, in the order they ran, and none if no fake ran.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(report_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempHome home_;
  fs::path report_;
};

// The child's exit code becomes the listener's own, except that 42 makes it look for a target
// again. In the respawn case the first fake repoints the entry and exits 42, the second is
// started, and its 5 is the final code. With the entry gone there is nothing to start, and 42
// itself is returned.
TEST_F(Handoff, ChildExitCodesAndRespawns) {
  struct Case {
    const char* label;
    std::string action;
    std::string second_action;  // "" = no second folder
    int code;
    std::vector<std::string> lines;
    bool runnable = true;  // false: the installed "kest" is a plain file
  };
  const std::vector<Case> cases = {
      {"exit code passed on", "exit 7", "", 7, {"\u2713 HANDOFF:a1 target="}},
      {"zero passed on", "exit 0", "", 0, {"HANDOFF:a1 target="}},
      {"bubble with a new target respawns",
       "repoint @2 42",
       "exit 5",
       5,
       {"HANDOFF:a1 target=", "\u2713 HANDOFF_RESPAWN:a1 next=", "/second/kest"}},
      {"bubble with the entry gone",
       "unplug 42",
       "",
       42,
       {"\u26a0 HANDOFF_RESPAWN_RACE:a1 handoff_available=None after bubble"}},
      {"program that cannot start",
       "",
       "",
       1,
       {"\x1b[31m\u26a0 HANDOFF_FAILED:a1 posix_spawn failed: Permission denied\x1b[0m\n"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Left-over folders would make the new link fail, and old report lines would spoil the count
    // of runs below.
    fs::remove_all(home_.root() / "first");
    fs::remove_all(home_.root() / "second");
    fs::remove(report_);
    std::string action = c.action;
    // Puts the second folder's real path into the action, since it differs from run to run.
    if (auto at = action.find("@2"); at != std::string::npos) {
      action.replace(at, 2, (home_.root() / "second").string());
    }
    if (c.runnable) {
      install(fake_folder("first", action));
    } else {
      fs::create_directories(home_.root() / "first");
      // Written without execute permission, which is what makes the spawn fail with "Permission
      // denied".
      spit(home_.root() / "first" / "kest", "not a program");
      install(home_.root() / "first");
    }
    // The second folder is filled but not installed; the listener can learn of it only through the
    // first fake's "repoint".
    if (!c.second_action.empty()) fake_folder("second", c.second_action);
    auto kest = listen();
    EXPECT_EQ(kest->wait(), c.code) << kest->err();
    for (const auto& line : c.lines) EXPECT_NE(kest->err().find(line), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(ready_path("a1")));
    EXPECT_FALSE(lookup_address("a1", kestery_dir()));
    // No run if the program cannot start, two if the first fake hands on to a second, otherwise
    // one.
    EXPECT_EQ(reports().size(), !c.runnable ? 0u : c.second_action.empty() ? 1u : 2u);
  }
}

TEST_F(Handoff, ChildArgumentsAndEnvironment) {
  struct Case {
    const char* label;
    std::vector<std::string> flags;
    std::vector<std::string> want_args;
  };
  const std::vector<Case> cases = {
      {"no flag", {}, {"poll", "a1", "listen"}},
      {"live", {"--live"}, {"poll", "a1", "listen", "--live"}},
      {"psyche wins", {"--live", "--psyche"}, {"poll", "a1", "listen", "--psyche"}},
  };
  install(fake_folder("first", "exit 0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(report_);
    // Both names are spelled in other letter case and carry other values, to show that the
    // listener replaces such entries instead of adding its own beside them.
    auto kest = listen(c.flags, {{"kest_handoff_child", "0"}, {"Qel_Trampoline_Guard", "x"}});
    ASSERT_EQ(kest->wait(), 0) << kest->err();
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["args"].get<std::vector<std::string>>(), c.want_args);
    std::vector<std::string> handoff_vars;
    for (const auto& e : r[0]["env"]) {
      const std::string kv = e.get<std::string>();
      std::string name = kv.substr(0, kv.find('='));
      // Only the copied name is upper-cased, so a surviving "kest_handoff_child=0" would appear in
      // the list as it was passed. The cast is needed because toupper is undefined for negative
      // char values.
      for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (name == "KEST_HANDOFF_CHILD" || name == "QEL_TRAMPOLINE_GUARD") {
        handoff_vars.push_back(kv);
      }
    }
    EXPECT_EQ(handoff_vars,
              (std::vector<std::string>{"KEST_HANDOFF_CHILD=1", "QEL_TRAMPOLINE_GUARD=1"}));
    EXPECT_NE(r[0]["env"].dump().find("QEL_FAKE_KEST_REPORT="), std::string::npos)
        << "the rest of the environment is passed on";
  }
}

// Under a wrapper the listener exits with 2 and leaves its ready file and registry row in place;
// as a handoff child it exits with 42, the code its parent reacts to, and removes both.
TEST_F(Handoff, WrapperDefersAndChildBubbles) {
  install(fake_folder("first", "exit 0"));
  {
    auto kest = listen({}, {{"KEST_UNDER_WRAPPER", ""}});
    EXPECT_EQ(kest->wait(), 2);
    EXPECT_NE(kest->err().find("HANDOFF_DEFER:a1\n"), std::string::npos) << kest->err();
    EXPECT_TRUE(fs::exists(ready_path("a1")));
    EXPECT_TRUE(lookup_address("a1", kestery_dir())) << "the wrapper takes the row over";
  }
  {
    // Starts on top of the ready file and row that the first listener left behind, so the two
    // blocks depend on their order.
    auto kest = listen({"--force"}, {{"KEST_HANDOFF_CHILD", "1"}});
    EXPECT_EQ(kest->wait(), 42);
    EXPECT_NE(kest->err().find("HANDOFF_BUBBLE:a1\n"), std::string::npos) << kest->err();
    EXPECT_FALSE(fs::exists(ready_path("a1")));
    EXPECT_FALSE(lookup_address("a1", kestery_dir()));
  }
  EXPECT_TRUE(reports().empty()) << "neither end spawns";
}

// Uses a real copy of kest, which differs from the running file and so is a valid target.
TEST_F(Handoff, RealChildTakesOverAndItsCodeIsPassedOn) {
  install(plugin_folder("first", kest_exe(), /*link=*/false));
  auto kest = listen({"--live"});
  // The child announces itself and records its own identity.
  ASSERT_TRUE(kest->wait_err("HANDOFF:a1 target=")) << kest->err();
  // READY is searched for after HANDOFF, because an earlier one would be the parent's. The process
  // id must differ as well, which shows that the registry row now belongs to the child.
  ASSERT_TRUE(wait_until([&] {
    const std::string e = kest->err();
    const auto handoff = e.find("HANDOFF:a1");
    auto pid = lookup_pid("a1", kestery_dir());
    return handoff != std::string::npos && e.find("READY:a1", handoff) != std::string::npos &&
           pid && *pid != static_cast<std::uint32_t>(kest->pid());
  })) << kest->err();
  // The state is "live" because --live was handed on to the child.
  EXPECT_NE(slurp(info_path("a1")).find("\"state\":\"live\""), std::string::npos)
      << slurp(info_path("a1"));
  // Removing the ready file ends the child normally, and its 0 comes back as the parent's exit
  // code.
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0) << kest->err();
  EXPECT_NE(kest->err().find("TERMINATED:a1"), std::string::npos);
}

TEST_F(Handoff, NeverHandsOffToItselfThroughALink) {
  install(plugin_folder("first", kest_exe(), /*link=*/true));
  auto kest = listen({}, {{"QEL_TRACE", "1"}});
  // Several ticks pass without a handoff.
  ASSERT_TRUE(wait_until([&] {
    const std::string e = kest->err();
    std::size_t n = 0;
    // Counts the "deadline:" trace lines as ticks; three of them give the listener repeated
    // chances to hand off before the check below.
    for (auto p = e.find("deadline:"); p != std::string::npos; p = e.find("deadline:", p + 1)) ++n;
    return n >= 3;
  })) << kest->err();
  // The bare word also matches the failed, deferred and respawn messages, so an attempt that did
  // not succeed would be noticed too.
  EXPECT_EQ(kest->err().find("HANDOFF"), std::string::npos);
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0);
}

}  // namespace
}  // namespace qel::test
