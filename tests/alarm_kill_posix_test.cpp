// The alarm store and firing driven through the built kest program: many
// writers at once, listeners killed (SIGKILL) at random moments, a spool
// locked past its busy wait. What counts is what was reported stored: every
// `kest alarm` that exited 0 must come out as exactly one pulse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/file_lock.h"
#include "common/kestery.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "kest/alarms.h"
#include "kest/when.h"
#include "support/stored_pulses.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

constexpr const char* kAgent = "a1";
constexpr const char* kNotStored = "kest alarm: alarm not stored: ";

// Each message reported stored came out once; nothing else came out.
void expect_each_once(const std::map<std::string, int>& pulses,
                      const std::vector<std::string>& stored, const std::string& context) {
  std::map<std::string, int> want;
  for (const auto& m : stored) ++want[m];
  std::string lost, twice, unknown;
  for (const auto& [m, n] : want) {
    const auto it = pulses.find(m);
    const int got = it == pulses.end() ? 0 : it->second;
    if (got < n) lost += " " + m;
    if (got > n) twice += " " + m;
  }
  for (const auto& [m, n] : pulses) {
    if (!want.contains(m)) unknown += " " + m + "x" + std::to_string(n);
  }
  EXPECT_EQ(lost, "") << context << ": lost";
  EXPECT_EQ(twice, "") << context << ": more than once";
  EXPECT_EQ(unknown, "") << context << ": fired but never reported stored";
}

// Files in the pulses folder other than the agent's alarm file and its lock.
std::string strays() {
  std::string out;
  for (const auto& e : fs::directory_iterator(pulse_dir())) {
    const auto name = e.path().filename().string();
    if (name != std::string(kAgent) + ".json" && name != std::string(kAgent) + ".json.lock") {
      out += " " + name;
    }
  }
  return out;
}

int pulse_count() {
  int n = 0;
  for (const auto& [m, count] : pulses_stored(kAgent)) n += count;
  return n;
}

fs::path alarm_lock() {
  return pulse_dir() / (std::string(kAgent) + ".json.lock");
}

class AlarmKill : public testing::Test {
 protected:
  void SetUp() override {
    if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  }

  static std::unique_ptr<Child> alarm(const std::string& when, const std::string& message) {
    return std::make_unique<Child>(
        std::vector<std::string>{kest_exe().string(), "alarm", kAgent, when, message});
  }

  // A listener that runs until every alarm in the file has fired and its
  // pulse is stored, then ends through its ready file. The alarm file may be
  // empty before this listener even started (a killed one emptied it), so
  // its idle marker must show too: removing the ready file before the start
  // would only make the listener write a fresh one and run on.
  static void drain_with_last_listener(const std::string& context) {
    const fs::path idle = agent_dir(kAgent) / ".idle-ready";
    fs::remove(idle);
    auto last = kest_poll(kAgent);
    const bool emptied = wait_until(
        [&] {
          const auto loaded = load_alarms(alarm_path(kAgent));
          return fs::exists(idle) && loaded.mtime.has_value() && loaded.entries.empty() &&
                 slurp(alarm_path(kAgent)) == "[]";
        },
        60s);
    EXPECT_TRUE(emptied) << context << ": the last listener left " << slurp(alarm_path(kAgent))
                         << "\n"
                         << last->err();
    fs::remove(ready_path(kAgent));
    EXPECT_EQ(last->wait(), 0) << context << ": " << last->err();
  }

  TempHome home_;
};

// Hundreds of `kest alarm` processes at once: each one that exits 0 has its
// alarm in the file exactly once; one that cannot get the lock in time says
// "not stored" and exits 1. Nobody leaves a temporary file behind.
TEST_F(AlarmKill, HundredsOfWritersAtOnceLoseNoStoredAlarm) {
  constexpr int kWriters = 600;
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(alarm("+1h", "w" + std::to_string(i)));
  std::vector<std::string> stored;
  int refused = 0;
  for (int i = 0; i < kWriters; ++i) {
    const auto code = writers[i]->wait(300s);
    ASSERT_TRUE(code.has_value()) << "writer " << i << " never ended";
    if (*code == 0) {
      stored.push_back("w" + std::to_string(i));
    } else {
      EXPECT_EQ(*code, 1) << "writer " << i << ": " << writers[i]->err();
      EXPECT_TRUE(writers[i]->err().starts_with(kNotStored)) << writers[i]->err();
      ++refused;
    }
  }
  std::map<std::string, int> in_file;
  for (const auto& e : load_alarms(alarm_path(kAgent)).entries) ++in_file[e.message];
  expect_each_once(in_file, stored, std::to_string(refused) + " refused");
  EXPECT_EQ(strays(), "");
}

// Four writers keep adding alarms due a second later while listener after
// listener is killed at a random moment (during its start-up, its start-up
// scan, a fire or a save); a last listener then fires what is left. Every
// alarm reported stored is fired exactly once.
TEST_F(AlarmKill, KilledListenersFireEachStoredAlarmOnce) {
  constexpr int kWriters = 4, kKills = 25;
  std::mutex mu;
  std::vector<std::string> stored;
  std::string odd;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string message = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto w = alarm("+1", message);
        const auto code = w->wait(60s);
        std::lock_guard<std::mutex> lock(mu);
        if (code == 0) {
          stored.push_back(message);
        } else if (code != 1 || !w->err().starts_with(kNotStored)) {
          odd += message + ": " + w->err() + "\n";
        }
      }
    });
  }
  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  for (int k = 0; k < kKills; ++k) {
    auto listener = kest_poll(kAgent);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    // Every other time the alarm file's lock is held for a while before the
    // kill: alarms coming due meanwhile are stored in the spool while their
    // save waits, so the kill falls between the two.
    std::optional<FileLock> held;
    if (k % 2 == 1) {
      auto lock = FileLock::acquire(alarm_lock(), 10s);
      ASSERT_TRUE(lock.has_value()) << lock.error();
      held.emplace(std::move(*lock));
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    }
    listener->kill();
    ASSERT_TRUE(listener->wait().has_value());
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(odd, "");
  // The last alarms are due a second after their writer ended.
  const std::int64_t all_due = now_secs() + 2;
  ASSERT_TRUE(wait_until([&] { return now_secs() > all_due; }, 10s));
  const std::string context =
      "seed " + std::to_string(seed) + ", " + std::to_string(stored.size()) + " stored";
  drain_with_last_listener(context);
  expect_each_once(pulses_stored(kAgent), stored, context);
}

// Runs "kest poll ARGS[1]" (kest at args[0]) in this very process, after
// putting a folder, not empty, at each of the first args[2] temporary names
// it will write the alarm file through: its first saves after a fire then
// fail, with the pulses already stored.
QEL_TEST_HELPER(poll_with_failing_saves) {
  const int count = std::stoi(args.at(2));
  for (int n = 0; n < count; ++n) {
    const fs::path blocker =
        pulse_dir() / (".alarm-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
    fs::create_directories(blocker / "in-the-way");
  }
  std::vector<std::string> argv{args.at(0), "poll", args.at(1)};
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  ::execv(argp[0], argp.data());
  return 127;
}

// A listener killed while its start-up scan fires 100 overdue alarms: the
// next one fires the rest, and none of them twice. Kill moments are spread
// over the scan and around it; two cases make the scan's save fail after
// its pulses are stored: one kills the listener right then, the other lets
// a later drain's save go through.
TEST_F(AlarmKill, KilledDuringTheStartUpScanFiresEachOverdueAlarmOnce) {
  constexpr int kAlarms = 100;
  enum class Kill { at_moment, after_store, none_save_later };
  struct Case {
    std::string label;
    Kill how;
    int moment_ms = 0;
  };
  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::vector<Case> cases;
  for (int run = 0; run < 6; ++run) {
    const int moment = run * 60 + std::uniform_int_distribution<int>(0, 59)(rng);
    cases.push_back({"killed at " + std::to_string(moment) + " ms", Kill::at_moment, moment});
  }
  cases.push_back({"killed after storing the pulses, the save failing", Kill::after_store});
  cases.push_back({"the first saves fail; a later drain saves", Kill::none_save_later});
  for (const auto& c : cases) {
    const std::string context = c.label + " (seed " + std::to_string(seed) + ")";
    SCOPED_TRACE(context);
    fs::remove_all(home_.home());
    std::vector<std::string> stored;
    const std::int64_t due = now_secs() - 5;
    for (int i = 0; i < kAlarms; ++i) {
      const std::string message = "o" + std::to_string(i);
      ASSERT_TRUE(write_alarm(kAgent, due, message).has_value());
      stored.push_back(message);
    }
    ChildOptions traced;
    traced.env = {{"QEL_TRACE", "1"}};
    std::unique_ptr<Child> first;
    if (c.how == Kill::at_moment) {
      first = kest_poll(kAgent, {}, traced);
    } else {
      const int failing = c.how == Kill::after_store ? 5000 : 20;
      first = std::make_unique<Child>(
          helper_argv("poll_with_failing_saves",
                      {kest_exe().string(), kAgent, std::to_string(failing)}),
          traced);
    }
    switch (c.how) {
      case Kill::at_moment:
        std::this_thread::sleep_for(std::chrono::milliseconds(c.moment_ms));
        break;
      case Kill::after_store:
        ASSERT_TRUE(wait_until([] { return pulse_count() == kAlarms; }, 30s)) << first->err();
        EXPECT_EQ(load_alarms(alarm_path(kAgent)).entries.size(), std::size_t{kAlarms})
            << "the kill is to fall between the store and the save";
        break;
      case Kill::none_save_later:
        ASSERT_TRUE(first->wait_err("[DRAIN-DEBUG] not saved: ", 30s)) << first->err();
        break;
    }
    if (c.how == Kill::none_save_later) {
      EXPECT_TRUE(wait_until([] { return slurp(alarm_path(kAgent)) == "[]"; }, 30s))
          << first->err();
      fs::remove(ready_path(kAgent));
      EXPECT_EQ(first->wait(), 0) << first->err();
    } else {
      first->kill();
      ASSERT_TRUE(first->wait().has_value());
      drain_with_last_listener(context);
    }
    expect_each_once(pulses_stored(kAgent), stored, context);
  }
}

// A repeating alarm every second while listener after listener is killed at
// a random moment; every other one has its first saves after a fire fail, so
// kills also fall between a stored pulse and its save. Some restart at once,
// some after a pause. No period fires twice; a pause costs at most one hole
// and its catch-up is one pulse for the latest period, not a burst; the
// file's next time follows the last pulse.
TEST_F(AlarmKill, RepeatingAlarmFiresEachPeriodOnceAcrossKills) {
  {
    Child set({kest_exe().string(), "alarm", kAgent, "--every", "1s", "tick"});
    ASSERT_EQ(set.wait(), 0) << set.err();
  }
  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(0, 2500);
  const auto end = std::chrono::steady_clock::now() + 20s;
  int restarts = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::unique_ptr<Child> listener;
    if (restarts % 2 == 1) {
      listener = std::make_unique<Child>(helper_argv(
          "poll_with_failing_saves", {kest_exe().string(), kAgent, std::to_string(restarts % 4)}));
    } else {
      listener = kest_poll(kAgent);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    listener->kill();
    ASSERT_TRUE(listener->wait().has_value());
    // Down for a while now and then, the first time long enough for a
    // catch-up to stand for several periods.
    if (restarts == 0 || rng() % 2 == 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(restarts == 0 ? 4000 : 2 * moment_ms(rng)));
    }
    ++restarts;
  }
  // A last listener fires a few more periods and is stopped.
  {
    const int before = pulse_count();
    auto last = kest_poll(kAgent);
    EXPECT_TRUE(wait_until([&] { return pulse_count() >= before + 3; }, 30s)) << last->err();
    fs::remove(ready_path(kAgent));
    EXPECT_EQ(last->wait(), 0) << last->err();
  }
  const std::string context =
      "seed " + std::to_string(seed) + ", " + std::to_string(restarts) + " restarts";
  auto conn = open_spool(kAgent, kestery_dir());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto select = Statement::prepare(conn->get(), "SELECT body FROM messages");
  ASSERT_TRUE(select.has_value()) << select.error().text();
  std::vector<std::int64_t> targets;
  int late = 0;
  const std::string head = "TIMED PULSE (target=";
  while (select->step() == SQLITE_ROW) {
    const std::string body = select->text(0);
    ASSERT_EQ(pulse_message(body), "tick") << context;
    const auto target = parse_when(body.substr(head.size(), body.find(';') - head.size()), 0);
    ASSERT_TRUE(target.has_value()) << body;
    targets.push_back(*target);
    // A catch-up stands for the latest period missed: its target is the
    // second it fired in (or the one before). A pulse fired seconds after
    // its target is one of a burst for earlier periods.
    const auto fired_at = body.find("; fired=") + 8;
    const auto fired = parse_when(body.substr(fired_at, body.find("): ") - fired_at), 0);
    ASSERT_TRUE(fired.has_value()) << body;
    if (*fired > *target + 2) ++late;
  }
  std::ranges::sort(targets);
  ASSERT_FALSE(targets.empty()) << context;
  int holes = 0;
  std::string twice;
  for (std::size_t i = 1; i < targets.size(); ++i) {
    if (targets[i] == targets[i - 1]) twice += " " + std::to_string(targets[i]);
    if (targets[i] > targets[i - 1] + 1) ++holes;
  }
  EXPECT_EQ(twice, "") << context;
  EXPECT_LE(holes, restarts) << context;
  EXPECT_EQ(late, 0) << context;
  const auto left = load_alarms(alarm_path(kAgent)).entries;
  ASSERT_EQ(left.size(), 1u) << context;
  EXPECT_EQ(left[0], (AlarmEntry{targets.back() + 1, "tick", "every 1s"})) << context;
}

// Writes into the named pipe at `path`, whose reader holds it unread, until
// it is full: the next writer blocks, as under a host that stopped reading.
void fill_pipe(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, "f", 1) == 1) {
  }
  ::close(fd);
}

// Alarms come due while the host reads nothing: the listener stores their
// pulses and then blocks writing their events, with the alarms still in the
// file (they leave it only after their events) and marked. Killed there, it
// leaves nothing lost and nothing to fire twice.
TEST_F(AlarmKill, KilledWritingTheEventsOfAFireFiresEachAlarmOnce) {
  UnreadPipe pipe(home_.root() / "host-out");
  ASSERT_TRUE(pipe.made());
  fill_pipe(pipe.path());
  ChildOptions blocked;
  blocked.stdout_path = pipe.path();
  const fs::path idle = agent_dir(kAgent) / ".idle-ready";
  auto listener = kest_poll(kAgent, {}, blocked);
  ASSERT_TRUE(wait_until([&] { return fs::exists(idle); }, 30s)) << listener->err();

  std::vector<std::string> stored;
  const std::int64_t due = now_secs() + 1;
  for (const char* message : {"b0", "b1", "b2"}) {
    ASSERT_TRUE(write_alarm(kAgent, due, message).has_value());
    stored.push_back(message);
  }
  // The agent goes busy just before the events are written.
  ASSERT_TRUE(wait_until([&] { return pulse_count() == 3 && !fs::exists(idle); }, 30s))
      << listener->err();
  EXPECT_EQ(load_alarms(alarm_path(kAgent)).entries.size(), 3u)
      << "the alarms leave their file only after their events";
  EXPECT_TRUE(fs::exists(agent_dir(kAgent) / ".pulses-unsaved"));

  listener->kill();
  ASSERT_TRUE(listener->wait().has_value());
  drain_with_last_listener("killed while writing the events");
  expect_each_once(pulses_stored(kAgent), stored, "killed while writing the events");
}

// Holds the write lock of spool file args[0] until file args[2] appears,
// having written file args[1] once it held it.
QEL_TEST_HELPER(hold_spool_write_lock) {
  sqlite3* db = nullptr;
  if (sqlite3_open(args.at(0).c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 10000);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  spit(args.at(1), "locked");
  if (!wait_until([&] { return fs::exists(args.at(2)); }, 100s)) return 2;
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

// The alarm comes due while another process holds the spool's write lock for
// longer than the busy wait: the alarm stays in its file, the failure is
// logged once however often the fire is tried, and the alarm fires once
// when the lock is released.
TEST_F(AlarmKill, SpoolLockedPastTheBusyWaitFiresOnceReleased) {
  ASSERT_TRUE(open_spool(kAgent, kestery_dir()).has_value());
  ChildOptions traced;
  traced.env = {{"QEL_TRACE", "1"}};
  auto listener = kest_poll(kAgent, {}, traced);
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir(kAgent) / ".idle-ready"); }, 30s))
      << listener->err();

  const fs::path locked = home_.root() / "locked", release = home_.root() / "release";
  Child holder(helper_argv("hold_spool_write_lock", {spool_file(kAgent, kestery_dir()).string(),
                                                     locked.string(), release.string()}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(locked); })) << holder.err();
  ASSERT_TRUE(write_alarm(kAgent, now_secs() + 1, "held up").has_value());

  const std::string failed = "[FIRE-ERROR] spool write failed for a1: ";
  ASSERT_TRUE(listener->wait_err(failed, 30s)) << listener->err();
  // One more fire tried and failed after the first failure's line.
  const std::string tried = "[DRAIN-DEBUG] fired=0, remaining=1\n";
  const auto tries_after_failure = [&] {
    const std::string err = listener->err();
    int n = 0;
    for (auto at = err.find(tried, err.find(failed)); at != std::string::npos;
         at = err.find(tried, at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return tries_after_failure() >= 2; }, 60s)) << listener->err();
  EXPECT_EQ(load_alarms(alarm_path(kAgent)).entries.size(), 1u) << "the alarm waits in its file";

  spit(release, "");
  ASSERT_EQ(holder.wait(), 0);
  ASSERT_TRUE(wait_until([] { return slurp(alarm_path(kAgent)) == "[]"; }, 30s)) << listener->err();
  fs::remove(ready_path(kAgent));
  EXPECT_EQ(listener->wait(), 0);
  const std::string err = listener->err();
  std::size_t lines = 0;
  for (auto at = err.find(failed); at != std::string::npos; at = err.find(failed, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  expect_each_once(pulses_stored(kAgent), {"held up"}, "after the release");
}

}  // namespace
}  // namespace qel::test
