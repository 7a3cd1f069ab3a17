#include "common/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// A chain self=100 -> 101 -> ... -> 100+n, every link named "sh", with the
// given names replaced.
ProcessTable chain(int n, const std::vector<std::pair<std::uint32_t, std::string>>& names = {}) {
  ProcessTable t;
  for (int i = 0; i < n; ++i) {
    const auto pid = static_cast<std::uint32_t>(100 + i);
    t[pid] = ProcessInfo{pid + 1, "sh"};
  }
  for (const auto& [pid, name] : names) t[pid].exe_name = name;
  return t;
}

TEST(FindHostPid, AncestorWalkOverMadeUpTables) {
  struct Case {
    const char* label;
    ProcessTable table;
    std::optional<std::uint32_t> expect;
  };
  const std::vector<Case> cases = {
      {"own entry missing", {{7, {100, "claude"}}}, std::nullopt},
      {"parent id 0", {{100, {0, "kest"}}}, std::nullopt},
      {"cmd parent, Claude grandparent",
       {{100, {200, "kest"}}, {200, {300, "cmd.exe"}}, {300, {1, "Claude.exe"}}, {1, {0, "init"}}},
       300u},
      {"claude-agent.exe matches", {{100, {200, "kest"}}, {200, {1, "claude-agent.exe"}}}, 200u},
      {"CLAUDE upper case matches", {{100, {200, "kest"}}, {200, {1, "CLAUDE"}}}, 200u},
      {"name must start with claude",
       {{100, {200, "kest"}}, {200, {300, "my-claude.exe"}}, {300, {0, "x"}}},
       200u},
      {"own name is not looked at", {{100, {200, "claude"}}, {200, {0, "bash"}}}, 200u},
      {"no match: immediate parent", chain(20), 101u},
      {"match at generation ten", chain(20, {{110, "claude"}}), 110u},
      {"match at generation eleven not found", chain(20, {{111, "claude"}}), 101u},
      {"parent not in table is still returned", {{100, {555, "kest"}}}, 555u},
      {"cycle of two", {{100, {200, "kest"}}, {200, {100, "bash"}}}, 200u},
      {"cycle back to self with a later match unreachable",
       {{100, {200, "kest"}}, {200, {300, "a"}}, {300, {100, "b"}}, {400, {0, "claude"}}},
       200u},
      {"self-parented entry", {{100, {100, "kest"}}}, 100u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_host_pid_in(c.table, 100), c.expect);
  }
}

TEST(ProcessTable, HoldsThisProcessWithItsParentAndName) {
  const auto table = read_process_table();
  ASSERT_TRUE(table.has_value());
  const auto it = table->find(current_pid());
  ASSERT_NE(it, table->end());
  EXPECT_EQ(it->second.parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(it->second.exe_name, self_exe().filename().string());
  ASSERT_TRUE(table->contains(1));
  EXPECT_EQ(table->at(1).parent, 0u);
  // The live walk starts here, so it answers at least the immediate parent.
  EXPECT_TRUE(find_host_pid().has_value());
}

QEL_TEST_HELPER(exit_now) {
  return 0;
}

QEL_TEST_HELPER(sleep_forever) {
  for (;;) ::pause();
}

// The command name in /proc/<pid>/stat is the name the program was started
// under; spaces and parentheses in it must not shift the parent id.
TEST(ProcessTable, ParentReadPastACommandNameWithParentheses) {
  TempDir dir;
  const fs::path odd = dir.path() / "a) 1 (b";
  fs::create_symlink(self_exe(), odd);
  auto argv = helper_argv("sleep_forever", {});
  argv[0] = odd.string();
  Child child(argv);
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  std::optional<ProcessInfo> seen;
  ASSERT_TRUE(wait_until([&] {
    const auto table = read_process_table();
    if (table && table->contains(pid)) seen = table->at(pid);
    return seen && seen->exe_name == self_exe().filename().string();
  })) << "child not listed with its executable's name";
  EXPECT_EQ(seen->parent, current_pid());
}

TEST(IsProcessAlive, AnswersForLiveEndedAndImpossibleIds) {
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_TRUE(is_process_alive(current_pid()));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getppid())));
  // Above any kernel's pid_max; the last one is -1 as a pid_t.
  EXPECT_FALSE(is_process_alive(0x7fffffffu));
  EXPECT_FALSE(is_process_alive(0x80000000u));
  EXPECT_FALSE(is_process_alive(4294967295u));

  Child child(helper_argv("exit_now", {}));
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // Ended but not yet collected: a zombie counts as dead.
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(pid); }))
      << "an exited, unreaped child still reads as alive";
  ASSERT_EQ(child.wait(), 0);
  EXPECT_FALSE(is_process_alive(pid)) << "after it was reaped";
}

}  // namespace
}  // namespace qel::test
