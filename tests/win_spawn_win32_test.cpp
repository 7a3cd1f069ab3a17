// spawn_and_wait on Windows, through real child processes: quoting, the
// environment block, exit codes, the inherited standard handles and the
// retry without breaking away from a job; the retry of a start that Wine
// failed to set up.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "common/env.h"
#include "common/spawn.h"
#include "common/winapi.h"
#include "kest/handoff.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

QEL_TEST_HELPER(w_echo_args) {
  for (const auto& a : args) std::printf("<%s>\n", a.c_str());
  return 0;
}

QEL_TEST_HELPER(w_echo_env) {
  for (const auto& [k, v] : env_list()) std::printf("%s=%s\n", k.c_str(), v.c_str());
  return 0;
}

QEL_TEST_HELPER(w_exit) {
  return static_cast<int>(std::stoul(args.at(0), nullptr, 0));
}

QEL_TEST_HELPER(w_in_job) {
  BOOL in_job = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
  std::printf("in job: %s\n", in_job ? "yes" : "no");
  return 7;
}

// Runs spawn_and_wait on this program's helper args[0] (the rest are its
// arguments) and prints the result after the grandchild's own output, which
// reaches this process's standard output only through inheritance. With
// "job" first, this process first puts itself into a job that does not
// allow breaking away.
QEL_TEST_HELPER(w_spawn) {
  std::vector<std::string> rest = args;
  if (rest.at(0) == "job") {
    rest.erase(rest.begin());
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr || !::AssignProcessToJobObject(job, ::GetCurrentProcess())) return 90;
  }
  EnvList env;
  if (rest.at(0) == "env") {
    rest.erase(rest.begin());
    // Windows needs SystemRoot to load system libraries in the child.
    if (auto root = env_text("SystemRoot")) env.emplace_back("SystemRoot", *root);
    env.insert(env.end(), {{"QEL_Z", "last"}, {"QEL_A", "x=y"}, {"QEL_M", ""}, {"QEL_A", "dup"}});
  }
  std::vector<std::string> child_args{"--qel-helper"};
  child_args.insert(child_args.end(), rest.begin(), rest.end());
  std::fflush(stdout);
  const auto r = spawn_and_wait(self_exe(), child_args, env);
  std::printf("result: %s\n", r ? std::to_string(*r).c_str() : r.error().c_str());
  return 0;
}

TEST(SpawnAndWaitWin32, ArgumentsRoundTripThroughTheCommandLine) {
  const std::vector<std::string> args = {"a\"b", "trail\\\\", "tab\there", "", "\\\"", "plain"};
  std::vector<std::string> helper{"w_spawn", "w_echo_args"};
  helper.insert(helper.end(), args.begin(), args.end());
  Child child(helper_argv(helper[0], {helper.begin() + 1, helper.end()}));
  ASSERT_EQ(child.wait(), 0) << child.err();
  std::string want;
  for (const auto& a : args) want += "<" + a + ">\n";
  // The grandchild's output in our file shows it wrote to the inherited handle.
  EXPECT_EQ(child.out(), want + "result: 0\n");
}

TEST(SpawnAndWaitWin32, ChildGetsTheListedVariablesInOrder) {
  Child child(helper_argv("w_spawn", {"env", "w_echo_env"}));
  ASSERT_EQ(child.wait(), 0) << child.err();
  const std::string out = child.out();
  // Wine adds variables of its own, so: contains, in this order.
  std::size_t at = 0;
  for (const char* line : {"QEL_Z=last\n", "QEL_A=x=y\n", "QEL_M=\n", "QEL_A=dup\n"}) {
    SCOPED_TRACE(line);
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << out;
    at = found;
  }
  EXPECT_EQ(out.find("PATH="), std::string::npos) << "the parent's variables were passed on";
}

TEST(SpawnAndWaitWin32, ExitCodesReadAsSigned) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"3", 3}, {"0", 0}, {"259", -1}, {"0xFFFFFFFF", -1}, {"0x80000001", -2147483647}};
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    Child child(helper_argv("w_spawn", {"w_exit", code}));
    ASSERT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.out(), "result: " + std::to_string(want) + "\n");
  }
}

TEST(SpawnAndWaitWin32, JobWithoutBreakawayIsRetriedInsideTheJob) {
  Child child(helper_argv("w_spawn", {"job", "w_in_job"}));
  ASSERT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out(), "in job: yes\nresult: 7\n");
}

TEST(SpawnAndWaitWin32, MissingProgramIsTheCreateProcessError) {
  TempDir dir;
  const auto r = spawn_and_wait(dir.path() / "missing.exe", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "CreateProcessW failed (err=2)");
}

// Wine's failure to set a new process up (1359) is tried again, with a
// growing pause, and only that failure; the last result is what the caller
// sees.
TEST(CreateProcessRetrying, TriesAgainOnlyAfterWinesSetUpFailure) {
  constexpr unsigned long kSetUp = ERROR_INTERNAL_ERROR;
  struct Case {
    const char* name;
    std::vector<unsigned long> results;  // what each call returns, in turn
    unsigned long want;
    std::size_t calls;
    std::vector<unsigned long> pauses;
  };
  const std::vector<Case> cases = {
      {"started at once", {0}, 0, 1, {}},
      {"other failure is final", {ERROR_FILE_NOT_FOUND, 0}, ERROR_FILE_NOT_FOUND, 1, {}},
      {"access denied is left to the caller", {ERROR_ACCESS_DENIED, 0}, ERROR_ACCESS_DENIED, 1, {}},
      {"started on the second try", {kSetUp, 0}, 0, 2, {100}},
      {"other failure after a set-up failure",
       {kSetUp, ERROR_FILE_NOT_FOUND, 0},
       ERROR_FILE_NOT_FOUND,
       2,
       {100}},
      {"started on the last try", {kSetUp, kSetUp, kSetUp, kSetUp, 0}, 0, 5, {100, 200, 300, 400}},
      {"gives up after the last try",
       {kSetUp, kSetUp, kSetUp, kSetUp, kSetUp, 0},
       kSetUp,
       5,
       {100, 200, 300, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    std::vector<unsigned long> pauses;
    const unsigned long got = win::create_process_retrying(
        [&] { return c.results.at(calls++); }, [&](unsigned long ms) { pauses.push_back(ms); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
  }
}

}  // namespace
}  // namespace qel::test
