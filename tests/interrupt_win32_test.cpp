// The console control handler on Windows: every event is handled and only
// raises the flag. A process needs a console of its own to raise an event.
// Also the helper that scripts/test-windows.sh interrupts from Linux.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "common/interrupt.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

QEL_TEST_HELPER(w_console_events) {
  ::FreeConsole();
  if (!::AllocConsole()) return 2;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (!register_interrupt_flag(flag)) return 3;
  const auto second = register_interrupt_flag(std::make_shared<std::atomic<bool>>(false));
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    if (!::GenerateConsoleCtrlEvent(event, 0)) {
      std::fprintf(stderr, "GenerateConsoleCtrlEvent: error %lu\n", ::GetLastError());
      return 4;
    }
  }
  if (!wait_until([&] { return flag->load(); }, 10s)) return 5;
  // Still running: the handler answered TRUE to both events.
  std::printf("flag set; second registration: %s\n", second ? "ok" : second.error().c_str());
  return 0;
}

// Registers the flag, creates the file args[0] and waits up to 30 s for the
// flag; exit code 0 and "flag set" once an interrupt arrived.
QEL_TEST_HELPER(w_wait_interrupt) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (!register_interrupt_flag(flag)) return 3;
  spit(args.at(0), "");
  if (!wait_until([&] { return flag->load(); }, 30s)) return 5;
  std::printf("flag set\n");
  return 0;
}

TEST(InterruptFlagWin32, ConsoleEventsRaiseTheFlagAndDoNotEndTheProcess) {
  Child child(helper_argv("w_console_events", {}));
  const auto code = child.wait();
  if (code == 2) GTEST_SKIP() << "no console can be created here";
  if (code == 4) {
    GTEST_SKIP() << "this console cannot raise control events (" << child.err()
                 << "); scripts/test-windows.sh sends SIGINT to a Wine process instead";
  }
  ASSERT_EQ(code, 0) << child.err();
  EXPECT_EQ(child.out(), "flag set; second registration: interrupt handler already registered\n");
}

}  // namespace
}  // namespace qel::test
