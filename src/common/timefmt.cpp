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
  const int abs_off = std::abs(off);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02d:%02d",
                static_cast<long long>(lt->year), lt->month, lt->day, lt->hour, lt->minute,
                lt->second, off < 0 ? '-' : '+', abs_off / 3600, (abs_off / 60) % 60);
  return buf;
}

std::int64_t wall_secs() {
  const std::int64_t ms = wall_clock_ms();
  if (ms < 0) fatal("System clock before UNIX epoch", "time is before 1970-01-01");
  return ms / 1000;
}

}  // namespace qel
