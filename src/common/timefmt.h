// Local time texts shared by alarms and the identity record, and the
// calendar arithmetic behind local dates.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// "%Y-%m-%dT%H:%M:%S%:z" in the local zone in force at that instant, e.g.
// 2025-10-09T14:05:07+02:00. An instant that is no calendar date (far
// outside the years the platform can represent) gives "@" + epoch in decimal,
// so a pulse for it still carries a target time text.
std::string local_iso_time(std::int64_t epoch_secs);

// The wall clock in whole seconds since the Unix epoch (truncated), read from
// wall_clock_ms so that a second begins at the same instant for both. A clock
// before the epoch is the fatal error "System clock before UNIX epoch".
std::int64_t wall_secs();

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year;
  int month, day;  // 1..12, 1..31
};

// Days from 1970-01-01 to the given date (negative before it).
std::int64_t days_from_civil(std::int64_t year, int month, int day);

// The date `days` days after 1970-01-01: the inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days);

// The weekday of a day count as days_from_civil gives it: 0 Monday .. 6 Sunday.
int weekday_from_days(std::int64_t days);

}  // namespace qel
