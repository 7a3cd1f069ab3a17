// Repeating alarms: the rule of an alarm that fires again and again, read
// from the command line or from the alarm file, and the instants it fires at.
//
// Two kinds of rule:
// - every PERIOD: the firings are the first one plus whole periods, so a
//   late fire does not shift the ones after it;
// - at HH:MM:SS [on DAYS]: that local time on each chosen weekday (all seven
//   when none are named), read in the local zone in force on each date, as
//   "kest alarm" reads a local date-time. A date on which the time does not
//   exist (a daylight-saving gap skips it) has no firing; on a date on which
//   it exists twice (the clock is set back) it fires once, at the instant
//   the local-time conversion picks.
//
// A fire after a pause (no listener ran) is one pulse for all the missed
// firings: latest_firing names the one it stands for, next_firing the first
// still to come.
//
// Everything here is a pure function of its arguments and the process's
// local zone; no clock is read.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The key of an alarm file entry that holds its rule as rule_text writes it.
// An entry without it fires once.
inline constexpr std::string_view kRuleKey = "repeat";

// The longest period: a hundred years of days, far inside the clock's range.
inline constexpr std::int64_t kMaxPeriodSecs = 36'500LL * 86'400;

// Weekday bits: bit 0 is Monday, bit 6 Sunday.
inline constexpr unsigned kEveryDay = 0x7F;

struct Recurrence {
  enum class Kind { every, at_time };
  Kind kind = Kind::every;
  std::int64_t period = 0;               // every: seconds, 1..kMaxPeriodSecs
  int hour = 0, minute = 0, second = 0;  // at_time: the local time of day
  unsigned days = kEveryDay;             // at_time: the weekdays it fires on
  friend bool operator==(const Recurrence&, const Recurrence&) = default;
};

// "--every DURATION": "N" or "+N", N a whole number of seconds or followed
// by a unit s, m, h or d; from 1 s to kMaxPeriodSecs. Otherwise the rule,
// in one line.
std::expected<Recurrence, std::string> parse_every(std::string_view duration);

// "--at-time HH:MM[:SS]" with "--days mon,tue,…" (any of mon, tue, wed, thu,
// fri, sat, sun, in any order and case; none given: every day). Otherwise
// the rule, in one line.
std::expected<Recurrence, std::string> parse_at_time(std::string_view time,
                                                     std::optional<std::string_view> days);

// The rule as the alarm file keeps it under kRuleKey: "every 15m",
// "at 09:00:00" or "at 09:00:00 on mon,wed,fri".
std::string rule_text(const Recurrence& rule);

// The rule of a rule_text (or of the same forms as the options take); any
// other text is refused, with why.
std::expected<Recurrence, std::string> parse_rule_text(std::string_view text);

// The first firing later than `after` in the series that `anchor` (one of
// its firings: the entry's epoch) belongs to; `anchor` itself when it is
// later. Nothing when no such instant fits the clock or the calendar.
std::optional<std::int64_t> next_firing(const Recurrence& rule, std::int64_t anchor,
                                        std::int64_t after);

// For a fire at `now` of an entry due at `anchor` (anchor <= now): the latest
// firing of the series not later than `now`, which the one pulse stands for;
// `anchor` when no later one has passed.
std::int64_t latest_firing(const Recurrence& rule, std::int64_t anchor, std::int64_t now);

// The first firing of a rule set at `now` without a first time: one period
// on, or the next local time that matches. Nothing as for next_firing.
std::optional<std::int64_t> first_firing(const Recurrence& rule, std::int64_t now);

}  // namespace qel
