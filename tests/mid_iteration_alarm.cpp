// Regression tests for the listener's alarm promise: an alarm whose time has
// come becomes a TIMED PULSE message within 5 seconds, whether it was overdue
// at start-up or written while the loop idles. Both are disabled by default;
// run them with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include "support/fixture.h"

namespace qel::test {
namespace {

// The suite's DISABLED_ prefix keeps both tests opt-in while their own names
// stay as they are.
TEST(DISABLED_RegressionAlarms, mid_iteration_alarm_fires_within_5s) {
  setup_test_home();
  FAIL() << "not written yet: needs the poll loop";
}

TEST(DISABLED_RegressionAlarms, startup_scan_still_fires_within_5s) {
  setup_test_home();
  FAIL() << "not written yet: needs the poll loop";
}

}  // namespace
}  // namespace qel::test
