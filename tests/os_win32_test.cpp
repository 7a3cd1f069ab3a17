// Windows-only behaviour of the OS seam: the local zone comes from the Win32
// time-zone settings, whatever TZ holds.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/timefmt.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// 2025-01-15 12:00:00 UTC and 2025-07-15 12:00:00 UTC.
QEL_TEST_HELPER(w_local_times) {
  std::printf("%s %s\n", local_iso_time(1736942400).c_str(), local_iso_time(1752580800).c_str());
  return 0;
}

// The C runtime reads TZ as a POSIX rule (and takes "America/Los_Angeles"
// for a zone "Ame" at UTC); Windows ignores TZ. The child must show the
// system's zone, as this process does, whatever TZ holds.
TEST(LocalTimeWin32, TzDoesNotOverrideTheSystemZone) {
  const std::string want = local_iso_time(1736942400) + " " + local_iso_time(1752580800) + "\n";
  for (const char* tz : {"America/Los_Angeles", "PST8PDT", "CET-1CEST", "XYZ+11"}) {
    SCOPED_TRACE(tz);
    Child child(helper_argv("w_local_times", {}), {.env = {{"TZ", tz}}, .cwd = std::nullopt});
    ASSERT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.out(), want);
  }
}

}  // namespace
}  // namespace qel::test
