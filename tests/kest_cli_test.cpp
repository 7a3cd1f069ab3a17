// The kest program's command line, run as a real process, and the WHEN
// parser behind "kest alarm".
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/kestery.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "common/types.h"
#include "kest/new_alarm.h"
#include "kest/stop.h"
#include "kest/when.h"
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
       "a command is required (the commands: poll, stop, send, alarm, peek, alarms, agents, home, "
       "help;"},
      {{"nosuch"},
       "unknown command \"nosuch\" (the commands: poll, stop, send, alarm, peek, alarms, agents, "
       "home, help)"},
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
       "kest: a command is required (the commands: poll, stop, send, alarm, peek, alarms, agents, "
       "home, help; "
       "\"kest help COMMAND\" tells more)"},
      {{"help"}, 0, "", "Subcommands:"},
      {{"help", "alarm"}, 0, "", "WHEN"},
      {{"help", "alarm"}, 0, "", "--at-time HH:MM[:SS]"},
      {{"help", "nosuch"},
       64,
       "kest: unknown command \"nosuch\" (the commands: poll, stop, send, alarm, peek, alarms, "
       "agents, home, help)"},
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
      {{"alarm", "alice", "+99999999999999999999", "x"},
       64,
       "kest: WHEN \"+99999999999999999999\": the delay is too large for the clock: the alarm "
       "time may be at most 9223372036854775807 seconds since 1970"},
      {{"alarm", "alice", "99999999999999999999", "x"},
       64,
       "kest: WHEN \"99999999999999999999\": Unix seconds too large for the clock: they go from "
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

TEST_F(KestCli, VersionAndHelp) {
  auto [code, kest] = run({"--version"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kest->out(), "qel v1.10.11\n");
  for (const char* cmd : {"poll", "stop", "send", "alarm", "peek", "alarms", "agents", "home"}) {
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
  auto [acode, agents] = run({"agents"});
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
  };
  const std::vector<Case> cases = {
      {"non-ASCII id and body", "日本", "héllo 日本 ✓", "héllo 日本 ✓"},
      // \032 is 0x1A, the end of a file read as text.
      {"body on standard input", "b1", std::nullopt, std::string("a\r\nb\032c\0d\r\n", 10)},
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
    EXPECT_EQ(rows->front().body, c.body);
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

}  // namespace
}  // namespace qel::test
