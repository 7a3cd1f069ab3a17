// When an idle listener may leave its spool closed: only while neither of the
// spool's files changed since its last look, neither was written lately, and
// the last look is recent.
#include "kest/spool_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = SpoolWatch::Clock;

constexpr std::int64_t kWallNowMs = 1'800'000'000'000;  // a wall clock in 2027

// A file written `ms_ago` before the wall clock's now.
FileStamp written(std::int64_t ms_ago, std::uint64_t size) {
  return FileStamp{FileTime{(kWallNowMs - ms_ago) * 1'000'000}, size};
}

TEST(SpoolWatch, LooksOnlyWhenTheSpoolMayHoldSomethingNew) {
  const Clock::time_point looked_at{1000s};
  const SpoolFiles hour_old{written(3'600'000, 8192), std::nullopt};
  const SpoolFiles none{};
  struct Case {
    const char* what;
    SpoolFiles at_look;  // the files read just before the last look
    SpoolFiles now;
    std::chrono::milliseconds since_look;
    bool look;
  };
  const std::vector<Case> cases = {
      {"nothing changed", hour_old, hour_old, 500ms, false},
      {"no spool yet, still none", none, none, 500ms, false},
      {"spool.db written (time)", hour_old, {written(3'599'999, 8192), {}}, 500ms, true},
      {"spool.db grew, same time", hour_old, {written(3'600'000, 12288), {}}, 500ms, true},
      {"a WAL appeared", hour_old, {hour_old.db, written(3'600'000, 0)}, 500ms, true},
      {"the WAL went", {hour_old.db, written(3'600'000, 0)}, hour_old, 500ms, true},
      {"spool.db appeared", none, hour_old, 500ms, true},
      {"spool.db went", hour_old, none, 500ms, true},
      // Unchanged, but written lately: a later write may have left the same
      // stamp, so every tick looks until the settle window has passed.
      {"WAL written 100 ms ago",
       {hour_old.db, written(100, 4152)},
       {hour_old.db, written(100, 4152)},
       500ms,
       true},
      {"spool.db written 2999 ms ago",
       {written(2999, 8192), {}},
       {written(2999, 8192), {}},
       500ms,
       true},
      {"spool.db written 3000 ms ago",
       {written(3000, 8192), {}},
       {written(3000, 8192), {}},
       500ms,
       false},
      {"spool.db written a minute ahead (clock set back)",
       {written(-60'000, 8192), {}},
       {written(-60'000, 8192), {}},
       500ms,
       true},
      // The recheck, whatever the stamps say.
      {"last look 4999 ms ago", hour_old, hour_old, 4999ms, false},
      {"last look 5000 ms ago", hour_old, hour_old, 5000ms, true},
  };
  for (const auto& c : cases) {
    SpoolWatch w("spool.db");  // the stamps are given, never read
    EXPECT_TRUE(w.needs_look(c.now, kWallNowMs, looked_at)) << c.what << ": before any look";
    w.looked(c.at_look, looked_at);
    EXPECT_EQ(w.needs_look(c.now, kWallNowMs, looked_at + c.since_look), c.look) << c.what;
    w.forget();
    EXPECT_TRUE(w.needs_look(c.now, kWallNowMs, looked_at + c.since_look))
        << c.what << ": after a failed look";
  }
}

}  // namespace
}  // namespace qel::test
