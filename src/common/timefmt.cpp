/*
 * Formats epoch seconds as local ISO text and converts between dates and day counts with integer
 * arithmetic alone. Both conversions start the year on 1 March, so the leap day comes last, and
 * work in 400-year eras of 146097 days. The shift of 719468 puts day 0 at 1970-01-01.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "common/os.h"

namespace qel {

std::string local_iso_time(std::int64_t epoch_secs) {
  const auto lt = local_time(epoch_secs);
  if (!lt || lt->year < 0 || lt->year > 9999) return "@" + std::to_string(epoch_secs);
  const int off = lt->utc_offset_secs;
  // The sign is printed apart from the digits, or an offset of -1800 would lose it: 0 hours, 30
  // minutes, "-00:30".
  const int abs_off = std::abs(off);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02d:%02d",
                static_cast<long long>(lt->year), lt->month, lt->day, lt->hour, lt->minute,
                lt->second, off < 0 ? '-' : '+', abs_off / 3600, (abs_off / 60) % 60);
  return buf;
}

std::int64_t wall_secs() {
  const std::int64_t ms = wall_clock_ms();
  // Tested before the division, which would truncate -999..-1 ms to a valid-looking 0.
  if (ms < 0) fatal("System clock before UNIX epoch", "time is before 1970-01-01");
  return ms / 1000;
}

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  // Rounds down for negative years too, keeping yoe in 0..399: year -1 gives era -1, yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing; the last term keeps day 146096, the era's final 29
  // February, in year 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

int weekday_from_days(std::int64_t days) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  const std::int64_t w = (days + 3) % 7;
  // The remainder keeps the dividend's sign: day -4 gives -1, then 6, a Sunday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

}  // namespace qel
