/*
 * Exercises the alarm store and its firing path against real files: alarms go in through add_alarm
 * or save_alarms, come back through load_alarms, and leave through a drain that spools a pulse and
 * rewrites the file. Raw text is planted with spit and checked with slurp, so the on-disk format
 * is pinned as well as the parsed entries. Timing cases take their epochs from the current clock
 * and rerun when a second boundary is crossed. The later tests add contention from threads, a
 * stuck lock holder and child processes, where the shared state is the alarm file, its lock and
 * its modification time.
 */
#include "kest/new_alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "support/test_support.h"

namespace qel {
// Readable entries in failure messages.
void PrintTo(const AlarmEntry& e, std::ostream* os) {
  *os << "(" << e.epoch << ", \"" << e.message << "\")";
}
}  // namespace qel

namespace qel::test {
namespace {

using Entries = std::vector<AlarmEntry>;
// These limits double as test alarms: kMin is long past due, while kMax stays in the future and so
// survives a drain.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The text add_alarm writes for one alarm on an empty file.
std::string one_added(std::int64_t epoch, const std::string& message) {
  // The message goes in without escaping, so callers must pass text that needs none in JSON. It
  // appears twice because add_alarm also writes it as "purpose", and the text ends at "]" with no
  // newline.
  return "[\n  {\n    \"epoch\": " + std::to_string(epoch) + ",\n    \"message\": \"" + message +
         "\",\n    \"purpose\": \"" + message + "\"\n  }\n]";
}

// Bodies of the agent's waiting spool rows, oldest first.
std::vector<std::string> spooled(const std::string& id) {
  auto rows = peek_pending(id, kestery_dir());
  // A failed read is recorded as a test failure but does not stop the caller, which then gets an
  // empty list.
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.body);
  }
  return out;
}

// The message part of a pulse text (after "; fired=<time>): ").
std::string pulse_message(const std::string& body) {
  // The first "; fired=" is the real one, because the message comes last in the body. A message
  // that itself holds "; fired=x): y" is therefore returned whole. If the marker is missing, the
  // second search starts at npos and also finds nothing.
  const auto fired = body.find("; fired=");
  const auto colon = body.find("): ", fired);
  return fired == std::string::npos || colon == std::string::npos ? "<no pulse>"
                                                                  : body.substr(colon + 3);
}

// Runs `body` until it ran within one wall-clock second, so cases at the
// due boundary see the same "now" the code saw. Returns that second.
template <typename Fn>
std::int64_t within_one_second(Fn body) {
  // The body may run up to five times, so it has to reset whatever an earlier attempt left behind:
  // spool rows, files, caches and captured output.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::int64_t before = now_secs();
    body(before);
    // Equal readings before and after mean that clock reads inside the body gave this same second,
    // so exact expectations can be built from it.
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
  // The temporary file must have been renamed into place, not left beside the alarm file.
  EXPECT_FALSE(fs::exists(pulse_dir() / "a.json.tmp"));
}

TEST(AlarmStore, SaveWritesEpochAndMessageOnly) {
  TempHome home;
  const fs::path path = alarm_path("a");
  // An empty list is still written out, as a bare "[]", rather than removing the file.
  save_alarms(path, {});
  EXPECT_EQ(slurp(path), "[]");

  add_alarm("a", -5, "x");
  add_alarm("a", 7, "tab\there \"q\" \\ é");
  const auto loaded = load_alarms(path);
  // add_alarm stored a "purpose" key in both entries, but a loaded entry carries just epoch and
  // message. Saving what was loaded therefore drops the key, which the expected text below shows.
  save_alarms(path, loaded.entries);
  EXPECT_EQ(slurp(path),
            "[\n  {\n    \"epoch\": -5,\n    \"message\": \"x\"\n  },\n  {\n    \"epoch\": 7,\n"
            "    \"message\": \"tab\\there \\\"q\\\" \\\\ é\"\n  }\n]");
  EXPECT_EQ(load_alarms(path).entries, loaded.entries);
}

TEST(AlarmStore, RoundTripKeepsEveryEntryInOrder) {
  TempHome home;
  const fs::path path = alarm_path("a");
  // The list is unsorted, repeats {-1, ""} and has three entries at epoch 5, so a store that
  // sorted or merged entries would fail here. The control characters and the line feed also have
  // to survive JSON escaping.
  const Entries entries = {{kMin, "min"}, {-1, ""},          {0, "zero"},
                           {kMax, "max"}, {5, "line\nfeed"}, {5, "ctl \x01\x1f"},
                           {5, "日本 ✓"}, {-1, ""}};
  save_alarms(path, entries);
  const auto loaded = load_alarms(path);
  EXPECT_EQ(loaded.entries, entries);
  // The time returned with the entries must be the file's own, since the loop later compares it to
  // decide whether to reload.
  EXPECT_EQ(loaded.mtime, file_mtime(path));
}

TEST(AlarmStore, LoadSkipsWhatItCannotUse) {
  struct Case {
    const char* label;
    std::string text;
    Entries expect;
  };
  // This usable element stands beside a bad one in many cases, to tell skipping one element from
  // giving up on the whole array. Numbers must be written as integers: 4.0 and 1e3 are skipped
  // although their values are whole.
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
    // Even content that yields no entries reports a time, so an unusable file can be told from a
    // missing one.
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
  // This is the tail expected after elements that were already in the array. Loading ignores such
  // foreign elements, but adding must write them back with their keys in the original order,
  // changing only the layout. Content that is not a usable array is replaced by a fresh one
  // instead.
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
  // The brackets balance, so this is well-formed JSON and only its depth is unusual.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  spit(alarm_path("a"), R"([{"epoch": 1, "message": "ok"}, )" + deep + "]");
  EXPECT_EQ(load_alarms(alarm_path("a")).entries, (Entries{{1, "ok"}}));
  add_alarm("a", 9, "n");
  EXPECT_EQ(load_alarms(alarm_path("a")).entries, (Entries{{1, "ok"}, {9, "n"}}));
  const std::string text = slurp(alarm_path("a"));
  // Only the two ends of the text are checked, which leaves open what becomes of the deep element
  // between them. The substr(1) below drops the opening bracket from the expected text, because
  // here the new alarm follows other elements.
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

// A write whose temporary file cannot be made leaves the alarm file as it
// was, and tells nobody.
TEST(AlarmStore, FailedWriteLeavesTheFileUntouched) {
  TempHome home;
  const fs::path path = alarm_path("a");
  save_alarms(path, {{1, "keep"}});
  const std::string before = slurp(path);
  fs::create_directory(pulse_dir() / "a.json.tmp");  // blocks the temporary file
  // The call returns normally although its alarm is dropped; the unchanged file is the only sign.
  add_alarm("a", 2, "lost");
  EXPECT_EQ(slurp(path), before);
  save_alarms(path, {});
  EXPECT_EQ(slurp(path), before);

  TempDir dir;
  const fs::path odd = dir.path() / "alarms";  // temporary name: "alarms.tmp"
  fs::create_directory(dir.path() / "alarms.tmp");
  save_alarms(odd, {{1, "x"}});
  EXPECT_FALSE(fs::exists(odd));
}

// Equal times would hide a rewrite from a loop that compares them, which
// can happen when the file system's clock is coarse or the file's time lies
// ahead of the clock.
TEST(AlarmStore, EveryWriteLeavesALaterModificationTime) {
  struct Case {
    const char* label;
    // The add_alarm case ignores the path because it works from the agent id, and alarm_path("a")
    // is the same file.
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
         (void)save_alarms_after_fire(p, {{}, 1, {{1, "m"}}});
       }},
  };
  TempHome home;
  const fs::path path = alarm_path("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case with the same single entry, so the fire case has something to remove.
    save_alarms(path, {{1, "m"}});
    // One hour ahead, turned from seconds into nanoseconds. A write that merely took the current
    // clock would end up about an hour earlier than this, so the writer has to move the time past
    // the old one by itself.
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
    // In the order used below, a fire result holds the entries the loop kept, the number fired,
    // and the entries that fired.
    FireResult fire;
    Entries expect;
  };
  // The file is the authority when it can be read: fired entries are taken out of it one for one,
  // and the rest stays. With {1, "d"} on disk twice and fired once, one copy remains, and {1, "D"}
  // stays because the message must match exactly. The kept list is used only when there is no
  // readable file.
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
    // Without this, the "no file" case would find the file saved by the case before it.
    fs::remove(path);
    if (!c.on_disk.empty()) spit(path, c.on_disk);
    const LoadedAlarms saved = save_alarms_after_fire(path, c.fire);
    EXPECT_EQ(saved.entries, c.expect);
    EXPECT_EQ(load_alarms(path).entries, c.expect);
    // The returned time must belong to the file just written, or the loop would take its own save
    // for someone else's change.
    EXPECT_EQ(saved.mtime, file_mtime(path));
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
  // The cache held only "due" when the drain began. The later alarm reaches it through the save,
  // which merges with the file and hands the result back, so no separate reload is needed.
  EXPECT_EQ(cache, (Entries{{kMax, "added later"}}));
  EXPECT_EQ(load_alarms(path).entries, cache);
  EXPECT_EQ(outcome.saved_mtime, file_mtime(path));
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
  // The two checks complement each other: 4 × 20 = 80 distinct messages shows that none was lost,
  // and a count of one shows that none was written twice. Epochs repeat across the threads, so
  // only the messages identify an alarm.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  for (const auto& [message, n] : seen) EXPECT_EQ(n, 1) << message;
}

// A holder that never lets go delays a writer by kLockWait, not for ever.
TEST(AlarmStore, StuckLockHolderDelaysButDoesNotBlockWriters) {
  TempHome home;
  const fs::path path = alarm_path("a");
  const fs::path flag = home.root() / "flag";
  Child holder(helper_argv("hold_lock", {(pulse_dir() / "a.json.lock").string(), flag.string()}));
  // The flag tells that the other process has the lock. Adding before that could succeed without
  // any contention and prove nothing.
  ASSERT_TRUE(wait_until([&] { return fs::exists(flag); })) << holder.err();
  add_alarm("a", 1, "through");
  // After the wait runs out the writer goes ahead without the lock, so the alarm is delayed but
  // still stored.
  EXPECT_EQ(load_alarms(path).entries, (Entries{{1, "through"}}));
}

// ---- firing -----------------------------------------------------------------

// The drain as the poll loop runs it on a cache that mirrors the file.
TEST(AlarmFiring, DrainFiresDueEntriesInArrayOrder) {
  struct Case {
    const char* label;
    // Offsets are used because the second that counts as "now" is known only once an attempt has
    // run.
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
      // Clears what a discarded attempt spooled; otherwise its pulses would be counted along with
      // those of the final one.
      fs::remove_all(kestery_dir() / "a");
      fs::remove(path);
      cache.clear();
      for (const auto& [off, msg] : c.offsets) cache.push_back({t + off, msg});
      save_alarms(path, cache);
      // Taken between the save and the drain, so a later difference can come only from the drain.
      written = file_mtime(path);
      outcome = drain_due_into_cache(cache, "a", path);
    });
    Entries kept;
    for (const auto off : c.kept) {
      for (const auto& [o, msg] : c.offsets) {
        // Rebuilds the entry from the second of the accepted attempt: offset 60 becomes now + 60,
        // the same epoch the body stored as t + 60.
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
      // next_alarm_epoch is compared only while the same second lasts. One second later the "now +
      // 1" entry would itself be due and no longer count as next.
      EXPECT_EQ(next, kept.front().epoch);
    }
  }
}

TEST(AlarmFiring, NextAlarmEpochIgnoresDueEntries) {
  const std::int64_t now = now_secs();
  // The answer is the earliest future epoch, not the first in the list: now + 300 wins although
  // now + 500 stands before it.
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
    // The fired time is read inside fire_alarm, so any second from before to after is accepted.
    // The target time is fixed by the epoch and must match exactly.
    for (std::int64_t t = before; t <= after; ++t) {
      matched |= body == "TIMED PULSE (target=" + target + "; fired=" + local_iso_time(t) +
                             "): " + c.message;
    }
    EXPECT_TRUE(matched) << body;
    EXPECT_EQ(pulse_message(body), c.message);
  }
}

TEST(AlarmFiring, SpoolThatCannotOpenIsLoggedAndTheDrainGoesOn) {
  TempHome home;
  const fs::path path = alarm_path("a");
  fs::create_directories(kestery_dir());
  // The agent's folder cannot be created or opened while a plain file has its name, which forces
  // the spool write to fail.
  spit(kestery_dir() / "a", "a plain file where the agent folder belongs");
  const std::int64_t now = now_secs();
  Entries cache = {{now - 1, "first"}, {now + 3600, "later"}};
  save_alarms(path, cache);
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "a", path);
  Entries more = {{now - 2, "second"}};
  // The agent is still "a", so the spool fails again, but the alarm file is another one that does
  // not exist yet. The cache therefore ends empty without anything being merged from disk.
  drain_due_into_cache(more, "a", alarm_path("b"));
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string prefix = "[FIRE-ERROR] spool write failed for a: ";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  const auto first_end = err.find('\n');
  EXPECT_GT(first_end, prefix.size()) << "the error text follows";
  EXPECT_EQ(err.substr(first_end + 1, prefix.size()), prefix) << "the second drain ran too";
  EXPECT_EQ(std::ranges::count(err, '\n'), 2) << err;
  // A failed spool write does not put the alarm back: "first" is gone from both cache and file and
  // will not be tried again.
  EXPECT_EQ(cache, (Entries{{now + 3600, "later"}}));
  EXPECT_EQ(load_alarms(path).entries, cache);
  EXPECT_TRUE(more.empty());
}

TEST(AlarmFiring, FatalErrorInTheSpoolWriteIsContained) {
  TempHome home;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(fire_alarm({now_secs(), "x"}, "bad:id"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The exception is turned into one fixed line on stderr, so a drain that calls fire_alarm can
  // carry on with its other entries.
  EXPECT_EQ(err, "[FIRE-PANIC] bad:id: spool write aborted\n");
}

TEST(AlarmFiring, TraceLinesOnlyWhileTracing) {
  struct Case {
    const char* label;
    // No value means the variable is unset, which is a different case from one set to empty text.
    // Tracing is off for unset, empty and "0", and on for the other values tried.
    std::optional<std::string> trace;
    bool on;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, false}, {"empty", "", false},
      {"zero", "0", false},           {"one", "1", true},
      {"yes", "yes", true},
  };
  // The quotes, backslash and tab show the two output styles: the entry list prints them escaped,
  // while the [FIRE] line prints the message as it is.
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
      // This cache is not saved to the file first. On the first attempt the drain writes its own
      // kept entry, and on a retry it finds that entry already there, so one alarm remains either
      // way.
      Entries cache = {{1000, message}, {kMax, "later"}};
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

// ---- many writers, one loop ---------------------------------------------------

// Waits for the start file args[2], then adds args[1] alarms for agent
// args[0], due at once, with messages "<args[3]>-<i>".
QEL_TEST_HELPER(add_alarms) {
  // Waiting for the file lets the processes begin adding together. The exit code 2 marks a start
  // signal that did not come.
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
  // Created only after the children have been launched, so their writes overlap with one another
  // and with the loop below.
  spit(go, "");

  AlarmWatch watch = AlarmWatch::start(path, id);
  const bool settled = wait_until(
      [&] {
        bool running = false;
        // The children are polled before the refresh. Once none is running, their alarms are all
        // on disk, so the refresh and drain that follow can pick up the last of them.
        for (auto& child : children) running |= !child->wait(0ms).has_value();
        watch.refresh();
        watch.drain();
        // An empty cache alone is not enough to stop: the file may have changed since the refresh,
        // which up_to_date rules out.
        return !running && watch.entries().empty() && watch.up_to_date();
      },
      90s);  // under the runner's 120 s, so a stuck loop is reported, not killed
  ASSERT_TRUE(settled) << "the loop never caught up";
  for (auto& child : children) EXPECT_EQ(child->wait(0ms), 0) << child->err();

  std::map<std::string, int> fired;
  for (const auto& body : spooled(id)) ++fired[pulse_message(body)];
  // With 4 children adding 25 alarms each, 100 distinct messages are expected, from "c0-0" to
  // "c3-24". The count of one below then excludes an alarm that fired twice.
  EXPECT_EQ(fired.size(), std::size_t{kChildren * kEach});
  for (const auto& [message, n] : fired) EXPECT_EQ(n, 1) << message;
  EXPECT_EQ(slurp(path), "[]");
}

}  // namespace
}  // namespace qel::test
