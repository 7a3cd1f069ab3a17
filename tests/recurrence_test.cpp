// Rules of repeating alarms: what the options accept, and the instants a
// rule fires at, across calendar ends, clock changes and missed periods.
#include "kest/recurrence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/os.h"
#include "common/timefmt.h"
#include "kest/when.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// One row of the parser table: either every or at_time is set, and days goes with at_time only. An
// accepted rule's text must equal want, while a refusal needs only to contain it.
struct RuleCase {
  const char* every;    // --every, or nullptr
  const char* at_time;  // --at-time, or nullptr
  // Nothing stands for no --days at all, while "" is a list whose only item is empty, and that has
  // to be refused.
  std::optional<const char*> days;
  const char* want;  // the rule's text, or part of the refusal
  bool ok;
};

// When every is set, at_time and days are not looked at, so a row without every needs an at_time.
std::expected<Recurrence, std::string> parse(const RuleCase& c) {
  if (c.every) return parse_every(c.every);
  return parse_at_time(c.at_time, c.days);
}

// Each accepted rule reads back from its file text as the same rule; each
// refused one says what a rule looks like, or which field is wrong.
TEST(Recurrence, RulesAreParsedOrRefusedWithTheRule) {
  // The rows keep only the pointer from c_str(), so this string has to stay alive and unchanged
  // for as long as the table is used.
  const std::string period = "a period is N or +N";
  const std::string day_list = "DAYS is a comma-separated list of mon, tue, wed, thu";
  // Accepted periods read back in the largest unit that divides them: 120m is 7200 s and becomes
  // 2h, while 3601s and 90 stay in seconds. The limit of 36500d is 3153600000 s, so 3153600001 is
  // one second too many. 9223372036854775807d fits a 64-bit number by itself, but not once
  // multiplied by 86400. Day names ignore case, repeats fold into one, the text lists them from
  // Monday on, and naming all seven gives the same text as no list.
  const RuleCase cases[] = {
      {"1s", nullptr, {}, "every 1s", true},
      {"+1", nullptr, {}, "every 1s", true},
      {"90", nullptr, {}, "every 90s", true},
      {"+15m", nullptr, {}, "every 15m", true},
      {"120m", nullptr, {}, "every 2h", true},
      {"3601s", nullptr, {}, "every 3601s", true},
      {"48h", nullptr, {}, "every 2d", true},
      {"36500d", nullptr, {}, "every 36500d", true},
      {"0", nullptr, {}, period.c_str(), false},
      {"+0s", nullptr, {}, period.c_str(), false},
      {"-5", nullptr, {}, period.c_str(), false},
      {"+-5m", nullptr, {}, period.c_str(), false},
      {"36501d", nullptr, {}, period.c_str(), false},
      {"3153600001", nullptr, {}, period.c_str(), false},
      {"1.5h", nullptr, {}, period.c_str(), false},
      {"5w", nullptr, {}, period.c_str(), false},
      {"", nullptr, {}, period.c_str(), false},
      {"99999999999999999999", nullptr, {}, period.c_str(), false},
      {"9223372036854775807d", nullptr, {}, period.c_str(), false},
      {nullptr, "09:00", {}, "at 09:00:00", true},
      {nullptr, "00:00:00", {}, "at 00:00:00", true},
      {nullptr, "23:59:59", {}, "at 23:59:59", true},
      {nullptr, "07:05", "SUN,mon", "at 07:05:00 on mon,sun", true},
      {nullptr, "07:05", "fri,Fri", "at 07:05:00 on fri", true},
      {nullptr, "07:05", "mon,tue,wed,thu,fri,sat,sun", "at 07:05:00", true},
      {nullptr, "25:00", {}, "hour 25 is out of range (00 to 23)", false},
      {nullptr, "24:00", {}, "hour 24 is out of range (00 to 23)", false},
      {nullptr, "12:60", {}, "minute 60 is out of range (00 to 59)", false},
      {nullptr, "12:00:60", {}, "second 60 is out of range (00 to 59)", false},
      {nullptr, "9:00", {}, "a time of day is HH:MM or HH:MM:SS", false},
      {nullptr, "09:00:0", {}, "a time of day is HH:MM or HH:MM:SS", false},
      {nullptr, "0900", {}, "a time of day is HH:MM or HH:MM:SS", false},
      {nullptr, "09-00", {}, "a time of day is HH:MM or HH:MM:SS", false},
      {nullptr, "", {}, "a time of day is HH:MM or HH:MM:SS", false},
      {nullptr, "09:00", "mon,funday", "\"funday\" is no day", false},
      {nullptr, "09:00", "monday", "\"monday\" is no day", false},
      {nullptr, "09:00", "", "an item is empty", false},
      {nullptr, "09:00", "mon,", "an item is empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.every ? "--every " : "--at-time ") +
                 (c.every ? c.every : c.at_time) +
                 (c.days ? std::string(" --days ") + *c.days : ""));
    const auto rule = parse(c);
    // The message takes whichever of rule and error exists. ASSERT ends the whole test, because on
    // a mismatch the lines below would read the side that is not there.
    ASSERT_EQ(rule.has_value(), c.ok) << (rule ? rule_text(*rule) : rule.error());
    if (!c.ok) {
      EXPECT_NE(rule.error().find(c.want), std::string::npos) << rule.error();
      if (c.every) {
        EXPECT_NE(rule.error().find("from 1s to 36500d"), std::string::npos);
      }
      if (c.days) {
        EXPECT_NE(rule.error().find(day_list), std::string::npos) << rule.error();
      }
      continue;
    }
    EXPECT_EQ(rule_text(*rule), c.want);
    // The written form has to be stable: "120m" is written as "every 2h", and reading that back
    // must give an equal Recurrence, not merely an equal text.
    const auto back = parse_rule_text(rule_text(*rule));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, *rule);
  }
}

// A rule key this version cannot read is refused, never taken for another.
TEST(Recurrence, UnreadableRuleTextsAreRefused) {
  // These are near misses of the two valid forms: a capital letter, a trailing blank, a missing
  // blank or keyword, a zero or negative period, an hour of 25, "on" with no day. Reading is
  // exact, so none of them is trimmed or repaired.
  for (const char* text :
       {"", "weekly", "every", "every 0s", "every -1m", "Every 5m", "at 25:00:00", "at 09:00:00 on",
        "at 09:00:00 on xyz", "at09:00", "every 5m ", "5m"}) {
    const auto rule = parse_rule_text(text);
    EXPECT_FALSE(rule.has_value()) << '"' << text << "\" read as " << rule_text(*rule);
    // EXPECT does not leave the loop, so a text that was wrongly accepted still gets here, and it
    // has no error() to read.
    if (!rule) {
      EXPECT_TRUE(rule.error().starts_with("rule \"")) << rule.error();
    }
  }
}

// One row: a rule, the entry's time (anchor) and the moment of the fire
// (now); the latest firing the one pulse stands for, and the first one still
// to come. Times are local texts in the row's zone; a wanted time without an
// offset accepts either offset (a local time the clock shows twice).
struct FiringCase {
  const TestZone& zone;
  const char* label;
  const char* rule;
  const char* anchor;
  const char* now;
  // "" leaves the latest firing unchecked, as in the row far beyond the calendar.
  const char* latest;
  const char* next;  // "" when there is none
};

// Turns a row's text into Unix seconds. A local time is read in the zone in force at the call, so
// the zone has to be set first.
std::int64_t at(const char* local) {
  // Unix seconds are taken as they are: the clock's far end, where a rule
  // must find no next firing, lies past the calendar that WHEN accepts.
  const std::string_view text(local);
  // Dates contain "-" and ":" and so go on to parse_when. 9223372036854775000 is 807 below the
  // largest int64, so stoll can still return it.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::stoll(std::string(text));
  }
  const auto t = parse_when(local, 0);
  // ASSERT cannot be used in a function that returns a value. A text that does not parse marks the
  // test as failed and counts as 0.
  EXPECT_TRUE(t.has_value()) << local << ": " << (t ? "" : t.error());
  return t.value_or(0);
}

TEST(Recurrence, FiringsAcrossCalendarEndsClockChangesAndMissedPeriods) {
  if (on_windows() && !windows_test_zone()) GTEST_SKIP() << kNoTestZone;
  // In "periods missed, phase kept", 23:30 to 01:07 is 97 minutes, which holds six periods of 15,
  // so the latest is 01:00 and the next 01:15. In "a period is elapsed time", 24 hours after
  // 12:00-08:00 is 13:00-07:00, because the clock skipped an hour in between. A first time off the
  // rule counts as a firing too: 10:00 stays the latest until 09:00 the next day. Near the end of
  // int64, adding 36500 days would overflow, so that row has no next firing.
  const FiringCase cases[] = {
      // Whole periods from the entry's time, whatever the calendar does.
      {kUtcZone, "second, year end", "every 1s", "2026-12-31T23:59:59", "2026-12-31T23:59:59",
       "2026-12-31T23:59:59+00:00", "2027-01-01T00:00:00+00:00"},
      {kUtcZone, "minute end", "every 1m", "2026-01-01T00:00:30", "2026-01-01T00:00:59",
       "2026-01-01T00:00:30+00:00", "2026-01-01T00:01:30+00:00"},
      {kUtcZone, "exactly one period on", "every 1m", "2026-01-01T00:00:30", "2026-01-01T00:01:30",
       "2026-01-01T00:01:30+00:00", "2026-01-01T00:02:30+00:00"},
      {kUtcZone, "hour and month end", "every 15m", "2026-01-31T23:50:00", "2026-01-31T23:50:00",
       "2026-01-31T23:50:00+00:00", "2026-02-01T00:05:00+00:00"},
      {kUtcZone, "leap day", "every 1d", "2024-02-28T12:00:00", "2024-02-28T12:00:01",
       "2024-02-28T12:00:00+00:00", "2024-02-29T12:00:00+00:00"},
      {kUtcZone, "not yet due", "every 1h", "2026-05-01T10:00:00", "2026-05-01T09:00:00",
       "2026-05-01T10:00:00+00:00", "2026-05-01T10:00:00+00:00"},
      {kUtcZone, "20 s missed: one catch-up", "every 1s", "2026-05-01T10:00:00",
       "2026-05-01T10:00:20", "2026-05-01T10:00:20+00:00", "2026-05-01T10:00:21+00:00"},
      {kUtcZone, "periods missed, phase kept", "every 15m", "2026-06-30T23:30:00",
       "2026-07-01T01:07:00", "2026-07-01T01:00:00+00:00", "2026-07-01T01:15:00+00:00"},
      {kUtcZone, "period too long for the clock", "every 36500d", "9223372036854775000",
       "9223372036854775000", "", ""},
      // Local times of day on chosen weekdays.
      {kUtcZone, "midnight, year end", "at 00:00:00", "2026-12-31T00:00:00", "2026-12-31T23:59:59",
       "2026-12-31T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {kUtcZone, "on the second itself", "at 23:59:59", "2026-02-28T23:59:59",
       "2026-02-28T23:59:59", "2026-02-28T23:59:59+00:00", "2026-03-01T23:59:59+00:00"},
      {kUtcZone, "Thursday to Monday", "at 09:00:00 on mon,wed", "2026-01-01T10:00:00",
       "2026-01-01T10:00:00", "2026-01-01T10:00:00+00:00", "2026-01-05T09:00:00+00:00"},
      {kUtcZone, "a week on", "at 09:00:00 on sun", "2026-01-04T09:00:00", "2026-01-04T09:00:00",
       "2026-01-04T09:00:00+00:00", "2026-01-11T09:00:00+00:00"},
      {kUtcZone, "four days missed", "at 09:00:00", "2026-01-01T09:00:00", "2026-01-05T08:00:00",
       "2026-01-04T09:00:00+00:00", "2026-01-05T09:00:00+00:00"},
      {kUtcZone, "three Mondays missed", "at 09:00:00 on mon", "2026-01-05T09:00:00",
       "2026-01-26T10:00:00", "2026-01-26T09:00:00+00:00", "2026-02-02T09:00:00+00:00"},
      {kUtcZone, "first time off the rule, none since", "at 09:00:00", "2026-01-01T10:00:00",
       "2026-01-02T08:59:59", "2026-01-01T10:00:00+00:00", "2026-01-02T09:00:00+00:00"},
      {kUtcZone, "first time off the rule, one since", "at 09:00:00", "2026-01-01T10:00:00",
       "2026-01-02T09:00:00", "2026-01-02T09:00:00+00:00", "2026-01-03T09:00:00+00:00"},
      {kKolkataZone, "half-hour zone, year end", "at 00:00:00", "2026-12-31T00:00:00",
       "2026-12-31T05:00:00", "2026-12-31T00:00:00+05:30", "2027-01-01T00:00:00+05:30"},
      // Los Angeles: 02:00 becomes 03:00 on 2026-03-08; 02:00 becomes
      // 01:00 on 2026-11-01.
      {kLosAngelesZone, "a period is elapsed time", "every 1d", "2026-03-07T12:00:00",
       "2026-03-07T12:00:00", "2026-03-07T12:00:00-08:00", "2026-03-08T13:00:00-07:00"},
      {kLosAngelesZone, "hourly over the gap", "every 1h", "2026-03-08T01:00:00",
       "2026-03-08T01:00:00", "2026-03-08T01:00:00-08:00", "2026-03-08T03:00:00-07:00"},
      {kLosAngelesZone, "skipped time: no firing that day", "at 02:30:00", "2026-03-07T02:30:00",
       "2026-03-07T03:00:00", "2026-03-07T02:30:00-08:00", "2026-03-09T02:30:00-07:00"},
      {kLosAngelesZone, "missed over the skipped day", "at 02:30:00", "2026-03-07T02:30:00",
       "2026-03-08T12:00:00", "2026-03-07T02:30:00-08:00", "2026-03-09T02:30:00-07:00"},
      {kLosAngelesZone, "the gap's end exists", "at 03:00:00", "2026-03-07T03:00:00",
       "2026-03-07T03:00:00", "2026-03-07T03:00:00-08:00", "2026-03-08T03:00:00-07:00"},
      {kLosAngelesZone, "repeated time: once that day", "at 01:30:00", "2026-10-31T01:30:00",
       "2026-10-31T02:00:00", "2026-10-31T01:30:00-07:00", "2026-11-01T01:30:00"},
      {kLosAngelesZone, "the day after the repeat", "at 01:30:00", "2026-10-31T01:30:00",
       "2026-11-01T03:00:00", "2026-11-01T01:30:00", "2026-11-02T01:30:00-08:00"},
      // Berlin: 02:00 becomes 03:00 on 2026-03-29; 03:00 becomes 02:00 on
      // 2026-10-25.
      {kBerlinZone, "skipped time: no firing that day", "at 02:30:00", "2026-03-28T02:30:00",
       "2026-03-28T12:00:00", "2026-03-28T02:30:00+01:00", "2026-03-30T02:30:00+02:00"},
      {kBerlinZone, "Monday over the change", "at 00:00:00 on mon", "2026-03-23T00:00:00",
       "2026-03-28T00:00:00", "2026-03-23T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
      {kBerlinZone, "repeated time: once that day", "at 02:30:00", "2026-10-24T02:30:00",
       "2026-10-24T12:00:00", "2026-10-24T02:30:00+02:00", "2026-10-25T02:30:00"},
      {kBerlinZone, "a week missed over the change", "at 12:00:00", "2026-10-20T12:00:00",
       "2026-10-27T11:59:59", "2026-10-26T12:00:00+01:00", "2026-10-27T12:00:00+01:00"},
      {kBerlinZone, "month end in summer time", "every 1h", "2026-08-31T23:00:00",
       "2026-08-31T23:30:00", "2026-08-31T23:00:00+02:00", "2026-09-01T00:00:00+02:00"},
  };
  // Rows whose zone cannot be put in force are passed over; this flag keeps a run that passed over
  // all of them from counting as a success.
  bool ran = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone.tz) + ": " + c.label + " (" + c.rule + ")");
    // Lives to the end of the loop body and has to come before at() and local_iso_time, which both
    // depend on the zone in force.
    InZone zone(c.zone);
    if (!zone.active()) continue;
    ran = true;
    const auto rule = parse_rule_text(c.rule);
    ASSERT_TRUE(rule.has_value()) << rule.error();
    const std::int64_t anchor = at(c.anchor), now = at(c.now);
    if (*c.latest != '\0') {
      // Compared by prefix, so that a wanted time without an offset fits both instants of a
      // repeated hour: 01:30 on 2026-11-01 in Los Angeles may carry -07:00 or -08:00.
      EXPECT_TRUE(local_iso_time(latest_firing(*rule, anchor, now)).starts_with(c.latest))
          << "latest " << local_iso_time(latest_firing(*rule, anchor, now));
    }
    const auto next = next_firing(*rule, anchor, now);
    if (*c.next == '\0') {
      EXPECT_FALSE(next.has_value()) << "next " << next.value_or(0);
    } else {
      ASSERT_TRUE(next.has_value());
      EXPECT_TRUE(local_iso_time(*next).starts_with(c.next)) << "next " << local_iso_time(*next);
      EXPECT_GT(*next, now);
      // One firing per period: the one after it is a whole day (or period)
      // later in local terms, never the other instant of a repeated time.
      const auto again = next_firing(*rule, *next, *next);
      ASSERT_TRUE(again.has_value());
      EXPECT_GT(*again, *next);
      // Only a time of day has to move to a new local date, the first ten characters of the text;
      // every 1s may fire many times on one date. The second 01:30 on 2026-11-01 would share its
      // date with the first and fail here.
      if (rule->kind == Recurrence::Kind::at_time) {
        EXPECT_NE(local_iso_time(*again).substr(0, 10), local_iso_time(*next).substr(0, 10));
      }
    }
  }
  EXPECT_TRUE(ran) << "no case for the zone in force";
}

// A rule set without a first time fires one period on, or at the next local
// time that matches (never at the very second it was set).
TEST(Recurrence, FirstFiringOfANewRule) {
  if (on_windows()) GTEST_SKIP() << kNoTestZone;
  ScopedTz utc(kUtcZone.tz);
  const std::int64_t now = at("2026-01-01T09:00:00");  // a Thursday
  // Set at 09:00:00 on a Thursday, a rule for 09:00:00 waits until Friday, and one for Thursdays
  // only waits a full week, until 8 January. A rule for 09:00:01 still fires the same day, one
  // second later.
  const struct {
    const char* rule;
    const char* want;
  } cases[] = {
      {"every 1s", "2026-01-01T09:00:01+00:00"},
      {"every 15m", "2026-01-01T09:15:00+00:00"},
      {"at 09:00:00", "2026-01-02T09:00:00+00:00"},
      {"at 09:00:01", "2026-01-01T09:00:01+00:00"},
      {"at 09:00:00 on thu", "2026-01-08T09:00:00+00:00"},
      {"at 08:00:00 on wed", "2026-01-07T08:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto rule = parse_rule_text(c.rule);
    ASSERT_TRUE(rule.has_value()) << c.rule;
    const auto first = first_firing(*rule, now);
    ASSERT_TRUE(first.has_value()) << c.rule;
    EXPECT_EQ(local_iso_time(*first), c.want) << c.rule;
  }
  const auto every = parse_every("1s");
  // At the largest int64 there is no room for even one more second, so the answer is nothing
  // instead of a wrapped, negative time.
  EXPECT_FALSE(first_firing(*every, std::numeric_limits<std::int64_t>::max()).has_value());
}

}  // namespace
}  // namespace qel::test
