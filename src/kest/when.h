// Parsing the WHEN argument of "kest alarm": Unix seconds ("1767225600",
// negative allowed), a delay from now ("+90", "+5m"; units s, m, h, d), or a
// date-time "YYYY-MM-DDTHH:MM:SS" in local time, optionally followed by "Z"
// or a UTC offset: "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM". Any time up to
// the end of the year 9999 (UTC), the past included.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel {

// Why a number was not taken: not a plain number, or one beyond int64.
enum class IntError { malformed, too_large };

// The seconds meant by "N" or N followed by a unit s, m, h or d ("90",
// "5m", "1d"), N a whole number, no sign: the delay of WHEN's "+N" form.
std::expected<std::int64_t, IntError> parse_duration(std::string_view text);

struct TimeOfDay {
  int hour, minute, second;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// "HH:MM" or "HH:MM:SS" on the 24-hour clock; or a one-line reason naming the
// form or the field out of its range.
std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view text);

// The epoch second meant by `text`, with `now` the current epoch second; or
// a one-line reason why it is not a time: which forms are accepted, or
// which field is out of its range and what the range is.
std::expected<std::int64_t, std::string> parse_when(std::string_view text, std::int64_t now);

}  // namespace qel
