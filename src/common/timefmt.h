// Local time texts shared by alarms and the identity record.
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

}  // namespace qel
