/*
 * Turns the text of a time into Unix seconds, and the text of a duration or a time of day into
 * checked numbers. For parse_when, parse_any picks the form: a leading "+" is a delay added to
 * `now`, a plain integer stands as it is, and a long enough text with "-" in fifth place is a
 * date-time. Most failures come back as a message for the user, while parse_int and parse_duration
 * return an IntError that their callers put into words. The calendar's upper limit is applied to
 * the result, whatever its form.
 */
#include "kest/when.h"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "common/os.h"
#include "common/timefmt.h"

namespace qel {

namespace {

using Parsed = std::expected<std::int64_t, std::string>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The forms a message names when a text fits none of them.
constexpr const char* kOffsetForms = "Z, +HH:MM, -HH:MM, +HHMM or -HHMM";

// 9999-12-31T23:59:59Z. A later second has no four-digit year to be shown
// in, so no alarm is set for one; a typo in a delay ("+99999999999d") would
// otherwise be stored for a time no listener will ever reach.
constexpr std::int64_t kLatest = 253'402'300'799;

std::string after_the_calendar() {
  return "that is after the year 9999; the latest time is 9999-12-31T23:59:59Z (Unix seconds " +
         std::to_string(kLatest) + ")";
}

// Plain decimal, an optional leading "-", nothing else. Digits that do not
// fit the clock's range are "too large", not malformed.
std::expected<std::int64_t, IntError> parse_int(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s.front() == '+') return std::unexpected(IntError::malformed);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover text is tested before the range: on overflow from_chars still moves `end` past all
  // the digits, so "99999999999999999999x" is malformed while the digits alone are too large.
  if (end != s.data() + s.size()) return std::unexpected(IntError::malformed);
  if (ec == std::errc::result_out_of_range) return std::unexpected(IntError::too_large);
  if (ec != std::errc()) return std::unexpected(IntError::malformed);
  return v;
}

// Fixed-width decimal field, digits only.
std::optional<int> field(std::string_view s, std::size_t pos, std::size_t len) {
  // A field beyond the end of the text gives nothing, so callers may read all their fields before
  // they check the length.
  if (pos + len > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `m` must be 1 to 12, as it indexes the table; parse_datetime calls this only once the month has
// passed its check. 2000 counts as leap, 1900 does not.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// "hour 24 is out of range (00 to 23)", or nothing when `v` is within.
std::optional<std::string> out_of_range(std::string_view what, int v, int lo, int hi,
                                        std::string_view where = "") {
  if (v >= lo && v <= hi) return std::nullopt;
  return std::string(what) + " " + two_digits(v) + " is out of range" + std::string(where) + " (" +
         two_digits(lo) + " to " + two_digits(hi) + ")";
}

Parsed parse_delay(std::string_view s, std::int64_t now) {
  const auto secs = parse_duration(s);
  if (!secs && secs.error() == IntError::malformed) {
    return std::unexpected(
        "a delay is \"+N\", N a whole number of seconds, or N followed by a unit s, m, h or d "
        "(\"+90\", \"+5m\", \"+2h\", \"+1d\")");
  }
  std::int64_t at = 0;
  // A missing value can only mean too large here, since malformed has returned above. It shares
  // its message with an overflowing sum.
  if (!secs || __builtin_add_overflow(now, *secs, &at)) {
    return std::unexpected(after_the_calendar());
  }
  return at;
}

Parsed parse_offset(std::string_view zone) {
  if (zone == "Z") return 0;
  const bool colon = zone.size() == 6 && zone[3] == ':';
  // The minutes start at index 4 in "+05:30" and at index 3 in "+0530".
  const auto oh = field(zone, 1, 2), om = field(zone, colon ? 4 : 3, 2);
  if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') || !oh || !om) {
    return std::unexpected(std::string("a UTC offset is ") + kOffsetForms);
  }
  if (auto bad = out_of_range("the offset's hour", *oh, 0, 23)) return std::unexpected(*bad);
  if (auto bad = out_of_range("the offset's minute", *om, 0, 59)) return std::unexpected(*bad);
  // Seconds east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  return (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
}

Parsed parse_datetime(std::string_view s) {
  const auto y = field(s, 0, 4), mo = field(s, 5, 2), d = field(s, 8, 2);
  const auto h = field(s, 11, 2), mi = field(s, 14, 2), se = field(s, 17, 2);
  // The length test comes first, so the separators are indexed only when the text reaches that
  // far.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      !y || !mo || !d || !h || !mi || !se) {
    return std::unexpected(std::string("a date-time is YYYY-MM-DDTHH:MM:SS (\"T\" between date "
                                       "and time, every field all digits), then optionally ") +
                           kOffsetForms);
  }
  std::optional<std::string> bad = out_of_range("month", *mo, 1, 12);
  if (!bad) {
    const std::string month = " for " + std::to_string(*y) + "-" + two_digits(*mo);
    bad = out_of_range("day", *d, 1, days_in_month(*y, *mo), month);
  }
  if (!bad) bad = out_of_range("hour", *h, 0, 23);
  if (!bad) bad = out_of_range("minute", *mi, 0, 59);
  if (!bad) bad = out_of_range("second", *se, 0, 59);
  if (bad) return std::unexpected(*bad);
  const std::string_view zone = s.substr(19);
  if (zone.empty()) {
    auto local = epoch_from_local(*y, *mo, *d, *h, *mi, *se);
    if (!local) return std::unexpected("that local time does not exist here");
    return *local;
  }
  const auto offset = parse_offset(zone);
  if (!offset) return offset;
  // Local time is UTC plus the offset, so the offset is subtracted: 1970-01-02T00:00:00+01:00 is
  // 86400 - 3600 = 82800.
  return days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se - *offset;
}

// Any form, the calendar not yet checked.
Parsed parse_any(std::string_view text, std::int64_t now) {
  if (text.starts_with("+")) return parse_delay(text.substr(1), now);
  const auto n = parse_int(text);
  if (n) return *n;
  // A number too large with a "-" lies before the calendar, not after it, and gets the range
  // message below instead.
  if (n.error() == IntError::too_large && !text.starts_with("-")) {
    return std::unexpected(after_the_calendar());
  }
  if (n.error() == IntError::too_large) {
    return std::unexpected("Unix seconds too large for the clock: they go from " +
                           std::to_string(std::numeric_limits<std::int64_t>::min()) + " to " +
                           std::to_string(kMax));
  }
  // A shorter text such as "2026-01-01" falls through to the general list of forms.
  if (text.size() >= 19 && text[4] == '-') return parse_datetime(text);
  return std::unexpected(
      std::string("WHEN is Unix seconds (\"1767225600\"), a delay \"+N\" with an "
                  "optional unit s, m, h or d (\"+90\", \"+5m\"), or a local date-time "
                  "YYYY-MM-DDTHH:MM:SS, optionally followed by ") +
      kOffsetForms);
}

}  // namespace

std::expected<std::int64_t, IntError> parse_duration(std::string_view s) {
  static constexpr std::pair<char, std::int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t unit = 1;
  // One suffix at most is removed: "2h" leaves "2" and gives 7200, while "5mm" leaves "5m" and "m"
  // leaves nothing, both malformed in parse_int.
  for (const auto& [suffix, secs] : kUnits) {
    if (!s.empty() && s.back() == suffix) {
      unit = secs;
      s.remove_suffix(1);
      break;
    }
  }
  const auto n = parse_int(s);
  if ((!n && n.error() == IntError::malformed) || (n && *n < 0)) {
    return std::unexpected(IntError::malformed);
  }
  std::int64_t secs = 0;
  if (!n || __builtin_mul_overflow(*n, unit, &secs)) return std::unexpected(IntError::too_large);
  return secs;
}

std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view s) {
  const auto h = field(s, 0, 2), mi = field(s, 3, 2);
  const bool seconds = s.size() == 8;
  // Without a seconds part the second is 0, so "09:30" gives 9, 30, 0.
  const auto se = seconds ? field(s, 6, 2) : std::optional<int>(0);
  if ((s.size() != 5 && !seconds) || s[2] != ':' || (seconds && s[5] != ':') || !h || !mi || !se) {
    return std::unexpected("a time of day is HH:MM or HH:MM:SS, 24-hour, every field two digits");
  }
  std::optional<std::string> bad = out_of_range("hour", *h, 0, 23);
  if (!bad) bad = out_of_range("minute", *mi, 0, 59);
  if (!bad) bad = out_of_range("second", *se, 0, 59);
  if (bad) return std::unexpected(*bad);
  return TimeOfDay{*h, *mi, *se};
}

std::expected<std::int64_t, std::string> parse_when(std::string_view text, std::int64_t now) {
  auto at = parse_any(text, now);
  // Only the upper end is checked: instants before 1970 pass as negative numbers, and one earlier
  // than `now` is not refused.
  if (at && *at > kLatest) return std::unexpected(after_the_calendar());
  return at;
}

}  // namespace qel
