#include "kest/recurrence.h"

#include <array>
#include <limits>

#include "common/os.h"
#include "common/timefmt.h"
#include "kest/when.h"

namespace qel {

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};

// How far around a date the calendar search looks. A week holds a match of
// any set of days; gaps (a skipped time, even a skipped date) cost at most a
// day each, a few times a year; three weeks leave room for all of them.
constexpr int kSearchDays = 22;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// The period in the largest unit that divides it: "90s", "15m", "2h", "1d".
std::string duration_text(std::int64_t secs) {
  if (secs % 86400 == 0) return std::to_string(secs / 86400) + "d";
  if (secs % 3600 == 0) return std::to_string(secs / 3600) + "h";
  if (secs % 60 == 0) return std::to_string(secs / 60) + "m";
  return std::to_string(secs) + "s";
}

std::expected<unsigned, std::string> parse_days(std::string_view text) {
  const std::string rule =
      "DAYS is a comma-separated list of mon, tue, wed, thu, fri, sat, sun (\"mon,wed,fri\")";
  unsigned days = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string name = lower_ascii(item);
    bool known = false;
    for (std::size_t i = 0; i < kDayNames.size(); ++i) {
      if (name == kDayNames[i]) {
        days |= 1u << i;
        known = true;
      }
    }
    if (!known) {
      return std::unexpected(item.empty() ? rule + "; an item is empty"
                                          : rule + "; \"" + std::string(item) + "\" is no day");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return days;
}

// The instant of the rule's time of day on the date `days` after 1970-01-01,
// when that date is one of its weekdays and the time exists there.
std::optional<std::int64_t> firing_on(const Recurrence& rule, std::int64_t days) {
  if ((rule.days >> weekday_from_days(days) & 1u) == 0) return std::nullopt;
  const CivilDate date = civil_from_days(days);
  if (date.year < std::numeric_limits<int>::min() || date.year > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return epoch_from_local(static_cast<int>(date.year), date.month, date.day, rule.hour, rule.minute,
                          rule.second);
}

// The local date of an instant, as a day count; nothing when the instant is
// no calendar date here.
std::optional<std::int64_t> local_days(std::int64_t epoch) {
  const auto lt = local_time(epoch);
  if (!lt) return std::nullopt;
  return days_from_civil(lt->year, lt->month, lt->day);
}

// The first firing later than `after`. The search starts a day early: where
// the clock is set back across midnight, the day before's time can still
// lie ahead.
std::optional<std::int64_t> next_calendar(const Recurrence& rule, std::int64_t after) {
  const auto today = local_days(after);
  if (!today) return std::nullopt;
  for (int i = -1; i <= kSearchDays; ++i) {
    const auto at = firing_on(rule, *today + i);
    if (at && *at > after) return at;
  }
  return std::nullopt;
}

// The latest firing not later than `now`, starting a day late for the same
// reason.
std::optional<std::int64_t> last_calendar(const Recurrence& rule, std::int64_t now) {
  const auto today = local_days(now);
  if (!today) return std::nullopt;
  for (int i = 1; i >= -kSearchDays; --i) {
    const auto at = firing_on(rule, *today + i);
    if (at && *at <= now) return at;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Recurrence, std::string> parse_every(std::string_view duration) {
  const std::string rule =
      "a period is N or +N, N a whole number of seconds or followed by a "
      "unit s, m, h or d (\"90\", \"15m\", \"+2h\", \"1d\"), from 1s to " +
      std::to_string(kMaxPeriodSecs / 86400) + "d";
  std::string_view text = duration;
  if (text.starts_with("+")) text.remove_prefix(1);
  const auto secs = parse_duration(text);
  if (!secs || *secs < 1 || *secs > kMaxPeriodSecs) return std::unexpected(rule);
  return Recurrence{.kind = Recurrence::Kind::every, .period = *secs};
}

std::expected<Recurrence, std::string> parse_at_time(std::string_view time,
                                                     std::optional<std::string_view> days) {
  const auto tod = parse_time_of_day(time);
  if (!tod) return std::unexpected(tod.error());
  Recurrence rule{.kind = Recurrence::Kind::at_time,
                  .hour = tod->hour,
                  .minute = tod->minute,
                  .second = tod->second};
  if (days) {
    const auto bits = parse_days(*days);
    if (!bits) return std::unexpected(bits.error());
    rule.days = *bits;
  }
  return rule;
}

std::string rule_text(const Recurrence& rule) {
  if (rule.kind == Recurrence::Kind::every) return "every " + duration_text(rule.period);
  std::string out =
      "at " + two_digits(rule.hour) + ":" + two_digits(rule.minute) + ":" + two_digits(rule.second);
  if (rule.days == kEveryDay) return out;
  out += " on ";
  bool first = true;
  for (std::size_t i = 0; i < kDayNames.size(); ++i) {
    if ((rule.days >> i & 1u) == 0) continue;
    if (!first) out += ',';
    out += kDayNames[i];
    first = false;
  }
  return out;
}

std::expected<Recurrence, std::string> parse_rule_text(std::string_view text) {
  const auto refused = [&](const std::string& why) {
    return std::unexpected("rule \"" + std::string(text) + "\": " + why);
  };
  if (text.starts_with("every ")) {
    auto rule = parse_every(text.substr(6));
    if (!rule) return refused(rule.error());
    return rule;
  }
  if (text.starts_with("at ")) {
    const std::string_view rest = text.substr(3);
    const std::size_t on = rest.find(" on ");
    const std::optional<std::string_view> days =
        on == std::string_view::npos ? std::nullopt : std::optional(rest.substr(on + 4));
    auto rule = parse_at_time(rest.substr(0, on), days);
    if (!rule) return refused(rule.error());
    return rule;
  }
  return refused("a rule is \"every PERIOD\" or \"at HH:MM:SS [on DAYS]\"");
}

std::optional<std::int64_t> next_firing(const Recurrence& rule, std::int64_t anchor,
                                        std::int64_t after) {
  if (anchor > after) return anchor;
  if (rule.kind == Recurrence::Kind::at_time) return next_calendar(rule, after);
  // The first whole number of periods past `after`.
  std::int64_t gap = 0, steps = 0, span = 0, at = 0;
  if (rule.period < 1 || __builtin_sub_overflow(after, anchor, &gap)) return std::nullopt;
  steps = gap / rule.period + 1;
  if (__builtin_mul_overflow(steps, rule.period, &span) ||
      __builtin_add_overflow(anchor, span, &at)) {
    return std::nullopt;
  }
  return at;
}

std::int64_t latest_firing(const Recurrence& rule, std::int64_t anchor, std::int64_t now) {
  if (now <= anchor) return anchor;
  if (rule.kind == Recurrence::Kind::at_time) {
    const auto last = last_calendar(rule, now);
    return last && *last > anchor ? *last : anchor;
  }
  std::int64_t gap = 0;
  if (rule.period < 1 || __builtin_sub_overflow(now, anchor, &gap)) return anchor;
  // No overflow: the result lies between anchor and now.
  return anchor + gap / rule.period * rule.period;
}

std::optional<std::int64_t> first_firing(const Recurrence& rule, std::int64_t now) {
  if (rule.kind == Recurrence::Kind::at_time) return next_calendar(rule, now);
  std::int64_t at = 0;
  if (__builtin_add_overflow(now, rule.period, &at)) return std::nullopt;
  return at;
}

}  // namespace qel
