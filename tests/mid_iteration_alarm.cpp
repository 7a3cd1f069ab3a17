// Regression tests for the listener's alarm promise: an alarm whose time has
// come becomes a TIMED PULSE message within 5 seconds, whether it was overdue
// at start-up or written while the loop idles. Both are disabled by default;
// run them with --gtest_also_run_disabled_tests.
//
// Each test runs a real poll loop on a thread of its own and watches the
// agent's alarm file and spool. Before its clean-up a test stops its loop (by
// removing the ready file, the loop's life line) and joins it, so no loop
// outlives its test and a finished loop cannot end the runner's process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fatal.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "common/spool.h"
#include "common/text.h"
#include "kest/alarms.h"
#include "kest/poll.h"
#include "support/fixture.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWaitLimit = 5s;
constexpr auto kCheckInterval = 200ms;

// The alarm file reads "[]", white space around it ignored.
bool alarm_file_emptied(const std::string& id) {
  const fs::path alarm_file = alarm_path(id);
  std::error_code ec;
  if (!fs::exists(alarm_file, ec)) return false;
  return trim_unicode_space(read_file(alarm_file).value_or("")) == "[]";
}

// A body the agent's spool holds undelivered begins with "TIMED PULSE ".
bool pulse_spooled(const std::string& id) {
  const auto rows = peek_pending(id, kestery_dir());
  return rows && std::ranges::any_of(*rows, [](const PendingRow& row) {
           return row.body.starts_with("TIMED PULSE ");
         });
}

// A check that fails, even fatally (the home cannot be made), only comes
// out negative: the test ends by its verdict, never early.
bool check_quietly(bool (*check)(const std::string&), const std::string& id) {
  try {
    return check(id);
  } catch (const FatalError&) {
    return false;
  }
}

// True once the alarm visibly fired: its file reads "[]" or its pulse waits
// in the spool.
bool wait_for_fire(const std::string& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (check_quietly(alarm_file_emptied, id) || check_quietly(pulse_spooled, id)) return true;
    std::this_thread::sleep_for(kCheckInterval);
  }
}

// add_alarm, whose failure only shows as an alarm that never fires.
void add_alarm_quietly(const std::string& id, std::int64_t epoch, std::string_view text) {
  try {
    add_alarm(id, epoch, text);
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

// The poll loop on its own thread, with the arguments both tests use.
class LoopThread {
 public:
  explicit LoopThread(std::string id) : id_(std::move(id)) {
    thread_ = std::thread([id = id_] {
      try {
        (void)poll_loop(id, "msg", /*force=*/true, /*live=*/true, /*psyche=*/false,
                        /*poll_ms=*/500, std::nullopt, /*pulse_after=*/30, /*once=*/false);
      } catch (const FatalError& e) {
        // A fatal error ends this thread only; the test fails by its timeout.
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
  }

  // Ends the loop through its own TERMINATED path and waits for it. Naming
  // the ready file can itself fail fatally (the home cannot be created); the
  // throw must not escape a destructor and end the whole run, and the join
  // then waits for the loop to end by itself (by its 30-second pulse
  // deadline at the latest, if it did not fail at start-up the same way).
  ~LoopThread() {
    try {
      std::error_code ec;
      fs::remove(ready_path(id_), ec);
    } catch (const FatalError& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    thread_.join();
  }

 private:
  std::string id_;
  std::thread thread_;
};

TEST(DISABLED_RegressionAlarms, mid_iteration_alarm_fires_within_5s) {
  setup_test_home();
  const std::string id = unique_agent_name("mid-iter");
  cleanup_agent(id);
  bool fired = false;
  {
    LoopThread loop(id);
    // Let the loop get past its start-up and idle with an empty alarm cache.
    std::this_thread::sleep_for(2s);
    add_alarm_quietly(id, now_secs() + 2, "mid-iter-fire-me");
    // Busy agent: the pulse stays waiting in the spool instead of being delivered.
    clear_idle_ready(id);
    fired = wait_for_fire(id, kWaitLimit);
  }
  cleanup_agent(id);
  if (!fired) FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
}

TEST(DISABLED_RegressionAlarms, startup_scan_still_fires_within_5s) {
  setup_test_home();
  const std::string id = unique_agent_name("startup-scan");
  cleanup_agent(id);
  add_alarm_quietly(id, now_secs() - 5, "startup-scan-fire-me");
  bool fired = false;
  {
    LoopThread loop(id);
    fired = wait_for_fire(id, kWaitLimit);
  }
  cleanup_agent(id);
  if (!fired)
    FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
}

}  // namespace
}  // namespace qel::test
