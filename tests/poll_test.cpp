// Tests of the listener. PollE2E runs the real kest program as a child in a
// temporary home and watches its output, exit code and files; PollLoop runs
// the loop on a thread of this process with a clock the test moves, and
// checks the end of a tick's wait against injected clocks.
#include "kest/poll.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fatal.h"
#include "common/identity.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/socket.h"
#include "common/spool.h"
#include "kest/alarms.h"
#include "kest/spool_watch.h"
#include "support/raw_sql.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

const std::string kReady = "\x1b[36m\u2713 READY:a1 (qel v1.10.11)\x1b[0m\n";
const std::string kTerminated = "\x1b[36m\u2716 TERMINATED:a1\x1b[0m\n";

class PollE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  }

  // Starts "kest poll a1 ..."; wait_idle() then waits until it idles.
  std::unique_ptr<Child> start(std::vector<std::string> extra = {}, ChildOptions opts = {}) {
    return kest_poll("a1", extra, opts);
  }

  // The limit only guards against a listener that never gets there; a
  // Wine process on a loaded machine has been seen taking over 10 s to start.
  bool wait_idle() const {
    return wait_until([&] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 60s);
  }

  std::optional<InfoJson> info() const {
    auto parsed = parse_info(slurp(info_path("a1")));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  bool pid_is_busy() const {
    auto i = info();
    return i && std::holds_alternative<std::string>(i->pid) &&
           std::get<std::string>(i->pid) == "BUSY";
  }

  TempHome home_;
};

TEST_F(PollE2E, StartUpWritesItsFilesAndLines) {
  auto kest = start({"listen", "--live", "--session-id", "s-17"});
  ASSERT_TRUE(wait_idle()) << kest->err();
  EXPECT_EQ(kest->err(), kReady);
  for (const char* f : {"ready", "info.json", "status", ".idle-ready"}) {
    EXPECT_TRUE(fs::exists(agent_dir("a1") / f)) << f;
  }
  EXPECT_TRUE(fs::is_directory(agent_dir("a1") / "inbox"));
  EXPECT_EQ(slurp(agent_dir("a1") / "status"),
            "STATUS:a1 pid=" + std::to_string(kest->pid()) + " mode=listen");
  auto i = info();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->kest_id, "a1");
  EXPECT_EQ(i->mode, "listen");
  EXPECT_EQ(i->session_id, "s-17");
  EXPECT_EQ(i->state, PerchState::live);
  EXPECT_EQ(i->pid, PidValue(static_cast<std::uint32_t>(kest->pid())));
  EXPECT_EQ(i->cwd, path_text(fs::current_path()));
  auto address = lookup_address("a1", kestery_dir());
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->starts_with("127.0.0.1:"));
  EXPECT_EQ(lookup_pid("a1", kestery_dir()), static_cast<std::uint32_t>(kest->pid()));
  EXPECT_EQ(kest->out(), "");
}

// Every way a running listener is ended from outside, and what it leaves.
TEST_F(PollE2E, EndsAndWhatTheyLeave) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::function<void(Child&)> trigger;
    std::string err_tail;
    std::string out_prefix;
    bool ready_left;
    bool busy;
    // Whether the test waits for the idle marker first: a listener whose
    // pulse deadline is one second away may clear it again before a busy
    // machine lets the test look.
    bool wait_for_idle = true;
  };
  const std::vector<Case> cases = {
      {"ready file deleted",
       {},
       [](Child&) { fs::remove(ready_path("a1")); },
       kTerminated,
       "",
       false,
       false},
      {"stop marker",
       {},
       [](Child&) { spit(agent_dir("a1") / ".stop", ""); },
       kTerminated,
       "",
       false,
       false},
      // The writer still holds the marker open when the loop sees it, as a
      // process between creating and closing the file does. Windows refuses
      // to delete an open file; a marker left behind would end the next
      // listener at once.
      {"stop marker still open",
       {"--poll-ms", "50"},
       [](Child&) {
         std::ofstream held(agent_dir("a1") / ".stop", std::ios::binary);
         std::this_thread::sleep_for(300ms);
       },
       kTerminated,
       "",
       false,
       false},
      {"SIGINT", {}, [](Child& c) { c.signal(SIGINT); }, kTerminated, "", false, false},
      {"SIGTERM twice",
       {},
       [](Child& c) {
         c.signal(SIGTERM);
         c.signal(SIGTERM);
       },
       kTerminated,
       "",
       false,
       false},
      {"pulse trigger",
       {"--pulse-after", "1"},
       [](Child&) {},
       "",
       "PULSE_TRIGGER (",
       true,
       true,
       false},
      // A delay beyond the clock's range must not wrap round into the past.
      {"pulse trigger centuries away",
       {"--pulse-after", "18446744073709551615"},
       [](Child& c) {
         send_message("a1", "b2", "still here");
         EXPECT_TRUE(c.wait_out("still here</EVENT>\n")) << c.out();
         fs::remove(ready_path("a1"));
       },
       kTerminated,
       "<EVENT type=\"msg\" from=\"b2\">still here</EVENT>\n",
       false,
       false},
      {"one-shot delivery",
       {"--once"},
       [](Child&) { send_message("a1", "b2", "hello"); },
       "",
       "<EVENT type=\"msg\" from=\"b2\">hello</EVENT>\n",
       true,
       true},
  };
  // Windows cannot send a signal to another process (Child::signal ends it);
  // scripts/test-windows.sh interrupts a Wine process from Linux instead.
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (on_windows() && std::string_view(c.label).starts_with("SIG")) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.label;
      continue;
    }
    auto kest = start(c.args);
    if (c.wait_for_idle) {
      ASSERT_TRUE(wait_idle()) << kest->err();
    }
    c.trigger(*kest);
    EXPECT_EQ(kest->wait(), 0) << kest->err();
    const std::string err = kest->err();
    EXPECT_TRUE(err.ends_with(c.err_tail)) << err;
    EXPECT_EQ(err.find("TERMINATED"), err.rfind("TERMINATED")) << "one termination only";
    EXPECT_TRUE(kest->out().starts_with(c.out_prefix)) << kest->out();
    EXPECT_EQ(fs::exists(ready_path("a1")), c.ready_left);
    EXPECT_FALSE(fs::exists(agent_dir("a1") / ".stop"));
    EXPECT_FALSE(lookup_address("a1", kestery_dir())) << "registry row must be gone";
    EXPECT_EQ(pid_is_busy(), c.busy);
    if (c.busy) {
      EXPECT_FALSE(fs::exists(agent_dir("a1") / ".idle-ready"));
    }
    fs::remove_all(agent_dir("a1"));
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run on Windows: " << skipped;
}

// A fresh start empties the inbox of files whose extension is exactly "msg".
TEST_F(PollE2E, FreshStartClearsInboxMessages) {
  const fs::path inbox = agent_dir("a1") / "inbox";
  fs::create_directories(inbox);
  struct Case {
    fs::path name;
    bool deleted;
    bool unicode = true;  // Wine cannot store a name that is not valid UTF-16
  };
  std::vector<Case> cases = {
      {"a.msg", true},
      {"..msg", true},
      {"b.txt.msg", true},
      {".msg", false},
      {"b.MSG", false},
      {"a.msg.txt", false},
      {"amsg", false},
      {"a.msgs", false},
      {not_unicode_name(".msg"), true, false},
      {not_unicode_name(".txt"), false, false},
  };
  std::erase_if(cases, [&](const Case& c) {
    std::ofstream(inbox / c.name).put('x');
    return !c.unicode && under_wine() && !fs::exists(inbox / c.name);
  });
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::exists(inbox / c.name)) << path_text(c.name);
  }
  auto kest = start();
  ASSERT_TRUE(wait_idle()) << kest->err();
  for (const auto& c : cases) {
    EXPECT_NE(fs::exists(inbox / c.name), c.deleted) << path_text(c.name);
  }
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0);
}

TEST_F(PollE2E, DuplicateCheck) {
  // A live process (this test) recorded as the agent's listener.
  fs::create_directories(agent_dir("a1"));
  const std::string recorded = R"({"kest_id":"a1","started":"x","mode":"msg","pid":)" +
                               std::to_string(current_pid()) +
                               R"(,"session_id":"s","state":"listener"})";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    ChildOptions opts;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"plain start refused", {}, {}, true},
      {"--force", {"--force"}, {}, false},
      {"handoff child", {}, {{{"KEST_HANDOFF_CHILD", "0"}}, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(info_path("a1"), recorded);
    auto kest = start(c.args, c.opts);
    if (c.refused) {
      EXPECT_EQ(kest->wait(), 1);
      EXPECT_EQ(kest->err(), "\x1b[31m\u26a0 DUPLICATE:a1 already has an active listener (pid " +
                                 std::to_string(current_pid()) + ")\x1b[0m\n");
      EXPECT_EQ(slurp(info_path("a1")), recorded);
    } else {
      ASSERT_TRUE(wait_idle()) << kest->err();
      fs::remove(ready_path("a1"));
      EXPECT_EQ(kest->wait(), 0);
    }
    fs::remove(agent_dir("a1") / ".idle-ready");
  }
}

TEST_F(PollE2E, StartUpDrainOfWaitingMessages) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> waiting;  // (from, body)
    std::string drain_line;                                    // "" = none
  };
  const std::vector<Case> cases = {
      {"one message: no DRAIN line", {{"b2", "hi"}}, ""},
      {"anonymous senders", {{"", "x"}, {"", "y"}}, "DRAIN:2 queued messages (senders: anonymous)"},
      {"distinct sorted senders",
       {{"b", "1"}, {"a", "2"}, {"b", "3"}},
       "DRAIN:3 queued messages (senders: a, b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(agent_dir("a1"));
    std::string events;
    for (const auto& [from, body] : c.waiting) {
      ASSERT_TRUE(insert_message("a1", from, body, kestery_dir()));
      events += "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
    }
    auto kest = start();
    ASSERT_TRUE(wait_idle()) << kest->err();
    EXPECT_EQ(kest->out(), events);
    EXPECT_EQ(kest->err().find("DRAIN:") != std::string::npos, !c.drain_line.empty());
    if (!c.drain_line.empty()) {
      EXPECT_NE(kest->err().find(c.drain_line), std::string::npos) << kest->err();
    }
    EXPECT_TRUE(pid_is_busy()) << "a start-up drain leaves the record busy";
    fs::remove(ready_path("a1"));
    EXPECT_EQ(kest->wait(), 0);
  }
}

// A message's final line feeds are dropped whichever way it reached the
// listener: stored in the spool and delivered at start-up, or sent straight
// to the running listener. The start-up drain once kept them as "<br>".
TEST_F(PollE2E, FinalLineFeedsGoWhicheverWayTheMessageTravelled) {
  struct Case {
    const char* label;
    std::string body;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no line feed", "plain", "plain"},
      {"one line feed", "one\n", "one"},
      {"two line feeds", "two\n\n", "two"},
      {"line feeds inside stay", "a\nb\n", "a<br>b"},
  };
  for (const bool spooled : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(spooled ? "start-up drain: " : "straight to the listener: ") +
                   c.label);
      fs::remove_all(agent_dir("a1"));
      if (spooled) {
        ASSERT_TRUE(insert_message("a1", "b2", c.body, kestery_dir()));
      }
      auto kest = start();
      ASSERT_TRUE(wait_idle()) << kest->err();
      if (!spooled) {
        send_message("a1", "b2", c.body);
        ASSERT_TRUE(kest->wait_out("</EVENT>\n")) << kest->err();
      }
      EXPECT_EQ(kest->out(), "<EVENT type=\"msg\" from=\"b2\">" + c.shown + "</EVENT>\n");
      fs::remove(ready_path("a1"));
      EXPECT_EQ(kest->wait(), 0);
    }
  }
}

TEST_F(PollE2E, MessagesWhileBusyWaitThenArriveInOrder) {
  auto kest = start();
  ASSERT_TRUE(wait_idle()) << kest->err();
  clear_idle_ready("a1");
  send_message("a1", "b2", "first");
  send_message("a1", "", "second");
  // Generous limits: each frame costs the busy listener a spool insert, and
  // a loaded machine (Wine, a parallel build) can stretch that to seconds.
  // The wait ends as soon as the rows are there.
  ASSERT_TRUE(wait_until(
      [] {
        auto rows = peek_pending("a1", kestery_dir());
        return rows && rows->size() == 2;
      },
      60s))
      << kest->err();
  EXPECT_EQ(kest->out(), "");
  set_idle_ready("a1");
  send_message("a1", "c3", "third");
  const std::string want =
      "<EVENT type=\"msg\" from=\"b2\">first</EVENT>\n"
      "<EVENT type=\"msg\" from=\"\">second</EVENT>\n"
      "<EVENT type=\"msg\" from=\"c3\">third</EVENT>\n";
  EXPECT_TRUE(wait_until([&] { return kest->out() == want; }, 60s)) << kest->out();
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0);
}

TEST_F(PollE2E, AlarmWrittenWhileRunningFiresOnceWithoutReloadingItsOwnRewrite) {
  auto kest = start({}, {{{"QEL_TRACE", "1"}}, std::nullopt});
  ASSERT_TRUE(wait_idle()) << kest->err();
  add_alarm("a1", now_secs() - 5, "wake up");
  ASSERT_TRUE(kest->wait_out("<EVENT type=\"alarm\" target-time=\"")) << kest->err();
  EXPECT_TRUE(kest->out().ends_with("\">wake up</EVENT>\n")) << kest->out();
  // The alarm leaves its file right after its event.
  EXPECT_TRUE(wait_until([] { return slurp(alarm_path("a1")) == "[]"; }, 30s))
      << slurp(alarm_path("a1"));
  // Let a few more ticks pass: the loop's own rewrite must not look like a change.
  ASSERT_TRUE(kest->wait_err("[POLL-DEBUG] loaded 1 entries from pulse file"));
  const auto ticks = [&] {
    std::string e = kest->err();
    std::size_t n = 0;
    for (auto p = e.find("deadline: next_epoch"); p != std::string::npos;
         p = e.find("deadline: next_epoch", p + 1)) {
      ++n;
    }
    return n;
  };
  const auto seen = ticks();
  ASSERT_TRUE(wait_until([&] { return ticks() >= seen + 3; }));
  std::string err = kest->err();
  std::size_t changes = 0;
  for (auto p = err.find("mtime changed"); p != std::string::npos;
       p = err.find("mtime changed", p + 1)) {
    ++changes;
  }
  EXPECT_EQ(changes, 1u) << err;
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0);
}

// An alarm whose second has begun by the time a tick looks at the cache is
// fired by that tick, not after the wait: here the tick loads it already
// overdue, behind a wait of an hour that only a message can cut short.
TEST_F(PollE2E, AlarmDueWhenATickBeginsIsNotHeldForTheInterval) {
  auto kest = start({"--poll-ms", "3600000"});
  ASSERT_TRUE(wait_idle()) << kest->err();
  add_alarm("a1", now_secs() - 1, "overdue");
  // Ends the first tick's wait; the next tick loads the alarm.
  send_message("a1", "b2", "wake");
  const bool fired = kest->wait_out("\">overdue</EVENT>\n", 60s);
  // Whatever happened, end the listener: its ready file gone, a message to
  // end the wait it is in.
  fs::remove(ready_path("a1"));
  send_message("a1", "b2", "bye");
  EXPECT_EQ(kest->wait(), 0);
  EXPECT_TRUE(fired) << "still waiting out the interval:\n" << kest->out() << kest->err();
  EXPECT_TRUE(kest->out().starts_with("<EVENT type=\"msg\" from=\"b2\">wake</EVENT>\n"))
      << kest->out();
}

// Files left broken by others and peers that misbehave: the listener starts,
// keeps running and still delivers what is sound.
TEST_F(PollE2E, CorruptFilesAndBadPeersDoNotStopTheListener) {
  fs::create_directories(agent_dir("a1"));
  spit(info_path("a1"), R"({"kest_id":"a1","pid":)");    // a predecessor's torn record
  fs::create_directories(agent_dir("a1") / "spool.db");  // no database can be opened there
  spit(alarm_path("a1"), "{not json");
  auto kest = start();
  ASSERT_TRUE(wait_idle()) << kest->err();
  auto i = info();
  ASSERT_TRUE(i) << "the record is written afresh";
  EXPECT_EQ(i->state, PerchState::listener);

  const auto target = parse_ipv4_endpoint(lookup_address("a1", kestery_dir()).value_or(""));
  ASSERT_TRUE(target);
  const std::vector<std::pair<const char*, std::string>> peers = {
      {"too large", std::string("\x01\x00\x00\x01", 4) + "x"},
      {"never completes", std::string("\x00\x00\x00\x10", 4) + "abc"},
      {"not UTF-8", std::string("\x00\x00\x00\x02\xff\n", 6)},
      {"connects and closes", ""},
  };
  std::vector<Socket> held;  // kept open: the stalled peer stays silent
  for (const auto& [label, bytes] : peers) {
    SCOPED_TRACE(label);
    auto sock = connect_with_timeout(*target, 2s);
    ASSERT_TRUE(sock);
    if (!bytes.empty()) {
      ASSERT_TRUE(send_some(*sock, bytes));
    }
    if (std::string_view(label) != "connects and closes") held.push_back(std::move(*sock));
  }
  // A good frame afterwards is delivered; the spool could not take anything.
  // The waits below are generous: the stalled peer holds the loop for its
  // read limit first, and under Wine on a loaded machine the fire's report
  // once came later than 10 s.
  send_message("a1", "b2", "still here");
  ASSERT_TRUE(kest->wait_out("<EVENT type=\"msg\" from=\"b2\">still here</EVENT>\n", 30s))
      << kest->err();
  EXPECT_EQ(kest->out(), "<EVENT type=\"msg\" from=\"b2\">still here</EVENT>\n");
  // The alarm file is read again once rewritten; the pulse the broken spool
  // cannot take keeps its alarm in the file, to fire once the spool mends.
  add_alarm("a1", now_secs() - 1, "late");
  EXPECT_TRUE(kest->wait_err("[FIRE-ERROR] spool write failed for a1: ", 30s))
      << "the broken spool is reported, not fatal: " << kest->err();
  EXPECT_EQ(load_alarms(alarm_path("a1")).entries.size(), 1u) << slurp(alarm_path("a1"));
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0);
}

TEST_F(PollE2E, BindFailureEndsWithCodeOne) {
  // A registry that cannot be opened makes the listener's registration fail.
  fs::create_directories(kestery_dir() / ".registry");
  auto kest = start();
  EXPECT_EQ(kest->wait(), 1);
  EXPECT_NE(kest->err().find("\u26a0 Failed to bind: Failed to register address: "),
            std::string::npos)
      << kest->err();
}

// What a loop run on a thread of this process left: the steps' complaint
// ("" when they all went well), standard output and error, and the end.
// The real monotonic clock moved ahead by `skew_s` seconds, so a test can
// jump the loop past its 5-minute limit. `reads` counts the loop's reads,
// counted before the skew is read: a read counted after the test moved the
// clock sees the move.
struct SkewedClock {
  std::atomic<std::int64_t> skew_s{0};
  std::atomic<std::uint64_t> reads{0};
  MonotonicClock clock() {
    return [this] {
      ++reads;
      return std::chrono::steady_clock::now() + std::chrono::seconds(skew_s.load());
    };
  }
};

struct LoopRun {
  std::string failed;
  std::string out;
  std::string err;
  LoopEnd end{99};
};

// Runs the loop of `p` on a thread with standard output and error captured,
// then `steps`, which say what went wrong or return "". Whatever they
// return, the ready file is then removed so that the loop ends, and the
// thread is joined: a joinable thread's destructor would end the whole run,
// and the captures must end before anything is reported.
LoopRun run_loop(const PollParams& p, const MonotonicClock& clock,
                 const std::function<std::string()>& steps) {
  LoopRun run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread loop([&] { run.end = run_poll_loop(p, clock); });
  run.failed = steps();
  fs::remove(ready_path(p.name));
  loop.join();
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

// The 5-minute limit for messages spooled while the agent is busy, checked
// with a clock the test moves forward instead of waiting five minutes.
TEST(PollLoop, SpoolLimitDeliversAfterFiveMinutesWithInjectedClock) {
  TempHome home;
  SkewedClock skewed;
  auto& skew_s = skewed.skew_s;
  auto& reads = skewed.reads;
  const MonotonicClock clock = skewed.clock();
  PollParams p;
  p.name = "a1";
  p.poll_ms = 50;
  const auto idle = [] { return fs::exists(agent_dir("a1") / ".idle-ready"); };
  const LoopRun run = run_loop(p, clock, [&]() -> std::string {
    if (!wait_until(idle)) return "the loop never went idle";
    clear_idle_ready("a1");
    // The clock is moved before the message arrives, so the limit the loop
    // sets when it spools it is known: 299 + 300 s after the arrival on the
    // real clock.
    skew_s = 299;
    send_message("a1", "b2", "waited");
    // Generous, as in PollE2E: under Wine on a loaded machine the message
    // has been seen to take over the usual 10 s to reach the spool.
    if (!wait_until(
            [] {
              auto rows = peek_pending("a1", kestery_dir());
              return rows && rows->size() == 1;
            },
            60s)) {
      return "the message was not spooled";
    }
    skew_s = 590;  // not yet (9 s of margin for a slow machine)
    // A busy loop with a message waiting reads the clock three times a tick
    // (the spool limit, the deadline, the wait): six more reads span a whole
    // tick that checked the limit on the moved clock and went on to its wait.
    const std::uint64_t moved_at = reads;
    if (!wait_until([&] { return reads >= moved_at + 6; })) return "the loop stopped ticking";
    if (idle()) return "delivered before the limit";
    skew_s = 601;
    if (!wait_until(idle)) return "not delivered once the limit passed";
    auto rows = peek_pending("a1", kestery_dir());
    if (!rows || !rows->empty()) return "rows still waiting after the delivery";
    return "";
  });
  EXPECT_EQ(run.failed, "") << run.err;
  EXPECT_EQ(run.out, "<EVENT type=\"msg\" from=\"b2\">waited</EVENT>\n");
  EXPECT_NE(run.err.find("\x1b[36m\u2713 TIMEOUT:a1 (5m spool timeout, delivering)\x1b[0m\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.end.exit_code, 0);
}

// A message a sender stored straight into the spool while the agent was busy
// (the listener unreachable, or the sender's own fallback) falls under the
// same 5-minute limit as one the listener stored: it once waited for ever.
TEST(PollLoop, SpoolLimitCoversARowStoredStraightIntoTheSpool) {
  TempHome home;
  SkewedClock skewed;
  auto& skew_s = skewed.skew_s;
  auto& reads = skewed.reads;
  const MonotonicClock clock = skewed.clock();
  PollParams p;
  p.name = "a1";
  p.poll_ms = 50;
  const auto idle = [] { return fs::exists(agent_dir("a1") / ".idle-ready"); };
  const auto ticks_pass = [&](std::uint64_t n) {
    const std::uint64_t from = reads;
    return wait_until([&] { return reads >= from + n; });
  };
  const LoopRun run = run_loop(p, clock, [&]() -> std::string {
    if (!wait_until(idle)) return "the loop never went idle";
    clear_idle_ready("a1");
    if (!ticks_pass(6)) return "the loop stopped ticking";
    // Stored as a sender stores it when no listener takes the frame.
    if (!insert_message("a1", "b2", "stored by its sender", kestery_dir())) {
      return "insert failed";
    }
    // Two busy ticks (two clock reads each, one more for the look) see the
    // row and start the limit on the clock as it stands: 300 s from now.
    if (!ticks_pass(8)) return "the loop stopped ticking";
    skew_s = 290;  // not yet (10 s of margin for a slow machine)
    if (!ticks_pass(6)) return "the loop stopped ticking";
    if (idle()) return "delivered before the limit";
    skew_s = 301;
    if (!wait_until(idle)) return "not delivered once the limit passed";
    auto rows = peek_pending("a1", kestery_dir());
    if (!rows || !rows->empty()) return "rows still waiting after the delivery";
    return "";
  });
  EXPECT_EQ(run.failed, "") << run.err;
  EXPECT_EQ(run.out, "<EVENT type=\"msg\" from=\"b2\">stored by its sender</EVENT>\n");
  EXPECT_NE(run.err.find("TIMEOUT:a1 (5m spool timeout, delivering)"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.end.exit_code, 0);
}

// A spool that refuses the marks (here a trigger, as a full disk or a
// read-only file refuses them): the events written go out once, not once a
// tick; the rows stay waiting while the marks fail; one line reports the
// failure however many ticks it lasts; once the spool takes writes again
// the rows are marked and nothing comes out twice. The loop keeps running.
TEST(PollLoop, RefusedMarksAreReportedOnceAndNothingRepeats) {
  TempHome home;
  std::atomic<std::uint64_t> reads{0};
  const MonotonicClock clock = [&] {
    ++reads;
    return std::chrono::steady_clock::now();
  };
  PollParams p;
  p.name = "a1";
  p.poll_ms = 50;
  const fs::path db = spool_file("a1", kestery_dir());
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(insert_message("a1", "b2", body, kestery_dir()));
  }
  raw_sql(db,
          "CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const auto waiting = [&]() -> std::optional<std::size_t> {
    auto rows = peek_pending("a1", kestery_dir());
    if (!rows) return std::nullopt;
    return rows->size();
  };
  const LoopRun run = run_loop(p, clock, [&]() -> std::string {
    if (!wait_until([] { return is_idle_ready("a1"); })) return "the loop never went idle";
    const std::uint64_t from = reads;
    if (!wait_until([&] { return reads >= from + 30; })) return "the loop stopped ticking";
    if (waiting() != 3u) return "rows left the waiting state although no mark went through";
    raw_sql(db, "DROP TRIGGER refuse");
    if (!wait_until([&] { return waiting() == 0u; })) return "the rows were never marked";
    // Another message afterwards still comes out, once.
    if (!insert_message("a1", "b2", "four", kestery_dir())) return "insert failed";
    if (!wait_until([&] { return waiting() == 0u; })) return "the next row was not delivered";
    return "";
  });
  EXPECT_EQ(run.failed, "") << run.err;
  std::string want;
  for (const char* body : {"one", "two", "three", "four"}) {
    want += "<EVENT type=\"msg\" from=\"b2\">" + std::string(body) + "</EVENT>\n";
  }
  EXPECT_EQ(run.out, want);
  const std::string line = "Failed to mark messages delivered for a1: database or disk is full";
  const auto first = run.err.find(line);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(first, run.err.rfind(line)) << "reported more than once:\n" << run.err;
  EXPECT_EQ(run.end.exit_code, 0);
}

// An idle loop leaves its spool closed while the spool's files keep their
// stamps, still finds a row written behind unchanged stamps once the recheck
// time has passed on its clock, and finds a message stored while it idles as
// soon as the files change. The clock stands still unless the test moves it,
// so only the test decides when the recheck is due.
TEST(PollLoop, IdleLoopLooksIntoItsSpoolOnChangeOrAtTheRecheck) {
  TempHome home;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> moved_ms{0};
  std::atomic<std::uint64_t> reads{0};
  const MonotonicClock clock = [&] {
    ++reads;
    return start + std::chrono::milliseconds(moved_ms.load());
  };
  PollParams p;
  p.name = "a1";
  p.poll_ms = 50;
  // A row already handed out: the table has its pages, so the next insert
  // fits in them and leaves the file's size as it is.
  const fs::path db = spool_file("a1", kestery_dir());
  const SpoolWatch watch(db);  // only to read the stamps the loop reads
  ASSERT_TRUE(peek_pending("a1", kestery_dir()));
  raw_sql(db,
          "INSERT INTO messages (from_id, body, created_at, delivered) "
          "VALUES ('b2', 'handed out', 0, 1)");
  // An hour old, so that no look counts the file as written lately.
  const FileTime hour_ago{(wall_clock_ms() - 3'600'000) * 1'000'000};
  // An idle tick reads the clock three times, a busy one twice: these many
  // reads span at least two whole ticks in each state, so a look that was
  // under way when the test changed something has ended.
  const auto ticks_pass = [&](std::uint64_t n) {
    const std::uint64_t from = reads;
    return wait_until([&] { return reads >= from + n; });
  };
  const auto idle_for_two_ticks = [&] {
    set_idle_ready("a1");
    return ticks_pass(9);
  };
  const auto busy_for_two_ticks = [&] {
    clear_idle_ready("a1");
    return ticks_pass(6);
  };
  const auto waiting = [&]() -> std::optional<std::size_t> {
    auto rows = peek_pending("a1", kestery_dir());
    if (!rows) return std::nullopt;
    return rows->size();
  };
  // Puts the stamps back as they were before the test wrote or listed rows:
  // spool.db an hour old and an empty WAL of the same age. The loop's looks
  // leave an empty WAL behind (they skip the checkpoint), and a connection
  // of the test's own checkpoints it and deletes it when it closes.
  fs::path wal = db;
  wal += "-wal";
  const auto put_back_stamps = [&]() -> std::string {
    if (!fs::exists(wal)) std::ofstream(wal, std::ios::binary).flush();
    if (fs::file_size(wal) != 0) return "the WAL holds frames; it cannot be put back";
    if (!set_file_mtime(db, hour_ago) || !set_file_mtime(wal, hour_ago)) {
      return "could not set the spool's file times";
    }
    return "";
  };
  const LoopRun run = run_loop(p, clock, [&]() -> std::string {
    if (!wait_until([] { return is_idle_ready("a1"); })) return "the loop never went idle";
    if (!busy_for_two_ticks()) return "the loop stopped ticking";
    if (auto e = put_back_stamps(); !e.empty()) return e;
    const SpoolFiles aged = watch.files();
    // The loop looks at the aged files, finds nothing and keeps them as seen.
    if (!idle_for_two_ticks() || !busy_for_two_ticks()) return "the loop stopped ticking";
    if (watch.files() != aged) return "a look that found nothing changed the spool's files";
    raw_sql(db,
            "INSERT INTO messages (from_id, body, created_at) "
            "VALUES ('b2', 'behind the stamp', strftime('%s', 'now'))");
    if (auto e = put_back_stamps(); !e.empty()) return e;
    if (watch.files() != aged) return "the insert grew spool.db";
    if (!idle_for_two_ticks() || !busy_for_two_ticks()) return "the loop stopped ticking";
    if (waiting() != 1u) return "the loop looked into a spool whose files had not changed";
    if (auto e = put_back_stamps(); !e.empty()) return e;
    if (watch.files() != aged) return "listing the rows grew spool.db";
    moved_ms = kSpoolRecheck.count();
    if (!idle_for_two_ticks() || !busy_for_two_ticks()) return "the loop stopped ticking";
    if (waiting() != 0u) return "the row was not delivered at the recheck";
    // A message a sender stores while the loop idles arrives on the same
    // standing clock: the recheck is not due, the files changed.
    if (!idle_for_two_ticks()) return "the loop stopped ticking";
    if (!insert_message("a1", "c3", "stored while idle", kestery_dir())) return "insert failed";
    if (!idle_for_two_ticks() || !busy_for_two_ticks()) return "the loop stopped ticking";
    if (waiting() != 0u) return "a message stored while the loop idled was not delivered";
    return "";
  });
  EXPECT_EQ(run.failed, "") << run.err;
  EXPECT_EQ(run.out,
            "<EVENT type=\"msg\" from=\"b2\">behind the stamp</EVENT>\n"
            "<EVENT type=\"msg\" from=\"c3\">stored while idle</EVENT>\n");
  EXPECT_EQ(run.end.exit_code, 0);
}

// The end of a tick's wait against injected clocks. Offsets are milliseconds
// after the monotonic now; the alarm's epoch is E, the wall clock E * 1000 +
// wall_ms at that moment.
TEST(PollLoop, WaitDeadlineEndsJustAfterTheAlarmsSecondBegins) {
  const auto now = std::chrono::steady_clock::time_point(12'345'678us);
  constexpr std::int64_t kE = 1'760'000'000;
  const std::int64_t margin = kAlarmMargin.count();
  struct Case {
    const char* label;
    std::optional<std::int64_t> wall_ms;  // nothing: no alarm at all
    std::int64_t poll_ms;
    std::int64_t expected_ms;
  };
  const Case cases[] = {
      {"no alarm: one poll interval", std::nullopt, 500, 500},
      {"300 ms ahead: the wait shortens", -300, 500, 300 + margin},
      {"1 ms ahead", -1, 500, 1 + margin},
      {"ends exactly with the interval", -(500 - margin), 500, 500},
      {"1 ms beyond the interval", -(501 - margin), 500, 500},
      {"1 s ahead, interval 500 ms", -1000, 500, 500},
      {"2 s ahead: the interval", -2000, 500, 500},
      {"due now, second just begun", 0, 500, 0},
      {"due 999 ms into its second", 999, 500, 0},
      {"1.2 s ahead, interval 1.5 s", -1200, 1500, 1200 + margin},
      {"1.997 s ahead, interval 2 s", -1997, 2000, 1997 + margin},
      {"2.001 s ahead, interval 2 s", -2001, 2000, 2000},
      {"2.999 s ahead, interval 1.5 s (whole seconds cut)", -2999, 1500, 1500},
      {"poll interval of 1 ms", -300, 1, 1},
      {"wall clock jumped back a day", -86'400'000, 500, 500},
      {"wall clock jumped back a year", -31'536'000'000, 500, 500},
      {"wall clock jumped forward a day", 86'400'000, 500, 0},
  };
  for (const auto& c : cases) {
    const std::optional<std::int64_t> epoch =
        c.wall_ms ? std::optional<std::int64_t>(kE) : std::nullopt;
    const auto got = wait_deadline(now, kE * 1000 + c.wall_ms.value_or(0), epoch,
                                   std::chrono::milliseconds(c.poll_ms));
    EXPECT_EQ(got - now, std::chrono::milliseconds(c.expected_ms)) << c.label;
  }
}

// Wall clocks anywhere round the alarm, before 1970 included, under
// intervals either side of each whole second: the wait never outlasts the
// interval, and it either ends in the alarm's second (margin included) or
// the alarm still lies ahead when the interval ends, so the next tick aims
// at it again.
TEST(PollLoop, WaitDeadlineNeverOutlastsTheIntervalNorOverstepsTheSecond) {
  const auto now = std::chrono::steady_clock::time_point(5s);
  const std::int64_t margin = kAlarmMargin.count();
  for (const std::int64_t epoch : {std::int64_t{0}, std::int64_t{1'760'000'000}}) {
    for (const std::int64_t poll_ms :
         {1, 2, 3, 499, 500, 501, 998, 999, 1000, 1001, 1999, 2000, 2001, 2500}) {
      for (std::int64_t wall = epoch * 1000 - 3500; wall <= epoch * 1000 + 1500; ++wall) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                wait_deadline(now, wall, epoch, std::chrono::milliseconds(poll_ms)) - now)
                .count();
        const std::int64_t ahead = epoch * 1000 - wall;  // to the second's first millisecond
        const std::int64_t want = ahead <= 0 ? 0 : std::min(poll_ms, ahead + margin);
        if (wait != want) {
          ADD_FAILURE() << "epoch " << epoch << ", poll " << poll_ms << " ms, wall " << wall
                        << " ms: waits " << wait << " ms, expected " << want;
          return;
        }
      }
    }
  }
}

// A distance that does not fit in 64 bits (no real clock or alarm gives one)
// is a fatal error, never a deadline wrapped round into the past.
TEST(PollLoop, WaitDeadlineOfAnUnrepresentableDistanceIsFatal) {
  const auto now = std::chrono::steady_clock::time_point(5s);
  EXPECT_THROW(
      (void)wait_deadline(now, 1'760'000'000'000, std::numeric_limits<std::int64_t>::min(), 500ms),
      FatalError);
  // The largest epoch is merely far ahead: one interval.
  EXPECT_EQ(wait_deadline(now, 1'760'000'000'000, std::numeric_limits<std::int64_t>::max(), 500ms),
            now + 500ms);
}

}  // namespace
}  // namespace qel::test
