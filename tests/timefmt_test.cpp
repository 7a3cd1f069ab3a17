#include "common/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/test_support.h"

namespace qel::test {
namespace {

// The offset is the one in force at that instant, minutes included; years
// outside 0000..9999, and instants the platform cannot place, give "@epoch".
TEST(LocalIsoTime, FixedZones) {
  if (on_windows()) GTEST_SKIP() << "Windows takes the zone from the system's settings, not TZ";
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* tz;
    std::int64_t epoch;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
      {"UTC0", -1, "1969-12-31T23:59:59+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1760011507, "2025-10-09T14:05:07+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1767225600, "2026-01-01T01:00:00+01:00"},
      {"NST+3:30", 0, "1969-12-31T20:30:00-03:30"},
      {"UTC0", 253402300799, "9999-12-31T23:59:59+00:00"},
      {"UTC0", 253402300800, "@253402300800"},
      {"UTC0", -62167219200, "0000-01-01T00:00:00+00:00"},
      {"UTC0", -62167219201, "@-62167219201"},
      {"UTC0", kMin, "@-9223372036854775808"},
      {"UTC0", kMax, "@9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.epoch));
    ScopedTz tz(c.tz);
    EXPECT_EQ(local_iso_time(c.epoch), c.want);
  }
}

}  // namespace
}  // namespace qel::test
