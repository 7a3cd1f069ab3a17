#include "kest/alarms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "support/raw_sql.h"
#include "support/test_support.h"

namespace qel {
// Readable entries in failure messages.
void PrintTo(const AlarmEntry& e, std::ostream* os) {
  *os << "(" << e.epoch << ", \"" << e.message << "\"";
  if (e.repeat) *os << ", repeat \"" << *e.repeat << "\"";
  *os << ")";
}
}  // namespace qel

namespace qel::test {
namespace {

using Entries = std::vector<AlarmEntry>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The text add_alarm writes for one alarm on an empty file.
std::string one_added(std::int64_t epoch, const std::string& message) {
  return "[\n  {\n    \"epoch\": " + std::to_string(epoch) + ",\n    \"message\": \"" + message +
         "\",\n    \"purpose\": \"" + message + "\"\n  }\n]";
}

// Bodies of the agent's waiting spool rows, oldest first.
std::vector<std::string> spooled(const std::string& id) {
  auto rows = peek_pending(id, kestery_dir());
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.body);
  }
  return out;
}

// The message part of a pulse text (after "; fired=<time>): ").
std::string pulse_message(const std::string& body) {
  const auto fired = body.find("; fired=");
  const auto colon = body.find("): ", fired);
  return fired == std::string::npos || colon == std::string::npos ? "<no pulse>"
                                                                  : body.substr(colon + 3);
}

// Runs `body` until it ran within one wall-clock second, so cases at the
// due boundary see the same "now" the code saw. Returns that second.
template <typename Fn>
std::int64_t within_one_second(Fn body) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::int64_t before = now_secs();
    body(before);
    if (now_secs() == before) return before;
  }
  ADD_FAILURE() << "the clock kept crossing a second boundary";
  return 0;
}

// ---- text form ----------------------------------------------------------------

TEST(AlarmStore, AddAlarmOnMissingFileWritesTheSevenLineForm) {
  TempHome home;
  add_alarm("a", 1760011507, "hi");
  EXPECT_EQ(slurp(alarm_path("a")), one_added(1760011507, "hi"));
  EXPECT_FALSE(fs::exists(pulse_dir() / "a.json.tmp"));
}

TEST(AlarmStore, SaveWritesEpochAndMessageOnly) {
  TempHome home;
  const fs::path path = alarm_path("a");
  save_alarms(path, {});
  EXPECT_EQ(slurp(path), "[]");

  add_alarm("a", -5, "x");
  add_alarm("a", 7, "tab\there \"q\" \\ é");
  const auto loaded = load_alarms(path);
  save_alarms(path, loaded.entries);
  EXPECT_EQ(slurp(path),
            "[\n  {\n    \"epoch\": -5,\n    \"message\": \"x\"\n  },\n  {\n    \"epoch\": 7,\n"
            "    \"message\": \"tab\\there \\\"q\\\" \\\\ é\"\n  }\n]");
  EXPECT_EQ(load_alarms(path).entries, loaded.entries);
}

TEST(AlarmStore, RoundTripKeepsEveryEntryInOrder) {
  TempHome home;
  const fs::path path = alarm_path("a");
  const Entries entries = {{kMin, "min"}, {-1, ""},          {0, "zero"},
                           {kMax, "max"}, {5, "line\nfeed"}, {5, "ctl \x01\x1f"},
                           {5, "日本 ✓"}, {-1, ""}};
  save_alarms(path, entries);
  const auto loaded = load_alarms(path);
  EXPECT_EQ(loaded.entries, entries);
  EXPECT_EQ(loaded.mtime, file_mtime(path));
}

TEST(AlarmStore, LoadSkipsWhatItCannotUse) {
  struct Case {
    const char* label;
    std::string text;
    Entries expect;
  };
  const std::string good = R"({"epoch": 1, "message": "ok"})";
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"empty array", "[]", {}},
      {"invalid JSON", "[{\"epoch\": 1,", {}},
      {"object, not array", R"({"epoch": 1, "message": "m"})", {}},
      {"non-UTF-8 bytes", "[" + good + R"(, {"epoch": 2, "message": "\xff"}])", {}},
      {"epoch as string", R"([{"epoch": "5", "message": "s"}, )" + good + "]", {{1, "ok"}}},
      {"epoch 42.5", R"([{"epoch": 42.5, "message": "f"}, )" + good + "]", {{1, "ok"}}},
      {"epoch 1e3", R"([{"epoch": 1e3, "message": "e"}, )" + good + "]", {{1, "ok"}}},
      {"epoch 4.0", R"([{"epoch": 4.0, "message": "d"}, )" + good + "]", {{1, "ok"}}},
      {"epoch above int64",
       R"([{"epoch": 9223372036854775808, "message": "big"}, )" + good + "]",
       {{1, "ok"}}},
      {"epoch below int64",
       R"([{"epoch": -9223372036854775809, "message": "small"}, )" + good + "]",
       {{1, "ok"}}},
      {"int64 limits load",
       R"([{"epoch": 9223372036854775807, "message": "hi"},
           {"epoch": -9223372036854775808, "message": "lo"}])",
       {{kMax, "hi"}, {kMin, "lo"}}},
      {"missing message", R"([{"epoch": 3}, )" + good + "]", {{1, "ok"}}},
      {"message not a string", R"([{"epoch": 3, "message": 3}, )" + good + "]", {{1, "ok"}}},
      {"element not an object", R"([[1, "x"], 7, null, )" + good + "]", {{1, "ok"}}},
      {"negative epoch loads", R"([{"epoch": -86400, "message": "neg"}])", {{-86400, "neg"}}},
      {"other keys ignored",
       R"([{"x": [1], "message": "m", "epoch": 2, "purpose": 0}])",
       {{2, "m"}}},
  };
  TempHome home;
  const fs::path path = alarm_path("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(path, c.text);
    const auto loaded = load_alarms(path);
    EXPECT_EQ(loaded.entries, c.expect);
    EXPECT_TRUE(loaded.mtime.has_value()) << "an existing file has a time";
  }
}

TEST(AlarmStore, LoadOfMissingFileHasNoTime) {
  TempHome home;
  const auto loaded = load_alarms(alarm_path("nobody"));
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_FALSE(loaded.mtime.has_value());
}

TEST(AlarmStore, AddAlarmKeepsForeignElementsAndReplacesUnusableContent) {
  struct Case {
    const char* label;
    std::string before;
    std::string after;
  };
  const std::string appended =
      "  {\n    \"epoch\": 9,\n    \"message\": \"n\",\n"
      "    \"purpose\": \"n\"\n  }\n]";
  const std::vector<Case> cases = {
      {"invalid JSON", "[{", one_added(9, "n")},
      {"object, not array", R"({"epoch": 1, "message": "m"})", one_added(9, "n")},
      {"not UTF-8", "[\"\xc3\"]", one_added(9, "n")},
      {"skipped element kept as it is", R"([{"message":"s","epoch":"5","x":{"a":[1,{}]}}])",
       "[\n  {\n    \"message\": \"s\",\n    \"epoch\": \"5\",\n    \"x\": {\n      \"a\": [\n"
       "        1,\n        {}\n      ]\n    }\n  },\n" +
           appended},
      {"scalars kept", "[1, \"two\", null]", "[\n  1,\n  \"two\",\n  null,\n" + appended},
  };
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(alarm_path("a"), c.before);
    add_alarm("a", 9, "n");
    EXPECT_EQ(slurp(alarm_path("a")), c.after);
  }
}

// Writing a value back recurses once per nesting level; a foreign element
// nested a hundred thousand levels deep must not take the writer down, nor
// cost the alarms beside it.
TEST(AlarmStore, DeeplyNestedForeignElementCostsNoAlarm) {
  TempHome home;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  spit(alarm_path("a"), R"([{"epoch": 1, "message": "ok"}, )" + deep + "]");
  EXPECT_EQ(load_alarms(alarm_path("a")).entries, (Entries{{1, "ok"}}));
  add_alarm("a", 9, "n");
  EXPECT_EQ(load_alarms(alarm_path("a")).entries, (Entries{{1, "ok"}, {9, "n"}}));
  const std::string text = slurp(alarm_path("a"));
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"epoch\": 1,")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with(one_added(9, "n").substr(1))) << "the new alarm comes last";
}

TEST(AlarmStore, AddAlarmRefusesAnInvalidAgentId) {
  TempHome home;
  try {
    add_alarm("../x", 1, "m");
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Invalid agent id: ")) << e.what();
  }
  EXPECT_FALSE(fs::exists(home.home() / "x.json"));
}

// Each writer that cannot write leaves the alarm file as it was and no
// temporary file behind; write_alarm and the loop's save say why.
TEST(AlarmStore, FailedWriteLeavesTheFileUntouched) {
  struct Case {
    const char* label;
    // Writes through one store operation; its error text, "" when it says nothing.
    std::function<std::string(const fs::path&)> write;
    std::string error_part;  // "" for the silent save_alarms
  };
  const std::vector<Case> cases = {
      {"write_alarm",
       [](const fs::path&) {
         auto r = write_alarm("a", 2, "lost");
         return r ? std::string("stored") : r.error();
       },
       "cannot replace "},
      {"save_alarms",
       [](const fs::path& p) {
         save_alarms(p, {});
         return std::string();
       },
       ""},
      {"save_alarms_after_fire",
       [](const fs::path& p) {
         auto r = save_alarms_after_fire(p, {{}, 1, {{1, "keep"}}});
         return r ? std::string("stored") : r.error();
       },
       "cannot replace "},
  };
  TempHome home;
  const fs::path path = alarm_path("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A folder where the file belongs: the rename over it fails.
    fs::remove_all(path);
    fs::create_directories(path / "keep");
    const std::string error = c.write(path);
    if (!c.error_part.empty()) {
      EXPECT_NE(error.find(c.error_part + path_text(path)), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_directory(path / "keep"));
    for (const auto& entry : fs::directory_iterator(pulse_dir())) {
      EXPECT_EQ(entry.path().extension(), entry.path() == path ? ".json" : ".lock")
          << "left behind: " << entry.path();
    }
  }
}

// Equal times would hide a rewrite from a loop that compares them, which
// can happen when the file system's clock is coarse or the file's time lies
// ahead of the clock.
TEST(AlarmStore, EveryWriteLeavesALaterModificationTime) {
  struct Case {
    const char* label;
    void (*write)(const fs::path&);
  };
  const std::vector<Case> cases = {
      {"add_alarm", [](const fs::path&) { add_alarm("a", 1, "m"); }},
      {"save_alarms",
       [](const fs::path& p) {
         save_alarms(p, {{1, "m"}});
       }},
      {"save_alarms_after_fire",
       [](const fs::path& p) {
         ASSERT_TRUE(save_alarms_after_fire(p, {{}, 1, {{1, "m"}}}).has_value());
       }},
  };
  TempHome home;
  const fs::path path = alarm_path("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    save_alarms(path, {{1, "m"}});
    const FileTime ahead{(now_secs() + 3600) * 1'000'000'000};
    ASSERT_TRUE(set_file_mtime(path, ahead));
    c.write(path);
    const auto after = file_mtime(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(after->ns, ahead.ns);
  }
}

// ---- lost alarms --------------------------------------------------------------

TEST(AlarmStore, SaveAfterFireKeepsAlarmsTheLoopNeverSaw) {
  struct Case {
    const char* label;
    std::string on_disk;  // "" = no file
    FireResult fire;
    Entries expect;
  };
  const std::vector<Case> cases = {
      {"added after load",
       R"([{"epoch":1,"message":"fired"},{"epoch":9,"message":"kept"},)"
       R"({"epoch":2,"message":"new","purpose":"new"}])",
       {{{9, "kept"}}, 1, {{1, "fired"}}},
       {{9, "kept"}, {2, "new"}}},
      {"one occurrence per fire",
       R"([{"epoch":1,"message":"d"},{"epoch":1,"message":"d"},{"epoch":1,"message":"D"}])",
       {{}, 1, {{1, "d"}}},
       {{1, "d"}, {1, "D"}}},
      {"fired entry already gone",
       R"([{"epoch":3,"message":"x"}])",
       {{}, 1, {{1, "gone"}}},
       {{3, "x"}}},
      {"no file: the loop's kept entries", "", {{{9, "kept"}}, 1, {{1, "f"}}}, {{9, "kept"}}},
      {"unreadable: the loop's kept entries", "[{", {{{9, "kept"}}, 1, {{1, "f"}}}, {{9, "kept"}}},
  };
  TempHome home;
  const fs::path path = alarm_path("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(path);
    if (!c.on_disk.empty()) spit(path, c.on_disk);
    const auto saved = save_alarms_after_fire(path, c.fire);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->entries, c.expect);
    EXPECT_EQ(load_alarms(path).entries, c.expect);
    EXPECT_EQ(saved->mtime, file_mtime(path));
  }
}

// The loop's cache predates the add; its save after the fire must not be
// what decides the file's content.
TEST(AlarmFiring, DrainKeepsAnAlarmAddedAfterTheLoopLoaded) {
  TempHome home;
  const fs::path path = alarm_path("a");
  add_alarm("a", now_secs() - 1, "due");
  Entries cache = load_alarms(path).entries;
  add_alarm("a", kMax, "added later");
  const DrainOutcome outcome = drain_due_into_cache(cache, "a", path);
  EXPECT_EQ(outcome.fired, 1u);
  EXPECT_EQ(cache, (Entries{{kMax, "added later"}}));
  EXPECT_EQ(load_alarms(path).entries, cache);
  EXPECT_EQ(outcome.saved_mtime, file_mtime(path));
}

// A loop's cache may still hold an alarm the file no longer does: another
// listener of the agent fired it, or someone took it out. The drain fires
// what the file holds under its lock, never what the cache remembers.
TEST(AlarmFiring, DrainFiresOnlyWhatTheFileStillHolds) {
  struct Case {
    const char* label;
    // Acts on the file after the loop loaded its cache.
    std::function<void(const fs::path&)> meanwhile;
    std::vector<std::string> pulses;  // messages stored by the loop's drain
    Entries left;                     // the file and the cache afterwards
  };
  const std::int64_t due = now_secs() - 1;
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, {"d1", "d2"}, {}},
      {"another listener fired both",
       [](const fs::path& p) {
         Entries other = load_alarms(p).entries;
         ASSERT_EQ(drain_due_into_cache(other, "a", p).fired, 2u);
       },
       {},
       {}},
      {"one taken out",
       [due](const fs::path& p) {
         save_alarms(p, {{due, "d2"}});
       },
       {"d2"},
       {}},
      {"all taken out, one added later",
       [](const fs::path& p) {
         save_alarms(p, {{kMax, "later"}});
       },
       {},
       {{kMax, "later"}}},
      {"file removed", [](const fs::path& p) { fs::remove(p); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const fs::path path = alarm_path("a");
    save_alarms(path, {{due, "d1"}, {due, "d2"}});
    Entries cache = load_alarms(path).entries;
    c.meanwhile(path);
    const auto before = spooled("a").size();
    const DrainOutcome outcome = drain_due_into_cache(cache, "a", path);
    std::vector<std::string> messages;
    const auto all = spooled("a");
    for (auto i = before; i < all.size(); ++i) messages.push_back(pulse_message(all[i]));
    EXPECT_EQ(messages, c.pulses);
    EXPECT_EQ(outcome.fired, c.pulses.size());
    EXPECT_EQ(cache, c.left);
    EXPECT_EQ(load_alarms(path).entries, c.left);
  }
}

TEST(AlarmStore, ThreadsAddingAtOnceLoseNothing) {
  TempHome home;
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        add_alarm("a", i, std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> seen;
  for (const auto& e : load_alarms(alarm_path("a")).entries) ++seen[e.message];
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  for (const auto& [message, n] : seen) EXPECT_EQ(n, 1) << message;
}

// No writer goes on without the lock: one that cannot get it within its
// wait writes nothing and says so, and the loop's save leaves the fired
// alarms for a later drain, which removes them without a second pulse.
TEST(AlarmStore, WriterThatCannotLockWritesNothing) {
  TempHome home;
  const fs::path path = alarm_path("a");
  const std::int64_t due = now_secs() - 1;
  save_alarms(path, {{due, "due"}});
  const std::string before = slurp(path);
  const fs::path flag = home.root() / "flag";
  auto holder = std::make_unique<Child>(
      helper_argv("hold_lock", {(pulse_dir() / "a.json.lock").string(), flag.string()}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(flag); })) << holder->err();

  const auto added = write_alarm("a", 1, "not stored", 100ms);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "cannot lock " + path_text(pulse_dir() / "a.json.lock") +
                               ": timed out waiting for the lock");
  const auto saved = save_alarms_after_fire(path, {{}, 1, {{due, "due"}}}, 100ms);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(slurp(path), before) << "nothing written without the lock";

  // The loop's drain: the pulse is stored, the save cannot lock, so the
  // alarm stays in the cache and the file.
  Entries cache = {{due, "due"}};
  FireErrorLog errors;
  FireResult fired = fire_due(cache, "a", &errors);
  EXPECT_EQ(fired.fired, cache);
  EXPECT_EQ(slurp(path), before);
  holder.reset();  // killed: the OS drops its lock

  const DrainOutcome outcome = drain_due_into_cache(cache, "a", path, &errors);
  EXPECT_EQ(outcome.fired, 1u);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(slurp(path), "[]");
  EXPECT_EQ(spooled("a").size(), 1u) << "the pulse was not stored a second time";
}

// ---- firing -----------------------------------------------------------------

// The drain as the poll loop runs it on a cache that mirrors the file.
TEST(AlarmFiring, DrainFiresDueEntriesInArrayOrder) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::int64_t, std::string>> offsets;  // from now
    std::vector<std::string> fired;                             // messages, spool order
    std::vector<std::int64_t> kept;                             // offsets
  };
  const std::vector<Case> cases = {
      {"epoch == now fires", {{0, "now"}}, {"now"}, {}},
      {"now + 1 waits", {{1, "soon"}}, {}, {1}},
      {"array order",
       {{-5, "minus5"}, {60, "later"}, {-10, "minus10"}},
       {"minus5", "minus10"},
       {60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const fs::path path = alarm_path("a");
    Entries cache;
    DrainOutcome outcome;
    std::optional<FileTime> written;
    const std::int64_t now = within_one_second([&](std::int64_t t) {
      fs::remove_all(kestery_dir() / "a");
      fs::remove(path);
      cache.clear();
      for (const auto& [off, msg] : c.offsets) cache.push_back({t + off, msg});
      save_alarms(path, cache);
      written = file_mtime(path);
      outcome = drain_due_into_cache(cache, "a", path);
    });
    Entries kept;
    for (const auto off : c.kept) {
      for (const auto& [o, msg] : c.offsets) {
        if (o == off) kept.push_back({now + off, msg});
      }
    }
    std::vector<std::string> messages;
    for (const auto& body : spooled("a")) messages.push_back(pulse_message(body));
    EXPECT_EQ(messages, c.fired);
    EXPECT_EQ(cache, kept);
    EXPECT_EQ(load_alarms(path).entries, kept);
    EXPECT_EQ(outcome.fired, c.fired.size());
    if (c.fired.empty()) {
      EXPECT_FALSE(outcome.saved_mtime.has_value());
      EXPECT_EQ(file_mtime(path), written) << "nothing fired, nothing written";
    } else {
      EXPECT_EQ(outcome.saved_mtime, file_mtime(path));
    }
    if (kept.empty()) {
      EXPECT_EQ(slurp(path), "[]");
    }
    const auto next = next_alarm_epoch(cache);
    if (kept.empty()) {
      EXPECT_FALSE(next.has_value());
    } else if (now_secs() == now) {
      EXPECT_EQ(next, kept.front().epoch);
    }
  }
}

// A repeating alarm gives one pulse per fire, for the latest period passed,
// and moves on in place to its next time; its rule survives every rewrite.
// One whose rule cannot be read fires once, leaves, and is named once.
TEST(AlarmFiring, RepeatingAlarmsGiveOnePulseAndMoveOn) {
  struct Element {
    std::int64_t offset;  // from now
    std::string message;
    const char* repeat;  // the rule's JSON value, or nullptr
  };
  struct Case {
    const char* label;
    std::vector<Element> file;
    std::vector<std::pair<std::int64_t, std::string>> pulses;  // target offset, message
    std::vector<Element> after;
    bool names_a_rule = false;
  };
  const std::vector<Case> cases = {
      {"three periods and 100 s missed: one pulse, the latest",
       {{-3 * 3600 - 100, "r", "\"every 1h\""}},
       {{-100, "r"}},
       {{3500, "r", "every 1h"}}},
      {"due on its second", {{0, "r", "\"every 15m\""}}, {{0, "r"}}, {{900, "r", "every 15m"}}},
      {"a second early", {{1, "r", "\"every 1s\""}}, {}, {{1, "r", "every 1s"}}},
      {"beside one-shot alarms, in place",
       {{-5, "o", nullptr}, {-2, "r", "\"every 1s\""}, {60, "f", nullptr}},
       {{-5, "o"}, {0, "r"}},
       {{1, "r", "every 1s"}, {60, "f", nullptr}}},
      {"not due, kept with its rule through another's fire",
       {{-1, "o", nullptr}, {30, "r", "\"every 1m\""}},
       {{-1, "o"}},
       {{30, "r", "every 1m"}}},
      {"unreadable rule", {{-3, "bad", "\"every 0s\""}}, {{-3, "bad"}}, {}, true},
      {"rule that is no text", {{-3, "num", "5"}}, {{-3, "num"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const fs::path path = alarm_path("a");
    std::string log;
    std::vector<std::string> first, second;
    const std::int64_t now = within_one_second([&](std::int64_t t) {
      fs::remove_all(kestery_dir() / "a");
      std::string text = "[";
      for (const auto& e : c.file) {
        text += (text.size() > 1 ? "," : "") + std::string("{\"epoch\":") +
                std::to_string(t + e.offset) + ",\"message\":\"" + e.message + "\"" +
                (e.repeat ? std::string(",\"repeat\":") + e.repeat : "") + "}";
      }
      spit(path, text + "]");
      testing::internal::CaptureStderr();
      const auto fired = fire_from_file(path, "a");
      first = spooled("a");
      // Again in the same second: nothing more is due.
      const auto again = fire_from_file(path, "a");
      second = spooled("a");
      log = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(fired.has_value() && again.has_value());
    });
    std::vector<std::string> want;
    for (const auto& [off, msg] : c.pulses) {
      want.push_back("TIMED PULSE (target=" + local_iso_time(now + off) + "; ");
    }
    ASSERT_EQ(first.size(), want.size()) << testing::PrintToString(first);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(first[i].starts_with(want[i])) << first[i] << "\nwanted: " << want[i];
      EXPECT_EQ(pulse_message(first[i]), c.pulses[i].second);
    }
    EXPECT_EQ(second, first) << "a second fire in the same second";
    Entries after;
    for (const auto& e : c.after) {
      after.push_back({now + e.offset, e.message,
                       e.repeat ? std::optional<std::string>(e.repeat) : std::nullopt});
    }
    EXPECT_EQ(load_alarms(path).entries, after);
    const std::string named = "[FIRE-ERROR] unreadable repeat rule ";
    const auto at = log.find(named);
    EXPECT_EQ(at != std::string::npos, c.names_a_rule) << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(named, at + 1), std::string::npos) << "named twice: " << log;
      EXPECT_NE(log.find("\"" + c.file[0].message + "\" for a: it fired once and is removed\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST(AlarmFiring, NextAlarmEpochIgnoresDueEntries) {
  const std::int64_t now = now_secs();
  EXPECT_EQ(next_alarm_epoch({{now - 100, "due"}, {now + 500, "b"}, {now + 300, "a"}}), now + 300);
  EXPECT_FALSE(next_alarm_epoch({{now - 1, "due"}, {kMin, "old"}}).has_value());
  EXPECT_FALSE(next_alarm_epoch({}).has_value());
}

// The pulse text for any epoch, calendar date or not, and any message.
TEST(AlarmFiring, PulseTextCarriesBothTimesAndTheMessageVerbatim) {
  struct Case {
    const char* label;
    std::int64_t epoch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"recent", 1760011507, "mid-iter-fire-me"},
      {"parenthesis and colon", 1760011507, "a) b: c"},
      {"empty message", 0, ""},
      {"multi-line", -1, "line one\nline two; fired=x): y"},
      {"negative far", -62167219201, "before year 0"},
      {"int64 min", kMin, "min"},
      {"int64 max", kMax, "max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    testing::internal::CaptureStderr();
    const std::int64_t before = now_secs();
    fire_alarm({c.epoch, c.message}, "a");
    const std::int64_t after = now_secs();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto rows = peek_pending("a", kestery_dir());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().from_id, "a");
    const std::string& body = rows->front().body;
    const std::string target = local_iso_time(c.epoch);
    EXPECT_FALSE(target.empty());
    bool matched = false;
    for (std::int64_t t = before; t <= after; ++t) {
      matched |= body == "TIMED PULSE (target=" + target + "; fired=" + local_iso_time(t) +
                             "): " + c.message;
    }
    EXPECT_TRUE(matched) << body;
    EXPECT_EQ(pulse_message(body), c.message);
  }
}

// A pulse that cannot be stored keeps its alarm in the cache and the file;
// the failure is logged once for the whole run of failed drains, and the
// alarm fires once the spool takes it.
TEST(AlarmFiring, AlarmWhosePulseCannotBeStoredStaysAndFiresLater) {
  struct Case {
    const char* label;
    void (*break_spool)();
    void (*mend_spool)();
    std::string line_head;
  };
  const std::vector<Case> cases = {
      {"folder is a plain file",
       [] {
         fs::create_directories(kestery_dir());
         spit(kestery_dir() / "a", "a plain file where the agent folder belongs");
       },
       [] { fs::remove(kestery_dir() / "a"); }, "[FIRE-ERROR] spool write failed for a: "},
      {"spool is not a database",
       [] {
         fs::create_directories(kestery_dir() / "a");
         spit(spool_file("a", kestery_dir()), std::string(4096, 'x'));
       },
       [] { fs::remove(spool_file("a", kestery_dir())); },
       "[FIRE-ERROR] spool write failed for a: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const fs::path path = alarm_path("a");
    const std::int64_t now = now_secs();
    const Entries file = {{now - 1, "first"}, {now + 3600, "later"}, {now - 2, "second"}};
    save_alarms(path, file);
    c.break_spool();
    testing::internal::CaptureStderr();
    AlarmWatch watch = AlarmWatch::start(path, "a");
    for (int drain = 0; drain < 3; ++drain) watch.drain();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(c.line_head)) << err;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1)
        << "one line for the start-up scan and three drains that failed: " << err;
    EXPECT_EQ(watch.entries(), file);
    EXPECT_EQ(load_alarms(path).entries, file);
    EXPECT_FALSE(watch.fire_waiting()) << "no tight retry while the spool refuses";

    c.mend_spool();
    watch.drain();
    watch.settle();
    EXPECT_EQ(watch.entries(), (Entries{{now + 3600, "later"}}));
    EXPECT_EQ(load_alarms(path).entries, watch.entries());
    std::vector<std::string> messages;
    for (const auto& body : spooled("a")) messages.push_back(pulse_message(body));
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));

    // A new run of failures is logged again.
    fs::remove_all(kestery_dir() / "a");
    c.break_spool();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fire_alarm({now, "third"}, "a", nullptr));
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(c.line_head));
  }
}

TEST(AlarmFiring, FatalErrorInTheSpoolWriteIsContained) {
  TempHome home;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(fire_alarm({now_secs(), "x"}, "bad:id"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[FIRE-PANIC] bad:id: spool write aborted\n");
}

TEST(AlarmFiring, TraceLinesOnlyWhileTracing) {
  struct Case {
    const char* label;
    std::optional<std::string> trace;
    bool on;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, false}, {"empty", "", false},
      {"zero", "0", false},           {"one", "1", true},
      {"yes", "yes", true},
  };
  const std::string message = "say \"hi\"\\\tnow";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    ScopedEnv env{{"QEL_TRACE", c.trace}};
    const fs::path path = alarm_path("a");

    Entries empty;
    testing::internal::CaptureStderr();
    drain_due_into_cache(empty, "a", path);
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, c.on ? "[DRAIN-DEBUG] called with 0 entries\n"
                            "[DRAIN-DEBUG] cache empty, returning early\n"
                          : "");
    EXPECT_FALSE(fs::exists(path)) << "an empty drain touches no file";

    std::string err;
    const std::int64_t now = within_one_second([&](std::int64_t) {
      fs::remove_all(kestery_dir() / "a");
      Entries cache = {{1000, message}, {kMax, "later"}};
      save_alarms(path, cache);
      testing::internal::CaptureStderr();
      drain_due_into_cache(cache, "a", path);
      err = testing::internal::GetCapturedStderr();
    });
    const std::string expect =
        "[DRAIN-DEBUG] called with 2 entries\n"
        "[DRAIN-DEBUG] now_secs()=" +
        std::to_string(now) + ", entries: [(1000, \"say \\\"hi\\\"\\\\\\tnow\"), (" +
        std::to_string(kMax) +
        ", \"later\")]\n"
        "[FIRE] epoch=1000 target=" +
        local_iso_time(1000) + " message=" + message +
        "\n"
        "[FIRE] spooled to a\n"
        "[DRAIN-DEBUG] fired=1, remaining=1\n";
    EXPECT_EQ(err, c.on ? expect : "");
  }
}

// A fire stored but not yet saved out of the alarm file leaves a mark (the
// spool's last row id before it). While the mark is there, a pulse after
// it for the same target second and message (waiting or delivered, created
// no earlier than that second) marks one alarm as fired: the fire removes
// it without storing it again. Anything else is a different alarm and fires.
TEST(AlarmFiring, FireDoesNotStoreAPulseAgain) {
  struct Stored {
    std::int64_t target_offset;  // from the due second
    std::string message;
    std::int64_t created_offset;  // from the due second
    std::string from = "a";
    bool delivered = false;
  };
  struct Case {
    const char* label;
    std::vector<Stored> stored;
    std::optional<std::size_t> mark;  // stored rows from before the mark; none: no mark
    std::vector<std::string> due;     // messages of the alarms due at the due second
    std::vector<std::string> new_pulses;
  };
  const std::vector<Case> cases = {
      {"nothing stored yet", {}, std::nullopt, {"m"}, {"m"}},
      {"nothing stored, a mark", {}, 0, {"m"}, {"m"}},
      {"stored and waiting", {{0, "m", 0}}, 0, {"m"}, {}},
      {"stored and delivered", {{0, "m", 3, "a", true}}, 0, {"m"}, {}},
      {"stored, but no mark: an alarm added again", {{0, "m", 0}}, std::nullopt, {"m"}, {"m"}},
      {"stored before the mark", {{0, "m", 0}, {0, "other", 0}}, 1, {"m", "other"}, {"m"}},
      {"one pulse, two identical alarms", {{0, "m", 0}}, 0, {"m", "m"}, {"m"}},
      {"two pulses, two identical alarms", {{0, "m", 1}, {0, "m", 1}}, 0, {"m", "m"}, {}},
      {"created a second before the alarm's", {{0, "m", -1}}, 0, {"m"}, {"m"}},
      {"other target second", {{-1, "m", 0}, {1, "m", 0}}, 0, {"m"}, {"m"}},
      {"other message", {{0, "m2", 0}, {0, "", 0}}, 0, {"m"}, {"m"}},
      {"message with a pulse's own punctuation",
       {{0, "a) b: c; fired=x): y", 0}},
       0,
       {"a) b: c; fired=x): y", "a) b"},
       {"a) b"}},
      {"from another sender", {{0, "m", 0, "b"}}, 0, {"m"}, {"m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const std::int64_t due = now_secs() - 10;
    const fs::path db = spool_file("a", kestery_dir());
    const fs::path mark = agent_dir("a") / ".pulses-unsaved";
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      const Stored& st = c.stored[i];
      const std::string body = "TIMED PULSE (target=" + local_iso_time(due + st.target_offset) +
                               "; fired=" + local_iso_time(due) + "): " + st.message;
      ASSERT_TRUE(insert_message("a", st.from, body, kestery_dir()).has_value());
      raw_sql(db, "UPDATE messages SET created_at = " + std::to_string(due + st.created_offset) +
                      ", delivered = " + (st.delivered ? "1" : "0") +
                      " WHERE id = (SELECT max(id) FROM messages)");
    }
    if (c.mark) spit(mark, std::to_string(*c.mark));  // ids count from 1
    const auto before = peek_pending("a", kestery_dir());
    ASSERT_TRUE(before.has_value());
    Entries alarms;
    for (const auto& m : c.due) alarms.push_back({due, m});
    alarms.push_back({kMax, "later"});
    const FireResult fired = fire_due(alarms, "a");
    EXPECT_EQ(fired.fired_count, c.due.size()) << "every due alarm counts as fired";
    EXPECT_EQ(fired.kept, (Entries{{kMax, "later"}}));
    std::vector<std::string> added;
    const auto after = peek_pending("a", kestery_dir());
    ASSERT_TRUE(after.has_value());
    for (std::size_t i = before->size(); i < after->size(); ++i) {
      added.push_back(pulse_message((*after)[i].body));
    }
    EXPECT_EQ(added, c.new_pulses);
    EXPECT_TRUE(fs::exists(mark)) << "stored, not yet saved";
  }
}

// The mark lasts from the fire until the save that removes its alarms; a
// save that could not lock leaves it for the next drain.
TEST(AlarmFiring, UnsavedMarkLastsUntilTheSave) {
  TempHome home;
  const fs::path path = alarm_path("a");
  const fs::path mark = agent_dir("a") / ".pulses-unsaved";
  const std::int64_t due = now_secs() - 1;
  save_alarms(path, {{due, "m"}});
  Entries cache = {{due, "m"}};
  EXPECT_EQ(drain_due_into_cache(cache, "a", path).fired, 1u);
  EXPECT_FALSE(fs::exists(mark)) << "saved: nothing stored is left unsaved";

  // Added again, identical, after that fire was saved: a new alarm.
  save_alarms(path, {{due, "m"}});
  cache = {{due, "m"}};
  EXPECT_EQ(drain_due_into_cache(cache, "a", path).fired, 1u);
  EXPECT_EQ(spooled("a").size(), 2u);
  EXPECT_EQ(slurp(path), "[]");
}

// The loop's drain stores an alarm's pulse and leaves the alarm in its file,
// with the mark beside the spool, so that the event can go out before
// anything else; settle() then takes the alarm out. Whatever happens in
// between, each alarm gives one pulse and the file ends without it.
TEST(AlarmFiring, DrainStoresThePulseAndSettleTakesTheAlarmOut) {
  struct Case {
    const char* label;
    // Runs between the drain and the settle; the second the drain fired as.
    std::function<void(std::int64_t)> between;
    std::vector<std::string> pulses;  // every pulse stored in the end, in order
    bool lock_held_at_first_settle = false;
  };
  const std::vector<Case> cases = {
      {"nothing", [](std::int64_t) {}, {"m"}},
      {"another listener fires and saves",
       [](std::int64_t) {
         auto other = fire_from_file(alarm_path("a"), "a");
         ASSERT_TRUE(other.has_value()) << other.error();
         EXPECT_EQ(other->fired, 1u) << "taken as fired by the mark";
       },
       {"m"}},
      {"the first settle cannot lock", [](std::int64_t) {}, {"m"}, true},
      {"an alarm added, due already",
       [](std::int64_t as_of) { ASSERT_TRUE(write_alarm("a", as_of, "added").has_value()); },
       {"m", "added"}},
      {"an alarm whose second began since",
       [](std::int64_t as_of) {
         ASSERT_TRUE(write_alarm("a", as_of + 1, "next").has_value());
         ASSERT_TRUE(wait_until([&] { return now_secs() > as_of; }, 30s));
       },
       {"m", "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const fs::path path = alarm_path("a");
    const fs::path mark = agent_dir("a") / ".pulses-unsaved";
    const std::int64_t later = now_secs() + 3600;
    ASSERT_TRUE(write_alarm("a", later, "later").has_value());
    AlarmWatch watch = AlarmWatch::start(path, "a");
    const std::int64_t as_of = now_secs();
    ASSERT_TRUE(write_alarm("a", as_of, "m").has_value());
    watch.refresh();
    watch.drain();
    ASSERT_EQ(spooled("a").size(), 1u) << "the pulse is stored by the drain";
    EXPECT_EQ(load_alarms(path).entries.size(), 2u) << "its alarm is still in the file";
    EXPECT_TRUE(fs::exists(mark)) << "and marked";

    c.between(as_of);
    if (c.lock_held_at_first_settle) {
      auto held = FileLock::acquire(pulse_dir() / "a.json.lock", 10s);
      ASSERT_TRUE(held.has_value()) << held.error();
      watch.settle();
      EXPECT_EQ(load_alarms(path).entries.size(), 2u) << "not settled without the lock";
      EXPECT_TRUE(fs::exists(mark));
    }
    watch.settle();
    // What became due after the drain's second fires at the next drain.
    watch.drain();
    watch.settle();
    std::vector<std::string> pulses;
    for (const auto& body : spooled("a")) pulses.push_back(pulse_message(body));
    EXPECT_EQ(pulses, c.pulses);
    EXPECT_EQ(load_alarms(path).entries, (Entries{{later, "later"}}));
    EXPECT_EQ(watch.entries(), (Entries{{later, "later"}}));
    EXPECT_TRUE(watch.up_to_date());
    EXPECT_FALSE(fs::exists(mark)) << "settled: nothing stored is left unsaved";
  }
}

// ---- many writers, one loop ---------------------------------------------------

// Waits for the start file args[2], then adds args[1] alarms for agent
// args[0], due at once, with messages "<args[3]>-<i>".
QEL_TEST_HELPER(add_alarms) {
  if (!wait_until([&] { return fs::exists(args.at(2)); }, 30s)) return 2;
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i)
    add_alarm(args.at(0), now_secs(), args.at(3) + "-" + std::to_string(i));
  return 0;
}

// Several processes add alarms while this one runs the poll loop's own alarm
// watch (the start-up scan, then on every tick a reload when the modification
// time changed and a drain): every alarm must fire exactly once, and the file
// must end empty.
TEST(AlarmFiring, ConcurrentWritersAndTheLoopLoseNothing) {
  TempHome home;
  constexpr int kChildren = 4, kEach = 25;
  const std::string id = "busy";
  const fs::path path = alarm_path(id);
  const fs::path go = home.root() / "go";
  std::vector<std::unique_ptr<Child>> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(std::make_unique<Child>(helper_argv(
        "add_alarms", {id, std::to_string(kEach), go.string(), "c" + std::to_string(c)})));
  }
  spit(go, "");

  AlarmWatch watch = AlarmWatch::start(path, id);
  const bool settled = wait_until(
      [&] {
        bool running = false;
        for (auto& child : children) running |= !child->wait(0ms).has_value();
        watch.refresh();
        watch.drain();
        watch.settle();
        return !running && watch.entries().empty() && watch.up_to_date();
      },
      90s);  // under the runner's 120 s, so a stuck loop is reported, not killed
  ASSERT_TRUE(settled) << "the loop never caught up";
  for (auto& child : children) EXPECT_EQ(child->wait(0ms), 0) << child->err();

  std::map<std::string, int> fired;
  for (const auto& body : spooled(id)) ++fired[pulse_message(body)];
  EXPECT_EQ(fired.size(), std::size_t{kChildren * kEach});
  for (const auto& [message, n] : fired) EXPECT_EQ(n, 1) << message;
  EXPECT_EQ(slurp(path), "[]");
}

}  // namespace
}  // namespace qel::test
