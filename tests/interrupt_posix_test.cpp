#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/send.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// Registers a flag (on this thread, or on a thread started after the main
// one, as the regression tests' poll threads do), reports "flag set" once it
// is raised, then stays alive until `go` exists so that later signals reach a
// registered process.
QEL_TEST_HELPER(interrupt_flag) {
  const bool from_thread = args.at(0) == "thread";
  const fs::path go = args.at(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto work = [&] {
    if (!register_interrupt_flag(flag)) return;
    say("registered\n");
    if (!wait_until([&] { return flag->load(); }, 30s)) return;
    say("flag set\n");
    wait_until([&] { return fs::exists(go); }, 30s);
  };
  if (from_thread) {
    std::thread(work).join();
  } else {
    work();
  }
  return flag->load() ? 0 : 1;
}

TEST(InterruptFlag, SignalsRaiseTheFlagOnceAndDoNotEndTheProcess) {
  struct Case {
    const char* label;
    int sig;
    const char* where;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT, "main"},
      {"SIGTERM", SIGTERM, "main"},
      {"SIGHUP", SIGHUP, "main"},
      {"SIGINT, registered on a later thread", SIGINT, "thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path go = dir.path() / "go";
    Child child(helper_argv("interrupt_flag", {c.where, go.string()}));
    ASSERT_TRUE(child.wait_out("registered\n")) << child.err();
    child.signal(c.sig);
    child.signal(c.sig);
    ASSERT_TRUE(child.wait_out("flag set\n")) << child.err();
    // More signals after the flag is up: still handled, flag stays up.
    child.signal(SIGINT);
    child.signal(SIGTERM);
    child.signal(SIGHUP);
    spit(go, "");
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.out(), "registered\nflag set\n");
  }
}

QEL_TEST_HELPER(register_twice) {
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  const auto r1 = register_interrupt_flag(first);
  const auto r2 = register_interrupt_flag(second);
  std::printf("first:%s\nsecond:%s\n", r1 ? "ok" : r1.error().c_str(),
              r2 ? "ok" : r2.error().c_str());
  std::fflush(stdout);
  ::kill(::getpid(), SIGINT);  // process-directed, as from a terminal
  // Only the first registration's flag is raised.
  if (!wait_until([&] { return first->load(); }, 10s)) return 2;
  return second->load() ? 3 : 0;
}

TEST(InterruptFlag, SecondRegistrationInAProcessIsRefused) {
  Child child(helper_argv("register_twice", {}));
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out(), "first:ok\nsecond:interrupt handler already registered\n");
}

// Programs run after registration must not inherit the blocked signals, or
// they could no longer be interrupted or terminated.
QEL_TEST_HELPER(blocked_in_spawned_program) {
  if (!register_interrupt_flag(std::make_shared<std::atomic<bool>>(false))) return 2;
  const auto status = run_capture({"grep", "^SigBlk:", "/proc/self/status"});
  if (!status) return 3;
  say(status->c_str());
  return 0;
}

TEST(InterruptFlag, ProgramsRunAfterRegistrationStartUnblocked) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc/self/status to read the mask";
  Child child(helper_argv("blocked_in_spawned_program", {}));
  ASSERT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out(), "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Starts the program in args[1..] with the signals named in args[0] (a comma
// list of numbers) ignored, as nohup or a shell's background job leaves them.
QEL_TEST_HELPER(exec_ignoring) {
  std::string list = args.at(0);
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    ::signal(std::stoi(list.substr(at, comma - at)), SIG_IGN);
    at = comma + 1;
  }
  std::vector<char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

// A listener started with a signal ignored keeps ignoring it: it goes on
// delivering after the signal has come (two messages, so a tick has checked
// its stop signals since), and still ends cleanly on one it watches.
TEST(InterruptFlag, SignalsIgnoredAtStartStayIgnored) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  struct Case {
    const char* label;
    int sig;
  };
  const std::vector<Case> cases = {{"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    Child kest(helper_argv("exec_ignoring", {std::to_string(SIGINT) + "," + std::to_string(SIGHUP),
                                             kest_exe().string(), "poll", "a1"}));
    ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 30s))
        << kest.err();
    kest.signal(c.sig);
    for (const char* body : {"first", "second"}) {
      send_message("a1", "b2", body);
      ASSERT_TRUE(kest.wait_out(std::string(body) + "</EVENT>\n")) << kest.err();
    }
    kest.signal(SIGTERM);
    EXPECT_EQ(kest.wait(), 0) << kest.err();
    EXPECT_NE(kest.err().find("TERMINATED:a1"), std::string::npos) << kest.err();
  }
}

}  // namespace
}  // namespace qel::test
