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
  if (on_windows() && !windows_test_zone()) GTEST_SKIP() << kNoTestZone;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr TestZone kNewfoundland{"NST+3:30", ""};
  const struct {
    const TestZone& zone;
    std::int64_t epoch;
    const char* want;
  } cases[] = {
      {kUtcZone, 0, "1970-01-01T00:00:00+00:00"},
      {kUtcZone, -1, "1969-12-31T23:59:59+00:00"},
      {kBerlinZone, 1760011507, "2025-10-09T14:05:07+02:00"},
      {kBerlinZone, 1767225600, "2026-01-01T01:00:00+01:00"},
      {kNewfoundland, 0, "1969-12-31T20:30:00-03:30"},
      {kUtcZone, 253402300799, "9999-12-31T23:59:59+00:00"},
      {kUtcZone, 253402300800, "@253402300800"},
      // Windows has no calendar before 1601.
      {kUtcZone, -62167219200, on_windows() ? "@-62167219200" : "0000-01-01T00:00:00+00:00"},
      {kUtcZone, -62167219201, "@-62167219201"},
      {kUtcZone, kMin, "@-9223372036854775808"},
      {kUtcZone, kMax, "@9223372036854775807"},
      // Both daylight-saving changes of 2025, a second before and at each.
      {kLosAngelesZone, 1741514399, "2025-03-09T01:59:59-08:00"},
      {kLosAngelesZone, 1741514400, "2025-03-09T03:00:00-07:00"},
      {kLosAngelesZone, 1762073999, "2025-11-02T01:59:59-07:00"},
      {kLosAngelesZone, 1762074000, "2025-11-02T01:00:00-08:00"},
      {kLosAngelesZone, 0, "1969-12-31T16:00:00-08:00"},
      {kLosAngelesZone, 253402329599, "9999-12-31T23:59:59-08:00"},
      {kLosAngelesZone, 253402329600, "@253402329600"},
      {kLosAngelesZone, kMin, "@-9223372036854775808"},
      {kLosAngelesZone, kMax, "@9223372036854775807"},
      // Half an hour east, the same offset all year.
      {kKolkataZone, 1736942400, "2025-01-15T17:30:00+05:30"},
      {kKolkataZone, 1752580800, "2025-07-15T17:30:00+05:30"},
      {kKolkataZone, 253402280999, "9999-12-31T23:59:59+05:30"},
      {kKolkataZone, 253402281000, "@253402281000"},
      {kKolkataZone, kMax, "@9223372036854775807"},
  };
  bool ran = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone.tz) + " " + std::to_string(c.epoch));
    InZone zone(c.zone);
    if (!zone.active()) continue;
    ran = true;
    EXPECT_EQ(local_iso_time(c.epoch), c.want);
  }
  EXPECT_TRUE(ran) << "no case for the zone in force";
}

// Day counts and dates step together, one day at a time, across month,
// leap-day, year and 400-year ends on both sides of 1970; the weekday turns
// with them.
TEST(CivilDays, StepTogetherAcrossEveryCalendarEnd) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(weekday_from_days(0), 3);  // a Thursday
  EXPECT_EQ(days_from_civil(2000, 2, 29), 11'016);
  constexpr int kLast[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  CivilDate prev = civil_from_days(-800'000);
  for (std::int64_t d = -800'000 + 1; d <= 800'000; ++d) {
    const CivilDate now = civil_from_days(d);
    const bool leap = (prev.year % 4 == 0 && prev.year % 100 != 0) || prev.year % 400 == 0;
    const int last = kLast[prev.month - 1] + (prev.month == 2 && leap);
    CivilDate want{prev.year, prev.month, prev.day + 1};
    if (prev.day == last)
      want = prev.month == 12 ? CivilDate{prev.year + 1, 1, 1}
                              : CivilDate{prev.year, prev.month + 1, 1};
    if (now.year != want.year || now.month != want.month || now.day != want.day ||
        days_from_civil(now.year, now.month, now.day) != d ||
        weekday_from_days(d) != (weekday_from_days(d - 1) + 1) % 7) {
      FAIL() << "day " << d << " gave " << now.year << "-" << now.month << "-" << now.day
             << ", after " << prev.year << "-" << prev.month << "-" << prev.day;
    }
    prev = now;
  }
}

}  // namespace
}  // namespace qel::test
