// The kest program's command line, run as a real process, and the WHEN
// parser behind "kest alarm".
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/agent_id.h"
#include "common/file_lock.h"
#include "common/identity.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "kest/alarms.h"
#include "kest/stop.h"
#include "kest/when.h"
#include "support/raw_sql.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

TEST(ParseWhen, Forms) {
  constexpr std::int64_t now = 1'767'225'600;  // 2026-01-01T00:00:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;  // nothing = refused
  };
  const std::vector<Case> cases = {
      {"1767225600", 1'767'225'600},
      {"-5", -5},
      {"0", 0},
      {"+90", now + 90},
      {"+90s", now + 90},
      {"+5m", now + 300},
      {"+2h", now + 7200},
      {"+1d", now + 86400},
      {"+0", now},
      {"2026-01-01T00:00:00Z", now},
      {"2026-01-01T01:30:00+01:30", now},
      {"2025-12-31T16:00:00-0800", now},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+5x", std::nullopt},
      {"+-5", std::nullopt},
      {"soon", std::nullopt},
      {"12abc", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01 00:00:00", std::nullopt},
      {"2026-01-01T00:00:00+25:00", std::nullopt},
      {"2026-01-01T00:00:00 UTC", std::nullopt},
      {"+9223372036854775807", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-99999999999999999999", std::nullopt},
      // The calendar ends with 9999, in every form; the past has no end.
      {"253402300799", 253'402'300'799},
      {"253402300800", std::nullopt},
      {"+251635075199", 253'402'300'799},
      {"+251635075200", std::nullopt},
      {"+99999999999d", std::nullopt},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
      {"9999-12-31T23:59:59-00:01", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = parse_when(c.text, now);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text << (got ? "" : ": " + got.error());
    } else {
      EXPECT_FALSE(got) << c.text << " gave " << got.value_or(0);
    }
  }
}

// A date-time without an offset is read in the local zone, with the offset
// in force on that date; one that a clock change skips does not exist.
TEST(ParseWhen, LocalDateTimeMatchesTheLocalZone) {
  if (on_windows() && !windows_test_zone()) GTEST_SKIP() << kNoTestZone;
  constexpr TestZone kPlusThree{"XYZ-3", ""};
  constexpr TestZone kNewfoundland{"NST+3:30", ""};
  const struct {
    const TestZone& zone;
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {kUtcZone, "2026-01-01T00:00:00", 1'767'225'600},
      {kPlusThree, "2026-01-01T00:00:00", 1'767'225'600 - 3 * 3600},
      {kNewfoundland, "2026-01-01T00:00:00", 1'767'225'600 + 3 * 3600 + 1800},
      {kBerlinZone, "2026-01-01T01:00:00", 1'767'225'600},
      {kBerlinZone, "2025-10-09T14:05:07", 1'760'011'507},
      {kBerlinZone, "2026-03-29T02:30:00", std::nullopt},
      {kLosAngelesZone, "2026-01-01T00:00:00", 1'767'225'600 + 8 * 3600},
      {kLosAngelesZone, "2026-07-01T00:00:00", 1'782'864'000 + 7 * 3600},
      // Around the spring change: the last standard second, the skipped
      // hour, the first daylight second.
      {kLosAngelesZone, "2026-03-08T01:59:59", 1'772'963'999},
      {kLosAngelesZone, "2026-03-08T02:30:00", std::nullopt},
      {kLosAngelesZone, "2026-03-08T03:00:00", 1'772'964'000},
      {kKolkataZone, "2026-01-01T00:00:00", 1'767'225'600 - 5 * 3600 - 1800},
      {kKolkataZone, "2026-07-01T05:30:00", 1'782'864'000},
  };
  bool ran = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone.tz) + " " + c.text);
    InZone zone(c.zone);
    if (!zone.active()) continue;
    ran = true;
    const auto got = parse_when(c.text, 0);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << (got ? "" : got.error());
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
  EXPECT_TRUE(ran) << "no case for the zone in force";
}

class KestCli : public testing::Test {
 protected:
  void SetUp() override {
    if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  }
  // Runs kest with `args` to its end.
  std::pair<int, std::unique_ptr<Child>> run(std::vector<std::string> args,
                                             const ChildOptions& options = {}) {
    args.insert(args.begin(), kest_exe().string());
    auto child = std::make_unique<Child>(args, options);
    const int code = child->wait().value_or(-1);
    return {code, std::move(child)};
  }
  TempHome home_;
};

// A refused command line stores nothing and says why in one line.
TEST_F(KestCli, UsageErrorsExit64WithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* said;  // part of the message
  };
  std::vector<Case> cases = {
      {{},
       "a command is required (the commands: poll, stop, send, alarm, unalarm, peek, alarms, "
       "purge, agents, forget, home, help;"},
      {{"nosuch"},
       "unknown command \"nosuch\" (the commands: poll, stop, send, alarm, unalarm, peek, alarms, "
       "purge, agents, forget, home, help)"},
      {{"poll"}, "NAME is required"},
      {{"poll", "../escape"}, "NAME \"../escape\" is not a valid agent id"},
      {{"send", "a/b", "hi"}, "TO \"a/b\" is not a valid agent id"},
      {{"alarm", "a1", "later", "hi"}, "WHEN \"later\": WHEN is Unix seconds"},
      {{"alarm", "", "+5", "hi"}, "AGENT \"\" is not a valid agent id"},
      {{"peek", "a:b"}, "AGENT \"a:b\" is not a valid agent id"},
      // Names Windows would read as another agent's folder, or as a device.
      {{"send", "a.", "hi", "--from", "z"}, "TO \"a.\" is not a valid agent id"},
      {{"poll", "w3.", "--force"}, "NAME \"w3.\" is not a valid agent id"},
      {{"poll", "w3 "}, "NAME \"w3 \" is not a valid agent id"},
      {{"alarm", "NUL", "5", "x"}, "AGENT \"NUL\" is not a valid agent id"},
      {{"peek", "con.txt"}, "AGENT \"con.txt\" is not a valid agent id"},
      {{"alarms"}, "AGENT is required"},
      {{"send", "a|b", "hi"},
       "ends in \".\" or a blank, a Windows device name such as NUL or COM1"},
      {{"send", "a\tb", "hi"},
       "\"a\\x09b\" is not a valid agent id (empty, \".\", \"..\", not UTF-8,"},
      {{"poll", "a1", "--poll-ms", "zero"},
       "--poll-ms \"zero\": expected a whole number in decimal from 1 to 86400000"},
      // Read as -h -e -l -l -o, these asked for help and stored nothing.
      {{"send", "bob", "-hello there"}, "unknown option \"-hello there\" (put \"--\""},
      {{"alarm", "bob", "+5m", "-have a break"}, "unknown option \"-have a break\""},
      {{"-hello"}, "unknown option \"-hello\""},
      // Counts are plain decimal: no sign, prefix or blank, nothing out of range.
      {{"poll", "a1", "--poll-ms", "-1"}, "--poll-ms \"-1\": expected a whole number"},
      {{"poll", "a1", "--poll-ms", "0x2"}, "--poll-ms \"0x2\""},
      {{"poll", "a1", "--poll-ms", " 5"}, "--poll-ms \" 5\""},
      {{"poll", "a1", "--poll-ms", "0"}, "--poll-ms \"0\""},
      {{"poll", "a1", "--poll-ms", "86400001"}, "--poll-ms \"86400001\""},
      {{"poll", "a1", "--pulse-after", "-1"}, "--pulse-after \"-1\""},
      {{"poll", "a1", "--pulse-after", "+5"}, "--pulse-after \"+5\""},
      {{"poll", "a1", "--pulse-after", "18446744073709551616"},
       "--pulse-after \"18446744073709551616\""},
      {{"stop"}, "NAME is required"},
      {{"stop", "a:b"}, "NAME \"a:b\" is not a valid agent id"},
      {{"stop", "p1", "--wait", "soon"}, "--wait \"soon\": expected a whole number in decimal"},
      {{"stop", "p1", "--wait", "-1"}, "--wait \"-1\": expected a whole number"},
      {{"stop", "p1", "--wait=86401"}, "--wait \"86401\": expected a whole number"},
      // --wait may go without a value, so an option after it is no value.
      {{"stop", "p1", "--wait", "-x"}, "unknown option \"-x\" (put \"--\""},
      {{"agents", "--alive"}, "unknown option \"--alive\""},
      // Repeating alarms: the rule at fault is named and stated.
      {{"alarm", "a1", "--every", "0", "hi"},
       "--every \"0\": a period is N or +N, N a whole number of seconds or followed by a unit "
       "s, m, h or d (\"90\", \"15m\", \"+2h\", \"1d\"), from 1s to 36500d"},
      {{"alarm", "a1", "--every", "-5m", "hi"}, "--every \"-5m\": a period is N or +N"},
      {{"alarm", "a1", "--every", "often", "hi"}, "--every \"often\": a period is N or +N"},
      {{"alarm", "a1", "--every=36501d", "hi"}, "--every \"36501d\": a period is N or +N"},
      {{"alarm", "a1", "--at-time", "25:00", "hi"},
       "--at-time \"25:00\": hour 25 is out of range (00 to 23)"},
      {{"alarm", "a1", "--at-time", "9am", "hi"},
       "--at-time \"9am\": a time of day is HH:MM or HH:MM:SS"},
      {{"alarm", "a1", "--at-time", "09:00", "--days", "mon,xyz", "hi"},
       "--days \"mon,xyz\": DAYS is a comma-separated list of mon, tue, wed, thu, fri, sat, sun "
       "(\"mon,wed,fri\"); \"xyz\" is no day"},
      {{"alarm", "a1", "--every", "5m", "--at-time", "09:00", "hi"},
       "--every and --at-time do not go together"},
      {{"alarm", "a1", "--days", "mon", "+5m", "hi"}, "--days goes with --at-time"},
      {{"alarm", "a1", "--every", "5m", "--days", "mon", "hi"}, "--days goes with --at-time"},
      {{"alarm", "a1", "--first", "+5m", "+5m", "hi"}, "--first goes with --every or --at-time"},
      {{"alarm", "a1", "--every", "5m", "+5m", "hi"}, "a repeating alarm takes no WHEN"},
      {{"alarm", "a1", "--every", "5m"}, "MESSAGE is required"},
      {{"alarm", "a1", "--at-time", "09:00", "--first", "later", "hi"},
       "--first \"later\": WHEN is Unix seconds"},
      {{"alarm", "a1", "+5m"}, "MESSAGE is required"},
      {{"alarm", "a1"}, "WHEN is required"},
  };
  // Windows passes arguments as UTF-16, where such bytes cannot be written.
  if (!on_windows())
    cases.push_back({{"send", "a\xff", "hi"}, "\"a\uFFFD\" is not a valid agent id"});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto [code, kest] = run(c.args);
    EXPECT_EQ(code, 64);
    const std::string err = kest->err();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(is_valid_utf8(err)) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(home_.home()));
  }
}

// What a person meets first: each case's exit code and the start of the
// first line it writes on standard error ("": it writes nothing there). "@"
// stands for the temporary root. A case that exits 64 stores nothing.
TEST_F(KestCli, MessagesSayWhatToDo) {
  const std::string dash_hint = "(put \"--\" before a text that starts with \"-\"; ";
  const std::string offsets = "Z, +HH:MM, -HH:MM, +HHMM or -HHMM";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
    const char* out_has = "";  // part of standard output
    bool home_is_a_file = false;
  };
  std::vector<Case> cases = {
      {{},
       64,
       "kest: a command is required (the commands: poll, stop, send, alarm, unalarm, peek, alarms, "
       "purge, agents, forget, home, help; "
       "\"kest help COMMAND\" tells more)"},
      {{"help"}, 0, "", "Subcommands:"},
      {{"help", "alarm"}, 0, "", "WHEN"},
      {{"help", "alarm"}, 0, "", "--at-time HH:MM[:SS]"},
      {{"help", "nosuch"},
       64,
       "kest: unknown command \"nosuch\" (the commands: poll, stop, send, alarm, unalarm, peek, "
       "alarms, purge, agents, forget, home, help)"},
      {{"send", "alice", "-x"},
       64,
       "kest: unknown option \"-x\" " + dash_hint +
           "the options of send: -h,--help, --from, -v,--verbose)"},
      {{"alarm", "alice", "+5s", "-x"},
       64,
       "kest: unknown option \"-x\" " + dash_hint +
           "the options of alarm: -h,--help, --every, --at-time, --days, --first)"},
      {{"send", "--form", "bob"},
       64,
       "kest: unknown option \"--form\" " + dash_hint +
           "the options of send: -h,--help, --from, -v,--verbose)"},
      {{"--verbose", "send", "bob", "hi"},
       64,
       "kest: unknown option \"--verbose\" " + dash_hint +
           "the options of kest: -h,--help, --version)"},
      {{"alarm", "alice", "2026-01-01T00:00:00+1:00", "x"},
       64,
       "kest: WHEN \"2026-01-01T00:00:00+1:00\": a UTC offset is " + offsets},
      {{"alarm", "alice", "2026-01-01T00:00:00+24:00", "x"},
       64,
       "kest: WHEN \"2026-01-01T00:00:00+24:00\": the offset's hour 24 is out of range (00 to 23)"},
      {{"alarm", "alice", "2025-02-29T00:00:00Z", "x"},
       64,
       "kest: WHEN \"2025-02-29T00:00:00Z\": day 29 is out of range for 2025-02 (01 to 28)"},
      {{"alarm", "alice", "2026-01-01T12:60:00Z", "x"},
       64,
       "kest: WHEN \"2026-01-01T12:60:00Z\": minute 60 is out of range (00 to 59)"},
      {{"alarm", "alice", "+5y", "x"},
       64,
       "kest: WHEN \"+5y\": a delay is \"+N\", N a whole number of seconds, or N followed by a "
       "unit s, m, h or d (\"+90\", \"+5m\", \"+2h\", \"+1d\")"},
      {{"alarm", "alice", "+99999999999d", "x"},
       64,
       "kest: WHEN \"+99999999999d\": that is after the year 9999; the latest time is "
       "9999-12-31T23:59:59Z (Unix seconds 253402300799)"},
      {{"alarm", "alice", "99999999999999999999", "x"},
       64,
       "kest: WHEN \"99999999999999999999\": that is after the year 9999;"},
      {{"alarm", "alice", "-99999999999999999999", "x"},
       64,
       "kest: WHEN \"-99999999999999999999\": Unix seconds too large for the clock: they go from "
       "-9223372036854775808 to 9223372036854775807"},
      {{"alarm", "alice", "2020-01-01T00:00:00Z", "past"},
       0,
       "kest alarm: warning: WHEN \"2020-01-01T00:00:00Z\" is already past; the alarm fires at "
       "the next tick of a listener of \"alice\""},
      {{"agents"}, 1, "kest agents: the home \"@/plain\" is not a folder", "", true},
      {{"peek", "x"}, 1, "kest peek: the home \"@/plain\" is not a folder", "", true},
      {{"alarms", "x"}, 1, "kest alarms: the home \"@/plain\" is not a folder", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempHome home;
    ChildOptions options;
    if (c.home_is_a_file) {
      spit(home.root() / "plain", "");
      options.env = {{"QEL_HOME", (home.root() / "plain").string()}};
    }
    auto [code, kest] = run(c.args, options);
    EXPECT_EQ(code, c.code);
    const std::string err = kest->err();
    std::string want = c.first_line;
    if (const auto at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, path_text(home.root()));
    }
    const std::string first_line = err.substr(0, err.find('\n'));
    if (want.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(first_line.starts_with(want)) << first_line << "\nwanted: " << want;
    }
    EXPECT_NE(kest->out().find(c.out_has), std::string::npos) << kest->out();
    if (c.code == 64) {
      EXPECT_TRUE(fs::is_empty(home.home()));
    }
  }
}

// One length rule for every command: the longest id works all the way
// (its folder, spool, alarm file and lock, a listener's claim files), one
// byte more is refused as usage with the rule stated, before anything is
// made. A 250-byte id used to be taken by send and refused by alarm.
TEST_F(KestCli, AgentIdLengthIsOneRuleForEveryCommand) {
  const std::string longest(kMaxAgentIdBytes, 'l');
  const std::string over(kMaxAgentIdBytes + 1, 'o');
  const auto commands = [](const std::string& id) {
    // The listener first, so the message and alarm stay to be looked at.
    return std::vector<std::vector<std::string>>{
        {"poll", id, "--pulse-after", "0"},
        {"send", id, "hi"},
        {"send", "x", "hi", "--from", id},
        {"alarm", id, "5", "a"},
        {"peek", id},
        {"alarms", id},
        {"stop", id},
    };
  };
  for (const auto& args : commands(over)) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempHome home;
    auto [code, kest] = run(args);
    EXPECT_EQ(code, 64);
    EXPECT_NE(kest->err().find("is not a valid agent id " + agent_id_rule()), std::string::npos)
        << kest->err();
    EXPECT_TRUE(fs::is_empty(home.home()));
  }
  for (const auto& args : commands(longest)) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto [code, kest] = run(args);
    // stop finds no listener of it: exit 1, and no operating-system error.
    EXPECT_EQ(code, args[0] == "stop" ? 1 : 0) << kest->err();
    EXPECT_EQ(kest->err().find("os error"), std::string::npos) << kest->err();
    EXPECT_EQ(kest->err().find("too long"), std::string::npos) << kest->err();
  }
  auto rows = peek_pending(longest, kestery_dir());
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(fs::exists(alarm_path(longest)));
}

// A past alarm is kept, not dropped: the warning only says when it fires.
TEST_F(KestCli, PastAlarmIsStored) {
  auto [code, kest] = run({"alarm", "alice", "2020-01-01T00:00:00Z", "past"});
  EXPECT_EQ(code, 0) << kest->err();
  const auto alarms = load_alarms(alarm_path("alice")).entries;
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].epoch, 1'577'836'800);
  EXPECT_EQ(alarms[0].message, "past");
}

// A repeating alarm is an ordinary entry (its epoch the first firing) with
// its rule beside it; elements already in the file stay as they were.
TEST_F(KestCli, RepeatingAlarmIsStoredWithItsRule) {
  const std::string old_element = R"({"epoch":"soon","message":"kept as it is"})";
  struct Case {
    std::vector<std::string> options;
    const char* rule;
    std::int64_t offset;     // epoch = the run's second + offset; or
    const char* local_time;  // the local time of day it falls on
    unsigned days;           // its date's weekday bits (bit 0 Monday); 0: daily
    std::int64_t fixed;      // or exactly this epoch (when not 0)
    bool warns;
  };
  const std::vector<Case> cases = {
      {{"--every", "15m"}, "every 15m", 900, nullptr, 0, 0, false},
      {{"--every=+1"}, "every 1s", 1, nullptr, 0, 0, false},
      {{"--every", "90m", "--first", "+1d"}, "every 90m", 86400, nullptr, 0, 0, false},
      {{"--at-time", "09:30"}, "at 09:30:00", 0, "09:30:00", 0, 0, false},
      {{"--at-time", "23:59:59", "--days", "Sat,sun"},
       "at 23:59:59 on sat,sun",
       0,
       "23:59:59",
       0x60,
       0,
       false},
      {{"--days", "tue", "--at-time", "00:00"}, "at 00:00:00 on tue", 0, "00:00:00", 0x2, 0, false},
      {{"--every", "1s", "--first", "2020-01-01T00:00:00Z"},
       "every 1s",
       0,
       nullptr,
       0,
       1'577'836'800,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    TempHome home;
    spit(alarm_path("ann"), "[" + old_element + "]");
    std::vector<std::string> args = {"alarm", "ann"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("stand up");
    const std::int64_t before = now_secs();
    auto [code, kest] = run(args);
    const std::int64_t after = now_secs();
    ASSERT_EQ(code, 0) << kest->err();
    EXPECT_EQ(kest->err().find("already past") != std::string::npos, c.warns) << kest->err();
    const auto file = nlohmann::ordered_json::parse(slurp(alarm_path("ann")));
    ASSERT_EQ(file.size(), 2u) << file.dump();
    EXPECT_EQ(file[0], nlohmann::ordered_json::parse(old_element));
    const auto& e = file[1];
    std::vector<std::string> keys;
    for (const auto& [key, value] : e.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "message", "purpose", "repeat"}));
    EXPECT_EQ(e["message"], "stand up");
    EXPECT_EQ(e["repeat"], c.rule);
    const std::int64_t epoch = e["epoch"].get<std::int64_t>();
    if (c.fixed != 0) {
      EXPECT_EQ(epoch, c.fixed);
    } else if (c.local_time) {
      // The next such local time: after the run, within a week of it.
      EXPECT_GT(epoch, before);
      EXPECT_LE(epoch, after + 7 * 86400 + 3600);
      const std::string local = local_iso_time(epoch);
      EXPECT_EQ(local.substr(11, 8), c.local_time) << local;
      if (c.days != 0) {
        const int y = std::stoi(local.substr(0, 4)), m = std::stoi(local.substr(5, 2)),
                  d = std::stoi(local.substr(8, 2));
        EXPECT_EQ(c.days >> weekday_from_days(days_from_civil(y, m, d)) & 1u, 1u) << local;
      } else {
        EXPECT_LE(epoch, after + 86400 + 3600);
      }
    } else {
      EXPECT_GE(epoch, before + c.offset);
      EXPECT_LE(epoch, after + c.offset);
    }
    // The loop's loader reads it, rule and all; the foreign element is skipped.
    const auto loaded = load_alarms(alarm_path("ann")).entries;
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], (AlarmEntry{epoch, "stand up", c.rule}));
    // "kest alarms" lists it with its rule and next time.
    auto [listed_code, listed] = run({"alarms", "ann"});
    ASSERT_EQ(listed_code, 0) << listed->err();
    const nlohmann::ordered_json line{{"epoch", epoch},
                                      {"at", local_iso_time(epoch)},
                                      {"message", "stand up"},
                                      {"repeat", c.rule}};
    EXPECT_EQ(listed->out(), line.dump() + "\n");
  }
}

// "send -v" tells a delivery to a listener from a message left in the spool
// and says why in one line (no listener, or a registered one that is not
// there); without -v it says nothing, for scripts.
TEST_F(KestCli, SendVerboseSaysWhereTheMessageWent) {
  Child listener({kest_exe().string(), "poll", "live"});
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("live") / ".idle-ready"); }));
  ASSERT_TRUE(register_agent("gone", "127.0.0.1:9", kestery_dir()));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the one line starts so ("" for none)
  };
  const std::vector<Case> cases = {
      {{"send", "-v", "live", "one"}, "kest send: \"live\": taken by the listener\n"},
      {{"send", "nobody", "two", "--verbose"},
       "kest send: \"nobody\": stored in the spool, no listener is registered\n"},
      {{"send", "-v", "gone", "three"},
       on_windows() ? "kest send: \"gone\": stored in the spool, the listener at 127.0.0.1:9 "
                      "could not be reached: "
                    : "kest send: \"gone\": stored in the spool, the registered listener is not "
                      "usable: pid " +
                          std::to_string(current_pid()) +
                          " does not listen at 127.0.0.1:9; its row was removed\n"},
      {{"send", "nobody", "four"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto [code, kest] = run(c.args);
    EXPECT_EQ(code, 0);
    const std::string err = kest->err();
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(std::ranges::count(err, '\n'), c.err.empty() ? 0 : 1) << err;
  }
  // Each message is where the line said it went.
  EXPECT_TRUE(listener.wait_out("one"));
  for (const auto& [agent, body] : {std::pair{"nobody", "two"}, {"gone", "three"}}) {
    auto rows = peek_pending(agent, kestery_dir());
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_FALSE(rows->empty()) << agent;
    EXPECT_EQ(rows->front().body, body);
  }
  fs::remove(ready_path("live"));
  EXPECT_EQ(listener.wait(), 0);
}

// "--" lets a text start with "-h"; a lone "-h" or "--help" asks for help,
// wherever an option may stand.
TEST_F(KestCli, DoubleDashCarriesTextsThatLookLikeOptions) {
  EXPECT_EQ(run({"send", "bob", "--", "-hello there"}).first, 0);
  EXPECT_EQ(run({"alarm", "bob", "+5m", "--", "-have a break"}).first, 0);
  auto rows = peek_pending("bob", kestery_dir());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, "-hello there");
  const auto alarms = load_alarms(alarm_path("bob")).entries;
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].message, "-have a break");
  for (const char* help : {"-h", "--help"}) {
    auto [code, kest] = run({"send", "bob", help});
    EXPECT_EQ(code, 0) << help;
    EXPECT_NE(kest->out().find("Usage"), std::string::npos) << help;
  }
}

// Leading zeros are decimal too (base 0 read "09" as a bad octal number),
// and --pulse-after 0 ends the listener on its first tick.
TEST_F(KestCli, PollCountsAreDecimal) {
  const std::vector<std::vector<std::string>> cases = {
      {"p1", "--pulse-after", "0"},
      {"p2", "--pulse-after", "000", "--poll-ms", "09"},
      {"p3", "--pulse-after", "0", "--poll-ms", "86400000"},
  };
  for (auto args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    args.insert(args.begin(), "poll");
    auto [code, kest] = run(args);
    EXPECT_EQ(code, 0) << kest->err();
    EXPECT_TRUE(kest->out().starts_with("PULSE_TRIGGER (")) << kest->out();
  }
}

// The identity record's project_history lists every project a listener of
// the agent ran in, each once: a start's record used to replace the last one
// before the history was read, so only the newest project was left.
TEST_F(KestCli, ProjectHistoryAccumulatesAcrossListeners) {
  TempDir work;
  for (const char* project : {"projA", "projB", "projA"}) {
    SCOPED_TRACE(project);
    ChildOptions options;
    options.cwd = work.path() / project;
    fs::create_directories(*options.cwd);
    auto [code, kest] = run({"poll", "h1", "--pulse-after", "0"}, options);
    ASSERT_EQ(code, 0) << kest->err();
  }
  const auto info = parse_info(slurp(info_path("h1")));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->project_history, (std::vector<std::string>{"projA", "projB"}));
}

TEST_F(KestCli, VersionAndHelp) {
  auto [code, kest] = run({"--version"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kest->out(), "qel v1.10.11\n");
  for (const char* cmd : {"poll", "stop", "send", "alarm", "unalarm", "peek", "alarms", "purge",
                          "agents", "forget", "home"}) {
    auto [c, k] = run({cmd, "--help"});
    EXPECT_EQ(c, 0) << cmd;
    EXPECT_NE(k->out().find("Usage"), std::string::npos) << cmd;
  }
}

// Looking must leave no trace: peek used to create the agent's spool.
TEST_F(KestCli, PeekOfAnUnknownAgentCreatesNothing) {
  auto [code, kest] = run({"peek", "nobody"});
  EXPECT_EQ(code, 0) << kest->err();
  EXPECT_EQ(kest->out(), "");
  EXPECT_TRUE(fs::is_empty(home_.home()));
}

// Every entry below `root` with its kind, size, time and content, to show
// that a reader left the tree as it found it.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string what = it->is_directory() ? "folder" : "file " + slurp(p);
    what += " @" + std::to_string(fs::last_write_time(p).time_since_epoch().count());
    tree[fs::relative(p, root).generic_string()] = what;
  }
  return tree;
}

// "kest alarms" shows what the poll loop's loader would load, in file order,
// with the target time as a pulse names it, and leaves no trace: no home, no
// pulses folder, no lock file when there is nothing or something to read.
TEST_F(KestCli, AlarmsListsWhatTheLoopWouldLoadAndChangesNothing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    std::string agent;
    std::optional<std::string> file;  // the alarm file of agent a1; nothing = none
    bool home_exists;
    int code;
    std::vector<AlarmEntry> want;
  };
  const std::vector<Case> cases = {
      {"no home at all", "a1", std::nullopt, false, 0, {}},
      {"no alarm file", "a1", std::nullopt, true, 0, {}},
      {"alarms in file order, not by time",
       "a1",
       R"([{"epoch": 1900000000, "message": "later", "purpose": "later"},
           {"epoch": 1700000000, "message": "h\u00e9llo \"q\"\nline 2"},
           {"epoch": -5, "message": "before 1970"}])",
       true,
       0,
       {{1900000000, "later"}, {1700000000, "h\u00e9llo \"q\"\nline 2"}, {-5, "before 1970"}}},
      {"unreadable elements skipped",
       "a1",
       R"([42, {"epoch": 1.5, "message": "fraction"}, {"epoch": "7", "message": "text epoch"},
           {"message": "no epoch"}, {"epoch": 8}, {"epoch": 9, "message": 10},
           {"epoch": 9223372036854775808, "message": "past int64"},
           {"epoch": 9223372036854775807, "message": "last second"}, ["x"],
           {"epoch": 11, "message": "kept"}])",
       true,
       0,
       {{kMax, "last second"}, {11, "kept"}}},
      {"half-written file", "a1", R"([{"epoch": 1700000000, "message": "cut)", true, 0, {}},
      {"not an array", "a1", R"({"epoch": 1700000000, "message": "lone"})", true, 0, {}},
      {"not UTF-8", "a1", "[{\"epoch\": 1, \"message\": \"\xff\"}]", true, 0, {}},
      {"invalid id", "a:b", std::nullopt, true, 64, {}},
      {"device name", "NUL", std::nullopt, true, 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    if (!c.home_exists) fs::remove_all(home.home());
    if (c.file) {
      fs::create_directories(home.home() / "pulses");
      spit(home.home() / "pulses" / "a1.json", *c.file);
    }
    const auto before = tree_of(home.root());
    auto [code, kest] = run({"alarms", c.agent});
    EXPECT_EQ(code, c.code) << kest->err();
    std::vector<AlarmEntry> got;
    std::istringstream lines(kest->out());
    for (std::string line; std::getline(lines, line);) {
      const auto row = nlohmann::ordered_json::parse(line, nullptr, false);
      ASSERT_TRUE(row.is_object()) << line;
      std::vector<std::string> keys;
      for (const auto& [key, value] : row.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "at", "message"})) << line;
      const AlarmEntry entry{row.value("epoch", std::int64_t{0}), row.value("message", "")};
      EXPECT_EQ(row.value("at", ""), local_iso_time(entry.epoch)) << line;
      got.push_back(entry);
    }
    EXPECT_EQ(got, c.want);
    if (c.code == 0) {
      EXPECT_EQ(kest->err(), "");
    }
    EXPECT_EQ(tree_of(home.root()), before);
  }
}

TEST_F(KestCli, SendAlarmPeekAndAgents) {
  EXPECT_EQ(run({"send", "a1", "hello", "--from", "b2"}).first, 0);
  const std::int64_t before = now_secs();
  EXPECT_EQ(run({"alarm", "a1", "+1h", "later"}).first, 0);
  const std::int64_t after = now_secs();
  auto alarms = load_alarms(alarm_path("a1")).entries;
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].message, "later");
  EXPECT_GE(alarms[0].epoch, before + 3600);
  EXPECT_LE(alarms[0].epoch, after + 3600);

  auto [code, peek] = run({"peek", "a1"});
  EXPECT_EQ(code, 0);
  auto row = nlohmann::json::parse(peek->out());
  EXPECT_EQ(row["from_id"], "b2");
  EXPECT_EQ(row["body"], "hello");
  EXPECT_TRUE(row.contains("id") && row.contains("created_at"));

  Child listener({kest_exe().string(), "poll", "c3"});
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("c3") / ".idle-ready"); }));
  auto [acode, agents] = run({"agents", "--live"});
  EXPECT_EQ(acode, 0);
  auto agent = nlohmann::json::parse(agents->out());
  EXPECT_EQ(agent["id"], "c3");
  EXPECT_EQ(agent["pid"], listener.pid());
  EXPECT_EQ(agent["alive"], true);
  EXPECT_TRUE(agent["address"].get<std::string>().starts_with("127.0.0.1:"));
  fs::remove(ready_path("c3"));
  EXPECT_EQ(listener.wait(), 0);
}

// Output that never arrived is a failure: the reader got nothing.
TEST_F(KestCli, OutputThatCannotBeWrittenExits70) {
  ASSERT_TRUE(insert_message("bob", "amy", "hi", kestery_dir()));
  ASSERT_TRUE(register_agent("bob", "127.0.0.1:9", kestery_dir()));
  const std::vector<std::vector<std::string>> cases = {
      {"peek", "bob"}, {"agents"}, {"--version"}, {"send", "--help"}};
  ChildOptions options;
  options.stdout_refuses_writes = true;
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto [code, kest] = run(args, options);
    EXPECT_EQ(code, 70);
    const std::string err = kest->err();
    EXPECT_TRUE(err.starts_with("kest: failed to write to standard output: ")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

// A command that stored nothing must say so: its caller has no other way to
// learn that the message or alarm is lost.
TEST_F(KestCli, SendAndAlarmThatStoreNothingExit1) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* blocker;  // a folder made where a file must go; "" = QEL_HOME is a plain file
    const char* err_prefix;
  };
  const std::vector<Case> cases = {
      {"send, home is a plain file", {"send", "bob", "hi"}, "", "kest send: message not stored: "},
      {"send, spool is a folder",
       {"send", "bob", "hi"},
       "kestery/bob/spool.db",
       "kest send: message not stored: "},
      {"alarm, home is a plain file",
       {"alarm", "bob", "+5m", "hi"},
       "",
       "kest alarm: alarm not stored: Failed to create pulse directory: "},
      {"alarm, alarm file is a folder",
       {"alarm", "bob", "+5m", "hi"},
       "pulses/bob.json",
       "kest alarm: alarm not stored: cannot replace "},
      {"alarm, lock file is a folder",
       {"alarm", "bob", "+5m", "hi"},
       "pulses/bob.json.lock",
       "kest alarm: alarm not stored: cannot lock "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    ChildOptions options;
    if (*c.blocker == '\0') {
      spit(home.root() / "plain", "");
      options.env = {{"QEL_HOME", (home.root() / "plain").string()}};
    } else {
      fs::create_directories(home.home() / c.blocker);
    }
    auto [code, kest] = run(c.args, options);
    EXPECT_EQ(code, 1);
    const std::string err = kest->err();
    EXPECT_TRUE(err.starts_with(c.err_prefix)) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

// Arguments and standard input reach the spool byte for byte. Windows used
// to hand kest its arguments in the ANSI code page ("日本" became "??", which
// passes for an id) and to read standard input as text (cut at 0x1A, CR LF
// made LF).
TEST_F(KestCli, SendKeepsEveryByte) {
  struct Case {
    const char* label;
    std::string to;
    std::optional<std::string> arg;  // the body as an argument; nothing = on standard input
    std::string body;
    std::string stored;  // as a listener reads it: line feeds at the end dropped
  };
  const std::vector<Case> cases = {
      {"non-ASCII id and body", "日本", "héllo 日本 ✓", "héllo 日本 ✓", "héllo 日本 ✓"},
      // \032 is 0x1A, the end of a file read as text.
      {"body on standard input", "b1", std::nullopt, std::string("a\r\nb\032c\0d\r\n", 10),
       std::string("a\r\nb\032c\0d\r", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path input = home_.root() / "input";
    spit(input, c.body);
    std::vector<std::string> args = {"send", c.to};
    if (c.arg) args.push_back(*c.arg);
    ChildOptions options;
    options.stdin_file = input;
    auto [code, kest] = run(args, options);
    EXPECT_EQ(code, 0) << kest->err();
    EXPECT_EQ(kest->err(), "");  // input from a file: no hint for a person
    auto rows = peek_pending(c.to, kestery_dir());
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().body, c.stored);
  }
}

// One size limit whichever way a message goes: what "kest send" stores in a
// spool could also have gone to a listener as one frame (16 MiB, counted
// with the reply line and the final line feed, as the frame counts it).
// Above it nothing is stored or printed, and the exit code says so.
TEST_F(KestCli, SendRefusesWhatNoFrameCouldCarry) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  auto live = kest_poll("live");
  // Listening and registered once it is idle.
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("live") / ".idle-ready"); }, 30s))
      << live->err();
  struct Case {
    const char* label;
    std::string to, from;
    std::size_t payload;  // the frame's payload size for this body and sender
  };
  const std::vector<Case> cases = {
      {"spool, one byte over", "quiet", "b2", kLimit + 1},
      {"spool, no sender, one byte over", "quiet", "", kLimit + 1},
      {"spool, at the limit", "quiet", "b2", kLimit},
      {"spool, no sender, at the limit", "quiet", "", kLimit},
      {"listener, one byte over", "live", "b2", kLimit + 1},
      {"listener, at the limit", "live", "b2", kLimit},
  };
  std::size_t stored = 0;
  std::uintmax_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // "__REPLY_TO__:" + sender + LF, then the body and LF.
    const std::size_t overhead = (c.from.empty() ? 0 : 14 + c.from.size()) + 1;
    const std::string body(c.payload - overhead, 'x');
    const fs::path input = home_.root() / "input";
    spit(input, body);
    std::vector<std::string> args = {"send", "-v", c.to};
    if (!c.from.empty()) args.insert(args.end(), {"--from", c.from});
    ChildOptions options;
    options.stdin_file = input;
    auto [code, kest] = run(args, options);
    const bool fits = c.payload <= kLimit;
    EXPECT_EQ(code, fits ? 0 : 1) << kest->err();
    if (!fits) {
      EXPECT_EQ(kest->err(), "kest send: message not stored: message too large: " +
                                 std::to_string(c.payload) + " bytes (at most 16 MiB)\n");
    } else if (c.to == "live") {
      // Taken by the listener, or (a listener slow with 16 MiB on a loaded
      // machine) stored in its spool and printed from there: it comes out
      // either way, and is the only thing that does.
      const std::string event =
          "<EVENT type=\"msg\" from=\"" + c.from + "\">" + body + "</EVENT>\n";
      ASSERT_TRUE(wait_until([&] { return live->out_bytes() >= event.size(); }, 30s));
      EXPECT_TRUE(live->out().starts_with(event));
      printed = live->out_bytes();
    } else {
      ++stored;
    }
    EXPECT_EQ(live->out_bytes(), printed) << "nothing printed for a refused message";
    const auto rows = peek_pending("quiet", kestery_dir());
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), stored);
    if (fits && c.to == "quiet") {
      EXPECT_EQ(rows->back().body, body);
    }
  }
}

// The names below `root`, without contents or times: what a command created
// or deleted, whatever a database it opened rewrote on the way.
std::set<std::string> names_below(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(fs::relative(it->path(), root).generic_string());
  }
  return names;
}

// "kest stop" deletes the ready file, so the listener ends as documented
// (TERMINATED, exit 0); with --wait it returns only once the process has
// ended, wherever the option and its value stand. A listener that delivered
// at start-up has "BUSY" in its info.json, yet it is running all the same.
TEST_F(KestCli, StopEndsTheRunningListener) {
  struct Case {
    const char* label;
    std::vector<std::string> stop_args;  // after "stop NAME"
    bool waits;
    bool delivered_at_start = false;
  };
  const std::vector<Case> cases = {
      {"no wait", {}, false},
      {"--wait with its default", {"--wait"}, true},
      {"--wait SECONDS", {"--wait", "20"}, true},
      {"--wait=SECONDS", {"--wait=20"}, true},
      {"no wait, info.json says BUSY", {}, false, true},
      {"--wait, info.json says BUSY", {"--wait"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    if (c.delivered_at_start) {
      ASSERT_EQ(run({"send", "s1", "early"}).first, 0);
    }
    Child listener({kest_exe().string(), "poll", "s1"});
    ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("s1") / ".idle-ready"); }))
        << listener.err();
    if (c.delivered_at_start) {
      ASSERT_TRUE(listener.wait_out(">early</EVENT>")) << listener.out();
      ASSERT_FALSE(read_info_pid(agent_dir("s1"))) << "the start-up delivery marks it busy";
    }
    std::vector<std::string> args = {"stop", "s1"};
    args.insert(args.end(), c.stop_args.begin(), c.stop_args.end());
    auto [code, kest] = run(args);
    EXPECT_EQ(code, 0) << kest->err();
    EXPECT_EQ(kest->err(), "");
    EXPECT_EQ(kest->out(), "");
    EXPECT_FALSE(fs::exists(ready_path("s1")));
    if (c.waits) {
      EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(listener.pid())))
          << "--wait returned while the listener still ran";
    }
    EXPECT_EQ(listener.wait(), 0);
    EXPECT_NE(listener.err().find("TERMINATED:s1"), std::string::npos) << listener.err();
  }
}

// Stopping an agent whose listener is not running says so, exits 1 and
// neither creates nor deletes anything: a killed listener's ready file stays
// for the next listener to take over.
TEST_F(KestCli, StopWithNoListenerRunningChangesNothing) {
  struct Case {
    const char* label;
    bool home_exists;
    const char* prepare;  // "", "spooled" (a message waits), "killed" (listener SIGKILLed)
  };
  const std::vector<Case> cases = {
      {"no home at all", false, ""},
      {"home without the agent", true, ""},
      {"agent with only a spooled message", true, "spooled"},
      {"listener killed outright", true, "killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    if (!c.home_exists) fs::remove_all(home.home());
    if (std::string_view(c.prepare) == "spooled") {
      ASSERT_EQ(run({"send", "n1", "waiting"}).first, 0);
    }
    if (std::string_view(c.prepare) == "killed") {
      Child listener({kest_exe().string(), "poll", "n1"});
      ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("n1") / ".idle-ready"); }));
      listener.kill();
      ASSERT_TRUE(listener.wait());
      ASSERT_TRUE(fs::exists(ready_path("n1")));
    }
    const auto before = names_below(home.root());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stop", "n1"}, {"stop", "n1", "--wait", "1"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      auto [code, kest] = run(args);
      EXPECT_EQ(code, 1);
      EXPECT_EQ(kest->err(), "kest stop: no listener of \"n1\" is running\n");
      EXPECT_EQ(names_below(home.root()), before);
    }
  }
}

// A listener that does not end in time (here: stopped by SIGSTOP, so it
// never sees its ready file go) makes "stop --wait" fail with a line that
// names it, after the ready file was deleted all the same.
TEST_F(KestCli, StopWaitReportsAListenerStillRunning) {
  Child listener({kest_exe().string(), "poll", "w1"});
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("w1") / ".idle-ready"); }));
  if (!listener.pause()) GTEST_SKIP() << "this platform cannot stop a process where it is";
  auto [code, kest] = run({"stop", "w1", "--wait", "1"});
  EXPECT_EQ(code, 1);
  const std::string want = "kest stop: the listener of \"w1\" (pid " +
                           std::to_string(listener.pid()) + ") is still running after 1 s;";
  EXPECT_TRUE(kest->err().starts_with(want)) << kest->err();
  EXPECT_EQ(kest->err().find('\n'), kest->err().size() - 1) << kest->err();
  EXPECT_FALSE(fs::exists(ready_path("w1")));
}

// The wait asks until the answer is yes or the limit has passed, and asks
// once more at the limit: a process that ended during the last pause counts.
TEST(StopWait, AsksUntilGoneOrTheLimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* label;
    milliseconds limit;
    milliseconds step;
    int gone_at_ask;  // the ask that first answers yes; 0 = never
    bool want;
    int want_asks;
    milliseconds want_slept;
  };
  const std::vector<Case> cases = {
      {"gone at once", milliseconds(1000), milliseconds(50), 1, true, 1, milliseconds(0)},
      {"gone at the third ask", milliseconds(1000), milliseconds(50), 3, true, 3,
       milliseconds(100)},
      {"never gone", milliseconds(120), milliseconds(50), 0, false, 4, milliseconds(120)},
      {"gone at the ask at the limit", milliseconds(120), milliseconds(50), 4, true, 4,
       milliseconds(120)},
      {"limit 0 still asks once", milliseconds(0), milliseconds(50), 0, false, 1, milliseconds(0)},
      {"limit shorter than a step", milliseconds(30), milliseconds(50), 0, false, 2,
       milliseconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::chrono::steady_clock::time_point now{};
    milliseconds slept{0};
    int asks = 0;
    const WaitClock clock{[&] { return now; },
                          [&](milliseconds d) {
                            now += d;
                            slept += d;
                          }};
    const bool got =
        wait_until_gone([&] { return ++asks == c.gone_at_ask; }, c.limit, c.step, clock);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(asks, c.want_asks);
    EXPECT_EQ(slept, c.want_slept);
  }
}

// "kest home" shows the home the commands use, as an absolute path, and
// creates nothing.
TEST_F(KestCli, HomePrintsTheFolderInUse) {
  struct Case {
    const char* label;
    // Variables set (or, with nullopt, removed); "@" stands for the root.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string want;  // the home printed, below the root
  };
  const std::vector<Case> cases = {
      {"QEL_HOME", {{"QEL_HOME", "@/chosen"}}, "chosen"},
      {"QEL_HOME relative to the working folder", {{"QEL_HOME", "rel/qel"}}, "rel/qel"},
      {"LOCALAPPDATA", {{"QEL_HOME", std::nullopt}, {"LOCALAPPDATA", "@/local"}}, "local/qel"},
      {"empty QEL_HOME counts as unset",
       {{"QEL_HOME", ""}, {"LOCALAPPDATA", "@/local"}},
       "local/qel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    fs::remove_all(home.home());
    ChildOptions options;
    options.cwd = home.root();
    for (auto [name, value] : c.env) {
      if (value && value->starts_with("@")) value = path_text(home.root()) + value->substr(1);
      options.env.emplace_back(name, value);
    }
    auto [code, kest] = run({"home"}, options);
    EXPECT_EQ(code, 0) << kest->err();
    EXPECT_EQ(kest->out(), path_text(home.root() / c.want) + "\n");
    EXPECT_EQ(kest->err(), "");
    EXPECT_TRUE(fs::is_empty(home.root()));
  }
}

// "alive" tells a running listener from a killed one, whose row stays until
// a listener of its name starts again; --live lists only the running ones.
TEST_F(KestCli, AgentsLiveLeavesOutKilledListeners) {
  Child running({kest_exe().string(), "poll", "r1"});
  Child killed({kest_exe().string(), "poll", "k1"});
  for (const char* id : {"r1", "k1"}) {
    ASSERT_TRUE(wait_until([id] { return fs::exists(agent_dir(id) / ".idle-ready"); })) << id;
  }
  killed.kill();
  ASSERT_TRUE(killed.wait());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, bool>> want;  // id, alive
  };
  const std::vector<Case> cases = {
      {{"agents"}, {{"k1", false}, {"r1", true}}},
      {{"agents", "--live"}, {{"r1", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto [code, kest] = run(c.args);
    EXPECT_EQ(code, 0) << kest->err();
    std::vector<std::pair<std::string, bool>> got;
    std::istringstream lines(kest->out());
    for (std::string line; std::getline(lines, line);) {
      const auto row = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(row.is_object()) << line;
      got.emplace_back(row.value("id", ""), row.value("alive", false));
    }
    EXPECT_EQ(got, c.want);
  }
  fs::remove(ready_path("r1"));
  EXPECT_EQ(running.wait(), 0);
}

// names_below without SQLite's companion files, which any reader of a
// database in WAL mode may leave behind: what a command made or removed.
std::set<std::string> store_names_below(const fs::path& root) {
  auto names = names_below(root);
  std::erase_if(names,
                [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  return names;
}

// The JSON lines of a listing, by "id".
std::map<std::string, nlohmann::ordered_json> rows_by_id(const std::string& out) {
  std::map<std::string, nlohmann::ordered_json> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto row = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_TRUE(row.is_object()) << line;
    if (row.is_object()) rows[row.value("id", "")] = row;
  }
  return rows;
}

// Every agent with anything under the home is listed once: one with only a
// spool (a misspelt name), one with only alarms, a running listener, one
// killed outright, a row whose process is long gone. The registry's keys
// come first, as they always did; looking changes nothing.
TEST_F(KestCli, AgentsListsEveryAgentAndWhatWaits) {
  Child live({kest_exe().string(), "poll", "live1"});
  Child killed({kest_exe().string(), "poll", "killed1"});
  for (const char* id : {"live1", "killed1"}) {
    ASSERT_TRUE(wait_until([id] { return fs::exists(agent_dir(id) / ".idle-ready"); })) << id;
  }
  killed.kill();
  ASSERT_TRUE(killed.wait());
  ASSERT_EQ(run({"send", "alcie", "first"}).first, 0);
  ASSERT_EQ(run({"send", "alcie", "second"}).first, 0);
  ASSERT_EQ(run({"alarm", "timer1", "+2h", "later"}).first, 0);
  ASSERT_EQ(run({"alarm", "timer1", "+1h", "sooner"}).first, 0);
  ASSERT_EQ(run({"alarm", "killed1", "1", "overdue"}).first, 0);
  // A pid no process can have.
  ASSERT_TRUE(register_agent("ghost", "127.0.0.1:9", kestery_dir()));
  raw_sql(kestery_dir() / ".registry", "UPDATE agents SET pid = 4294967295 WHERE id = 'ghost'");
  const std::int64_t now = now_secs();

  struct Case {
    std::string id;
    const char* listener;
    std::int64_t waiting;
    std::size_t alarms;
    std::optional<std::int64_t> next_from_now;  // rough: within a minute
  };
  const std::vector<Case> cases = {
      {"alcie", "none", 2, 0, std::nullopt},   {"ghost", "gone", 0, 0, std::nullopt},
      {"killed1", "gone", 0, 1, std::nullopt}, {"live1", "live", 0, 0, std::nullopt},
      {"timer1", "none", 0, 2, 3600},
  };
  const auto before = store_names_below(home_.root());
  auto [code, kest] = run({"agents"});
  ASSERT_EQ(code, 0) << kest->err();
  const auto rows = rows_by_id(kest->out());
  EXPECT_EQ(rows.size(), cases.size()) << kest->out();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(rows.contains(c.id)) << kest->out();
    const auto& row = rows.at(c.id);
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "address", "pid", "started", "alive",
                                              "listener", "waiting", "oldest_created_at", "alarms",
                                              "next_alarm_epoch", "next_alarm_at"}));
    EXPECT_EQ(row["listener"], c.listener);
    EXPECT_EQ(row["alive"], std::string(c.listener) == "live");
    EXPECT_EQ(row["waiting"], c.waiting);
    EXPECT_EQ(row["oldest_created_at"].is_null(), c.waiting == 0);
    if (c.waiting > 0) {
      EXPECT_LE(row["oldest_created_at"].get<std::int64_t>(), now);
    }
    EXPECT_EQ(row["alarms"], c.alarms);
    EXPECT_EQ(row["address"].is_null(), std::string(c.listener) == "none");
    if (c.id == "live1") {
      EXPECT_EQ(row["pid"], live.pid());
    }
    if (c.next_from_now) {
      const auto next = row["next_alarm_epoch"].get<std::int64_t>();
      EXPECT_NEAR(static_cast<double>(next - now), static_cast<double>(*c.next_from_now), 60);
      EXPECT_EQ(row["next_alarm_at"], local_iso_time(next));
    }
  }
  auto [lcode, only_live] = run({"agents", "--live", "--json"});
  EXPECT_EQ(lcode, 0);
  const auto live_rows = rows_by_id(only_live->out());
  EXPECT_EQ(live_rows.size(), 1u) << only_live->out();
  EXPECT_TRUE(live_rows.contains("live1"));
  EXPECT_EQ(store_names_below(home_.root()), before);
  fs::remove(ready_path("live1"));
  EXPECT_EQ(live.wait(), 0);
}

// The alarm file of agent u1 as "kest alarms" lists it, as (epoch, message).
std::vector<AlarmEntry> alarms_of(const std::string& agent) {
  return load_alarms(alarm_path_as_found(agent)).entries;
}

// Cancelling picks alarms by their time, their text, both, or all, never by
// a place in the file; it lists what it removed and keeps everything else,
// other writers' foreign elements included. Nothing picked: exit 1 and the
// file untouched.
TEST_F(KestCli, UnalarmCancelsWhatItsSelectionNames) {
  const std::string file = R"([
  {"epoch": 1900000000, "message": "stand up", "purpose": "stand up"},
  {"epoch": 1900000000, "message": "drink"},
  {"epoch": 1800000000, "message": "stand up"},
  {"note": "not an alarm"},
  {"epoch": 1800000000, "message": "stand up"},
  {"epoch": 1700000000, "message": "stretch", "repeat": "every 15m"},
  {"epoch": 1700000000, "message": "stretch", "repeat": "at 09:00:00 on mon,fri"}
])";
  struct Case {
    const char* label;
    std::vector<std::string> args;  // after "unalarm u1"
    int code;
    std::vector<AlarmEntry> removed;
  };
  const std::vector<Case> cases = {
      {"by Unix seconds",
       {"--at", "1900000000"},
       0,
       {{1900000000, "stand up"}, {1900000000, "drink"}}},
      {"by the time \"alarms\" shows",
       {"--at", local_iso_time(1800000000)},
       0,
       {{1800000000, "stand up"}, {1800000000, "stand up"}}},
      {"by a time with an offset",
       {"--at", "2030-03-17T17:46:40Z"},
       0,
       {{1900000000, "stand up"}, {1900000000, "drink"}}},
      {"by text",
       {"--text", "stand up"},
       0,
       {{1900000000, "stand up"}, {1800000000, "stand up"}, {1800000000, "stand up"}}},
      {"by time and text",
       {"--at", "1900000000", "--text", "stand up"},
       0,
       {{1900000000, "stand up"}}},
      {"all",
       {"--all"},
       0,
       {{1900000000, "stand up"},
        {1900000000, "drink"},
        {1800000000, "stand up"},
        {1800000000, "stand up"},
        {1700000000, "stretch", "every 15m"},
        {1700000000, "stretch", "at 09:00:00 on mon,fri"}}},
      {"by rule as listed", {"--rule", "every 15m"}, 0, {{1700000000, "stretch", "every 15m"}}},
      {"by rule in another form",
       {"--rule", "every 900s"},
       0,
       {{1700000000, "stretch", "every 15m"}}},
      {"by rule and text",
       {"--rule", "at 09:00:00 on fri,mon", "--text", "stretch"},
       0,
       {{1700000000, "stretch", "at 09:00:00 on mon,fri"}}},
      {"by text, repeating or not",
       {"--text", "stretch"},
       0,
       {{1700000000, "stretch", "every 15m"}, {1700000000, "stretch", "at 09:00:00 on mon,fri"}}},
      {"a rule no alarm has", {"--rule", "every 16m"}, 1, {}},
      {"a rule and a one-shot's time", {"--rule", "every 15m", "--at", "1900000000"}, 1, {}},
      {"no such time", {"--at", "1900000001"}, 1, {}},
      {"text is exact", {"--text", "stand"}, 1, {}},
      {"time matches, text does not", {"--at", "1800000000", "--text", "drink"}, 1, {}},
  };
  const std::vector<AlarmEntry> all = {{1900000000, "stand up"},
                                       {1900000000, "drink"},
                                       {1800000000, "stand up"},
                                       {1800000000, "stand up"},
                                       {1700000000, "stretch", "every 15m"},
                                       {1700000000, "stretch", "at 09:00:00 on mon,fri"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(home_.home() / "pulses");
    spit(alarm_path_as_found("u1"), file);
    std::vector<std::string> args = {"unalarm", "u1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto [code, kest] = run(args);
    EXPECT_EQ(code, c.code) << kest->err();
    std::vector<AlarmEntry> listed;
    std::istringstream lines(kest->out());
    for (std::string line; std::getline(lines, line);) {
      const auto row = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(row.is_object()) << line;
      listed.push_back({row.value("epoch", std::int64_t{0}), row.value("message", ""),
                        row.contains("repeat") ? std::optional<std::string>(row.value("repeat", ""))
                                               : std::nullopt});
    }
    EXPECT_EQ(listed, c.removed);
    std::vector<AlarmEntry> left = all;
    for (const auto& r : c.removed) left.erase(std::ranges::find(left, r));
    EXPECT_EQ(alarms_of("u1"), left);
    if (c.code == 0) {
      EXPECT_NE(slurp(alarm_path_as_found("u1")).find("not an alarm"), std::string::npos);
      EXPECT_EQ(kest->err(), "");
    } else {
      EXPECT_EQ(slurp(alarm_path_as_found("u1")), file);
      EXPECT_EQ(kest->err(), "kest unalarm: nothing to cancel: no alarm of \"u1\" matches\n");
    }
  }
}

// What unalarm, purge and forget refuse: a selection that is not one (64),
// a destructive command with nobody to ask (64), an agent with nothing
// (exit 1, nothing created), a listener that runs (forget: exit 1, nothing
// removed), an alarm lock another writer holds (exit 1, file kept).
TEST_F(KestCli, ManagingCommandsRefuseWhatTheyCannotDo) {
  Child listener({kest_exe().string(), "poll", "busy1"});
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("busy1") / ".idle-ready"); }));
  ASSERT_EQ(run({"alarm", "busy1", "+1h", "keep"}).first, 0);
  ASSERT_EQ(run({"alarm", "locked1", "+1h", "keep"}).first, 0);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line starts so
  };
  const std::vector<Case> cases = {
      {"unalarm: no selection", {"unalarm", "busy1"}, 64, "kest: say which alarms to cancel:"},
      {"unalarm: --all and more",
       {"unalarm", "busy1", "--all", "--text", "keep"},
       64,
       "kest: --all cancels every alarm: give it without --at, --text and --rule"},
      {"unalarm: a rule that is none",
       {"unalarm", "busy1", "--rule", "every 0s"},
       64,
       "kest: --rule \"every 0s\": "},
      {"unalarm: a WHEN that is none",
       {"unalarm", "busy1", "--at", "soon"},
       64,
       "kest: --at \"soon\": WHEN is Unix seconds"},
      {"unalarm: invalid id",
       {"unalarm", "a:b", "--all"},
       64,
       "kest: AGENT \"a:b\" is not a valid agent id"},
      {"purge: nobody to ask", {"purge", "busy1"}, 64, "kest: purge cannot be undone: add --yes"},
      {"forget: nobody to ask",
       {"forget", "busy1"},
       64,
       "kest: forget cannot be undone: add --yes"},
      {"purge: invalid id",
       {"purge", "NUL", "--yes"},
       64,
       "kest: AGENT \"NUL\" is not a valid agent id"},
      {"unalarm: agent with nothing",
       {"unalarm", "nobody", "--all"},
       1,
       "kest unalarm: nothing to cancel: \"nobody\" has no alarms"},
      {"purge: agent with nothing",
       {"purge", "nobody", "--yes"},
       1,
       "kest purge: nothing to purge: no message waits for \"nobody\""},
      {"purge: listener's spool, nothing waits",
       {"purge", "busy1", "--yes"},
       1,
       "kest purge: nothing to purge: no message waits for \"busy1\""},
      {"forget: agent with nothing",
       {"forget", "nobody", "-y"},
       1,
       "kest forget: nothing to forget: the home holds nothing of \"nobody\""},
      {"forget: listener runs",
       {"forget", "busy1", "--yes"},
       1,
       "kest forget: the listener of \"busy1\" runs (pid " + std::to_string(listener.pid()) +
           "); end it first with \"kest stop busy1 --wait\""},
      {"unalarm: lock held",
       {"unalarm", "locked1", "--all"},
       1,
       "kest unalarm: nothing cancelled: cannot lock "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<FileLock> held;
    if (std::string_view(c.label) == "unalarm: lock held") {
      auto lock = FileLock::acquire(fs::path(alarm_path("locked1")) += ".lock", 0ms);
      ASSERT_TRUE(lock) << lock.error();
      held.emplace(std::move(*lock));
    }
    // Nothing created or removed; the listener's own files may change.
    const auto others = [&] {
      auto names = store_names_below(home_.root());
      std::erase_if(names, [](const auto& e) { return e.find("busy1") != std::string::npos; });
      return names;
    };
    const auto before = others();
    auto [code, kest] = run(c.args);
    EXPECT_EQ(code, c.code);
    const std::string err = kest->err();
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(kest->out(), "");
    EXPECT_EQ(others(), before);
  }
  EXPECT_EQ(alarms_of("busy1").size(), 1u);
  EXPECT_EQ(alarms_of("locked1").size(), 1u);
  EXPECT_TRUE(fs::exists(agent_dir("busy1")));
  fs::remove(ready_path("busy1"));
  EXPECT_EQ(listener.wait(), 0);
}

// purge drops what waits and says how many; forget removes the folder, the
// alarm file and the registry row of an agent whose listener has ended,
// and the agent is then gone from the listing.
TEST_F(KestCli, PurgeAndForgetRemoveWhatTheySay) {
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_EQ(run({"send", "f1", body}).first, 0);
  }
  ASSERT_EQ(run({"alarm", "f1", "+1h", "later"}).first, 0);
  ASSERT_TRUE(register_agent("f1", "127.0.0.1:9", kestery_dir()));
  raw_sql(kestery_dir() / ".registry", "UPDATE agents SET pid = 4294967295 WHERE id = 'f1'");

  auto [pcode, purge] = run({"purge", "f1", "--yes"});
  EXPECT_EQ(pcode, 0) << purge->err();
  EXPECT_EQ(purge->out(), "purged 3 waiting messages of \"f1\"\n");
  auto rows = peek_pending("f1", kestery_dir());
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(run({"purge", "f1", "--yes"}).first, 1);

  auto [fcode, forget] = run({"forget", "f1", "--yes"});
  EXPECT_EQ(fcode, 0) << forget->err();
  const std::string home = path_text(home_.home());
  EXPECT_EQ(forget->out(), "removed the alarm file " + home +
                               "/pulses/f1.json\n"
                               "removed the folder " +
                               home +
                               "/kestery/f1\n"
                               "removed the registry row (pid 4294967295, 127.0.0.1:9)\n");
  EXPECT_FALSE(fs::exists(agent_dir("f1")));
  EXPECT_FALSE(fs::exists(alarm_path("f1")));
  EXPECT_FALSE(lookup_row("f1", kestery_dir()));
  auto [acode, agents] = run({"agents"});
  EXPECT_EQ(acode, 0);
  EXPECT_EQ(agents->out(), "");
  EXPECT_EQ(run({"forget", "f1", "--yes"}).first, 1);
}

// NO_COLOR set to anything but "" drops the colour codes of the status
// lines; unset or empty, they stay, as hosts expect.
TEST_F(KestCli, NoColorTurnsColourCodesOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& [value, coloured] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    TempHome home;
    ChildOptions options;
    options.env = {{"NO_COLOR", value}};
    auto [code, kest] = run({"poll", "c1", "--pulse-after", "0"}, options);
    EXPECT_EQ(code, 0);
    const std::string err = kest->err();
    const std::string ready = "\u2713 READY:c1 (";
    EXPECT_NE(err.find(ready), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b') != std::string::npos, coloured) << err;
    if (coloured) {
      EXPECT_TRUE(err.starts_with("\x1b[36m" + ready)) << err;
    }
  }
}

// purge beside a listener that is handing messages out, many times over:
// every message is written out by the listener or counted by a purge, never
// both (a purge took a message being handed out) and never neither (lost).
TEST_F(KestCli, PurgeBesideAHandingOutListenerLosesAndDoublesNothing) {
  Child listener({kest_exe().string(), "poll", "pr1", "--poll-ms", "5"});
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("pr1") / ".idle-ready"); }));
  constexpr int kRounds = 25, kPerRound = 20;
  std::int64_t purged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto stored = insert_batch(
        "pr1", "src",
        [round](const BatchView&) -> std::expected<std::vector<std::string>, std::string> {
          std::vector<std::string> bodies;
          for (int i = 0; i < kPerRound; ++i) {
            bodies.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
          }
          return bodies;
        },
        kestery_dir());
    ASSERT_TRUE(stored) << stored.error().text();
    // The listener may hand out from now on, while the purge runs.
    set_idle_ready("pr1");
    auto [code, kest] = run({"purge", "pr1", "--yes"});
    const std::string out = kest->out();
    if (code == 0) {
      ASSERT_TRUE(out.starts_with("purged ")) << out;
      purged += std::stoll(out.substr(7));
    } else {
      EXPECT_EQ(code, 1) << kest->err();
      EXPECT_TRUE(kest->err().starts_with("kest purge: nothing to purge")) << kest->err();
    }
  }
  // What is left goes out; then the listener's output is complete.
  ASSERT_TRUE(wait_until(
      [] {
        set_idle_ready("pr1");
        const auto left = waiting_summary("pr1", kestery_dir());
        return left && left->count == 0;
      },
      30s));
  fs::remove(ready_path("pr1"));
  ASSERT_EQ(listener.wait(), 0);
  const std::string written = listener.out();
  std::int64_t delivered = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const std::string event = ">r" + std::to_string(round) + "-" + std::to_string(i) + "</EVENT>";
      const auto first = written.find(event);
      if (first == std::string::npos) continue;
      ++delivered;
      EXPECT_EQ(written.find(event, first + 1), std::string::npos) << event << " twice";
    }
  }
  EXPECT_EQ(delivered + purged, kRounds * kPerRound)
      << delivered << " written out, " << purged << " purged";
}

// unalarm beside a listener that fires, many times over, at every moment
// of its tick: an alarm reported cancelled never fires, one not cancelled
// (already fired) fired once.
TEST_F(KestCli, UnalarmBesideAFiringListenerNeverFiresWhatItCancelled) {
  Child listener({kest_exe().string(), "poll", "ua1", "--poll-ms", "5"});
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("ua1") / ".idle-ready"); }));
  // Pulses then stay in the spool, to be counted.
  clear_idle_ready("ua1");
  constexpr int kRounds = 30;
  std::vector<bool> cancelled(kRounds, false);
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = "u" + std::to_string(round);
    // Due now, or at the coming second: the cancel lands before, during
    // or after the fire.
    ASSERT_TRUE(write_alarm("ua1", now_secs() + round % 2, text));
    auto [code, kest] = run({"unalarm", "ua1", "--text", text});
    ASSERT_TRUE(code == 0 || code == 1) << kest->err();
    cancelled[round] = code == 0;
  }
  // A last alarm, due no earlier than any other: its pulse proves the
  // listener has fired what was left and reloaded the file since every
  // cancel, so nothing cancelled can fire after it. The fire stores the
  // pulse first and removes the alarm after, so the empty file is waited
  // for too.
  ASSERT_TRUE(write_alarm("ua1", now_secs() + 1, "sentinel"));
  std::vector<PendingRow> rows;
  ASSERT_TRUE(wait_until(
      [&] {
        auto got = peek_pending("ua1", kestery_dir());
        if (got) rows = *got;
        return std::ranges::any_of(rows,
                                   [](const auto& r) { return r.body.ends_with("): sentinel"); }) &&
               alarms_of("ua1").empty();
      },
      30s))
      << slurp(alarm_path("ua1"));
  int fired_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tail = "): u" + std::to_string(round);
    const auto fired =
        std::ranges::count_if(rows, [&](const auto& r) { return r.body.ends_with(tail); });
    EXPECT_EQ(fired, cancelled[round] ? 0 : 1)
        << "u" << round << (cancelled[round] ? " was cancelled" : " was not cancelled");
    fired_total += static_cast<int>(fired);
  }
  fs::remove(ready_path("ua1"));
  EXPECT_EQ(listener.wait(), 0);
  std::cout << "[ info ] " << fired_total << " fired, " << kRounds - fired_total
            << " cancelled first\n";
}

}  // namespace
}  // namespace qel::test
