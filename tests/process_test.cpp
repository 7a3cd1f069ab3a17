/*
 * Tests process-id parsing, the walk up the parent chain to a host process, process listing and
 * the alive check. The walk is tried on hand-built tables, where pid 100 plays the caller, and
 * then on real processes. The QEL_TEST_HELPER bodies run in child processes: a test starts a
 * program with a helper's name and arguments, then judges the child by its pid, exit code or
 * printed output.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "common/os.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// A chain self=100 -> 101 -> ... -> 100+n, every link named "sh", with the
// given names replaced.
ProcessTable chain(int n, const std::vector<std::pair<std::uint32_t, std::string>>& names = {}) {
  // chain(3) gives 100 -> 101, 101 -> 102 and 102 -> 103, so the last parent has no entry of its
  // own. Pids in names should lie inside the chain, because t[pid] adds an entry for an unknown
  // one.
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
  // The search starts at the parent of 100 and falls back to that parent when no name matches
  // within ten generations. In chain(20), pid 110 is ten steps up and is found; 111 is one step
  // too far, so the answer is 101. A cycle must end the walk: 100 -> 200 -> 100 gives 200.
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

TEST(ParsePid, DigitsAloneUpTo32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // Leading zeros are accepted, but a sign, blank or line feed refuses the whole text. 4294967295
  // is the largest 32-bit value; one more must give nothing instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"4120", 4120u},
      {"0", 0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"12x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pid(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

QEL_TEST_HELPER(sleep_forever) {
  std::this_thread::sleep_for(120s);
  return 0;
}

QEL_TEST_HELPER(exit_now) {
  return 0;
}

TEST(ProcessTable, ListsAChildWithItsParentAndImageName) {
  Child child(helper_argv("sleep_forever", {}));
  // Checked before the cast, which would turn a negative pid into a large unsigned one.
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto seen = wait_for_listing(pid);
  ASSERT_TRUE(seen) << "child not listed";
  EXPECT_EQ(seen->parent, current_pid());
  EXPECT_EQ(seen->exe_name, path_utf8_lossy(self_exe().filename()));
}

// Level N starts level N-1 from `next_exe` and passes its output on; level 0
// reports its parent and the host the live walk finds.
QEL_TEST_HELPER(host_chain) {
  const int depth = std::stoi(args.at(0));
  if (depth > 0) {
    Child next({args.at(1), "--qel-helper", "host_chain", std::to_string(depth - 1), args.at(1)});
    // Wait first, so that the lower level's output is complete when it is passed on. Started at
    // depth 2, this yields the pid of level 2, the pid of level 1, then level 0's parent and host.
    const auto code = next.wait();
    std::printf("%u\n%s", current_pid(), next.out().c_str());
    return code.value_or(99);
  }
  const auto table = read_process_table();
  const auto me = table ? table->find(current_pid()) : ProcessTable::const_iterator{};
  // The table test must come first: without a table, me is an empty iterator that may not be
  // compared.
  if (!table || me == table->end()) return 2;
  std::printf("%u %u\n", me->second.parent, find_host_pid().value_or(0));
  return 0;
}

// A real chain: this test -> "claude-stub" (a copy of this program) -> a
// plain helper -> the reporting helper. The host is the stub, two
// generations up, not the immediate parent.
TEST(FindHostPid, FindsAClaudeNamedGrandparentInARealChain) {
  TempDir dir;
  const fs::path stub = dir.path() / ("claude-stub" + path_utf8_lossy(self_exe().extension()));
  fs::copy_file(self_exe(), stub);
  Child top({stub.string(), "--qel-helper", "host_chain", "2", self_exe().string()});
  ASSERT_EQ(top.wait(), 0) << top.out() << top.err();
  std::istringstream lines(top.out());
  std::uint32_t stub_pid = 0, middle_pid = 0, parent = 0, host = 0;
  ASSERT_TRUE(lines >> stub_pid >> middle_pid >> parent >> host) << top.out();
  EXPECT_EQ(stub_pid, static_cast<std::uint32_t>(top.pid()));
  EXPECT_EQ(parent, middle_pid);
  EXPECT_EQ(host, stub_pid);
}

TEST(IsProcessAlive, AnswersForLiveEndedAndImpossibleIds) {
  // To POSIX kill(), 0 means the caller's process group, and 4294967295 read as a signed pid is
  // -1, every process it may signal. Neither may pass for a live process.
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_TRUE(is_process_alive(current_pid()));
  EXPECT_FALSE(is_process_alive(0x7fffffffu));
  EXPECT_FALSE(is_process_alive(0x80000000u));
  EXPECT_FALSE(is_process_alive(4294967295u));

  Child child(helper_argv("exit_now", {}));
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // Ended while we still hold it (an unreaped zombie on POSIX, an open
  // process handle on Windows, which keeps the process openable): dead.
  EXPECT_TRUE(wait_until([&] { return !is_process_alive(pid); }))
      << "an exited child that is still held reads as alive";
  ASSERT_EQ(child.wait(), 0);
  EXPECT_FALSE(is_process_alive(pid)) << "after it was collected";
}

}  // namespace
}  // namespace qel::test
