// Listeners killed while they hand a full spool out, with standard output a
// pipe this test reads as a host does: at full speed, or slowly, so that the
// listener spends its time blocked in a write. Whatever instant the kill
// lands on, the killed listener's output followed by the next listener's is
// every message, in order, with at most one chunk of them repeated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/file_lock.h"
#include "common/kestery.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "kest/alarms.h"
#include "support/raw_sql.h"
#include "support/stored_pulses.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// How many rows a listener may mark at once; what a kill may repeat.
constexpr std::size_t kChunkRows = 512;

// "kest poll a1 ARGS..." with standard output a pipe read by a thread of this
// test: `chunk` bytes at a time, `pause` between reads (none: at full speed).
class PipedListener {
 public:
  PipedListener(const std::vector<std::string>& args, const ChildOptions& options,
                std::size_t chunk, std::chrono::milliseconds pause)
      : pause_(pause) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{kest_exe().string(), "poll", "a1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : child_env(options)) env_text.push_back(k + "=" + v);
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = (err_dir_.path() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("posix_spawn");
    }
    reader_ = std::thread([this, fd = fds[0], chunk] {
      std::string buf(chunk, '\0');
      for (;;) {
        // Woken now and then to see whether the host is to hang up: it then
        // takes what the pipe holds and closes its end.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0) {
          if (hang_up_) break;
          continue;
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        {
          std::lock_guard hold(mutex_);
          out_.append(buf.data(), static_cast<std::size_t>(n));
        }
        bytes_ += static_cast<std::size_t>(n);
        if (!fast_) std::this_thread::sleep_for(pause_);
      }
      ::close(fd);
    });
    fast_ = pause.count() == 0;
  }
  PipedListener(const PipedListener&) = delete;
  PipedListener& operator=(const PipedListener&) = delete;
  ~PipedListener() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  std::size_t bytes() const { return bytes_; }
  void read_fast() { fast_ = true; }
  void kill() { ::kill(pid_, SIGKILL); }
  // The host hangs up: with the listener stopped, so that nothing more
  // arrives meanwhile, every byte it wrote is read and the pipe's reading
  // end closed; then the listener goes on, into a write that fails. What
  // out() then holds is exactly what the listener wrote.
  void hang_up() {
    ::kill(pid_, SIGSTOP);
    fast_ = true;
    hang_up_ = true;
    if (reader_.joinable()) reader_.join();
    ::kill(pid_, SIGCONT);
  }
  std::string err() const { return slurp(err_dir_.path() / "stderr"); }

  // Waits for the end, then reads what the pipe still holds: written by the
  // listener, it is the host's.
  std::optional<int> wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    fast_ = true;
    if (reader_.joinable()) reader_.join();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
  std::string out() const {
    std::lock_guard hold(mutex_);
    return out_;
  }

 private:
  TempDir err_dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::chrono::milliseconds pause_;
  std::atomic<bool> fast_{false};
  std::atomic<bool> hang_up_{false};
  std::atomic<std::size_t> bytes_{0};
  mutable std::mutex mutex_;
  std::string out_;
  std::thread reader_;
};

// The message numbers of the complete events in `out`, in order; a last
// event cut short by the kill is no event.
std::vector<int> numbers(const std::string& out) {
  std::vector<int> seen;
  const std::string head = "\">m";
  for (std::size_t at = 0;;) {
    const std::size_t end = out.find("</EVENT>\n", at);
    if (end == std::string::npos) break;
    const std::size_t h = out.find(head, at);
    if (h == std::string::npos || h > end) {
      ADD_FAILURE() << "not a message event: " << out.substr(at, end - at);
    } else {
      seen.push_back(std::stoi(out.substr(h + head.size(), 12)));
    }
    at = end + 9;
  }
  return seen;
}

// Stores `count` messages m0..m<count-1> from three senders in one
// transaction: most short, every 41st over 20 KiB, so chunks end by their
// byte size as well as by their row count.
void fill_spool(int from, int count) {
  ASSERT_TRUE(peek_pending("a1", kestery_dir()));
  raw_sql(spool_file("a1", kestery_dir()),
          "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
              " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(from + count - 1) +
              ") INSERT INTO messages (from_id, body, created_at) SELECT 's' || (i % 3), "
              "'m' || i || CASE WHEN i % 41 = 0 THEN ' ' || hex(zeroblob(10300)) ELSE '' END, "
              "strftime('%s', 'now') FROM n");
}

// A listener started afresh delivers what waits, then ends.
std::string drain_with_new_listener() {
  fs::remove(agent_dir("a1") / ".idle-ready");
  auto next = kest_poll("a1");
  EXPECT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 60s))
      << next->err();
  fs::remove(ready_path("a1"));
  EXPECT_EQ(next->wait(60s), 0) << next->err();
  return next->out();
}

class DeliveryKill : public testing::Test {
 protected:
  void SetUp() override {
    if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  }
  TempHome home_;
};

// The killed listener wrote m0..m(a-1) and the next one m(b)..m(N-1), with
// b <= a (nothing missing) and a - b <= one chunk (the repeats).
TEST_F(DeliveryKill, KilledWhileHandingTheSpoolOutLosesNothing) {
  enum class KillAt { first_byte, random_moment, slow_reader };
  struct Case {
    const char* label;
    KillAt at;
    int runs;
  };
  const std::vector<Case> cases = {
      {"at the first output byte", KillAt::first_byte, 3},
      {"at a random moment in the first 400 ms", KillAt::random_moment, 8},
      {"after 1 s of a host reading 4 KiB every 50 ms", KillAt::slow_reader, 2},
  };
  constexpr int kRows = 2500;
  std::mt19937 random(std::random_device{}());
  for (const auto& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      const int delay_ms = std::uniform_int_distribution<int>(0, 400)(random);
      SCOPED_TRACE(std::string(c.label) + ", run " + std::to_string(run) +
                   (c.at == KillAt::random_moment ? ", " + std::to_string(delay_ms) + " ms" : ""));
      fs::remove_all(home_.home());
      fill_spool(0, kRows);
      const bool slow = c.at == KillAt::slow_reader;
      PipedListener kest({}, {}, slow ? 4096 : 65536, slow ? 50ms : 0ms);
      switch (c.at) {
        case KillAt::first_byte:
          ASSERT_TRUE(wait_until([&] { return kest.bytes() > 0; }, 60s)) << kest.err();
          break;
        case KillAt::random_moment:
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          break;
        case KillAt::slow_reader:
          ASSERT_TRUE(wait_until([&] { return kest.bytes() > 0; }, 60s)) << kest.err();
          std::this_thread::sleep_for(1s);
          break;
      }
      kest.kill();
      ASSERT_EQ(kest.wait(), 128 + SIGKILL);
      const auto killed = numbers(kest.out());
      const auto next = numbers(drain_with_new_listener());

      const int a = static_cast<int>(killed.size());
      for (int i = 0; i < a; ++i) {
        ASSERT_EQ(killed[static_cast<std::size_t>(i)], i) << "the killed listener's event " << i;
      }
      ASSERT_FALSE(next.empty() && a < kRows) << "nothing came after the kill; " << a << " before";
      const int b = next.empty() ? kRows : next.front();
      EXPECT_LE(b, a) << "messages m" << a << "..m" << b - 1 << " never came out";
      EXPECT_LE(a - b, static_cast<int>(kChunkRows)) << "repeated beyond one chunk";
      for (std::size_t i = 0; i < next.size(); ++i) {
        ASSERT_EQ(next[i], b + static_cast<int>(i)) << "the next listener's event " << i;
      }
      EXPECT_EQ(b + static_cast<int>(next.size()), kRows) << "the last messages never came out";
    }
  }
}

// The host hangs up while the listener is inside a chunk of its start-up
// drain: it ends with code 70, and the rows whose events went out whole are
// marked, so the next listener starts with the first event the host did not
// get whole, repeating nothing. Hang-up moments fall before, across and
// after the 64 KiB chunk bound.
TEST_F(DeliveryKill, HostHangingUpMidChunkGetsEveryRowOnce) {
  constexpr int kRows = 2500;
  for (const std::size_t after_bytes : {4096UL, 65535UL, 65537UL, 200'000UL}) {
    SCOPED_TRACE("hung up after " + std::to_string(after_bytes) + " bytes read");
    fs::remove_all(home_.home());
    fill_spool(0, kRows);
    PipedListener kest({}, {}, 4096, 20ms);
    ASSERT_TRUE(wait_until([&] { return kest.bytes() >= after_bytes; }, 60s)) << kest.err();
    kest.hang_up();
    ASSERT_EQ(kest.wait(), 70) << kest.err();
    EXPECT_NE(kest.err().find("Failed to write to stdout: "), std::string::npos) << kest.err();
    const auto got = numbers(kest.out());
    const auto next = numbers(drain_with_new_listener());
    const int a = static_cast<int>(got.size());
    for (int i = 0; i < a; ++i) {
      ASSERT_EQ(got[static_cast<std::size_t>(i)], i) << "the host's event " << i;
    }
    ASSERT_FALSE(next.empty()) << a << " events reached the host, nothing came after";
    EXPECT_EQ(next.front(), a) << "the next listener began elsewhere than the first event the "
                                  "host did not get whole";
    for (std::size_t i = 0; i < next.size(); ++i) {
      ASSERT_EQ(next[i], next.front() + static_cast<int>(i)) << "the next listener's event " << i;
    }
    EXPECT_EQ(next.front() + static_cast<int>(next.size()), kRows);
  }
}

// Two listeners of one agent at once (the second started as a handoff child
// while the first still writes its start-up drain to a slow host, and rows
// arriving while both run): no message comes out of both, none is missed,
// and each listener writes what it has in arrival order.
TEST_F(DeliveryKill, TwoListenersOfOneAgentNeverBothWriteAMessage) {
  constexpr int kFirst = 1500;
  constexpr int kLate = 300;
  fill_spool(0, kFirst);
  PipedListener first({}, {}, 4096, 50ms);
  ASSERT_TRUE(wait_until([&] { return first.bytes() > 0; }, 60s)) << first.err();
  ChildOptions opts;
  opts.env = {{"KEST_HANDOFF_CHILD", "1"}};
  auto second = kest_poll("a1", {}, opts);
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 60s))
      << second->err();
  // Rows that arrive while both run, one commit each, as senders store them.
  for (int i = kFirst; i < kFirst + kLate; ++i) {
    ASSERT_TRUE(insert_message("a1", "late", "m" + std::to_string(i), kestery_dir()));
    if (i == kFirst + kLate / 2) first.read_fast();
  }
  ASSERT_TRUE(wait_until(
      [] {
        auto rows = peek_pending("a1", kestery_dir());
        return rows && rows->empty();
      },
      120s))
      << first.err() << second->err();
  fs::remove(ready_path("a1"));
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(second->wait(60s), 0) << second->err();
  std::vector<int> count(kFirst + kLate, 0);
  for (const auto& [label, got] :
       {std::pair{"first", numbers(first.out())}, std::pair{"second", numbers(second->out())}}) {
    for (std::size_t i = 0; i < got.size(); ++i) {
      ++count.at(static_cast<std::size_t>(got[i]));
      if (i > 0) {
        EXPECT_LT(got[i - 1], got[i]) << label << " listener out of order at " << i;
      }
    }
  }
  for (int i = 0; i < kFirst + kLate; ++i) {
    EXPECT_EQ(count[static_cast<std::size_t>(i)], 1) << "m" << i;
  }
}

// A sender that gives up on a stopped listener while the spool stays
// write-locked past its busy wait has stored nothing and says so (exit 1).
// The listener, resumed, must not write that frame either: the sender reset
// the connection although its store failed. A later message coming out
// proves the listener has dealt with the frame ahead of it.
TEST_F(DeliveryKill, SenderThatCouldNotStoreExitsOneAndTheFrameNeverComesOut) {
  auto listener = kest_poll("a1");
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 30s))
      << listener->err();
  ASSERT_TRUE(listener->pause());
  const fs::path locked = home_.root() / "locked", release = home_.root() / "release";
  Child holder(helper_argv("hold_spool_write_lock", {spool_file("a1", kestery_dir()).string(),
                                                     locked.string(), release.string()}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(locked); }, 30s)) << holder.err();
  Child gave_up({kest_exe().string(), "send", "a1", "gave up", "--from", "s"});
  EXPECT_EQ(gave_up.wait(60s), 1) << gave_up.err();
  spit(release, "");
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_TRUE(listener->resume());
  Child after({kest_exe().string(), "send", "a1", "after", "--from", "s"});
  EXPECT_EQ(after.wait(60s), 0) << after.err();
  EXPECT_TRUE(listener->wait_out("after</EVENT>\n", 30s)) << listener->err();
  fs::remove(ready_path("a1"));
  EXPECT_EQ(listener->wait(), 0) << listener->err();
  EXPECT_EQ(listener->out().find("gave up"), std::string::npos) << listener->out();
  const auto rows = peek_pending("a1", kestery_dir());
  ASSERT_TRUE(rows) << rows.error().text();
  for (const auto& r : *rows) EXPECT_NE(r.body, "gave up");
}

// An event larger than a chunk's 64 KiB goes out as a chunk of its own: the
// events before it are marked delivered before it is written, so a host
// that stops reading inside it leaves only it, and what follows, waiting.
TEST_F(DeliveryKill, EventOverTheChunkBoundIsAChunkOfItsOwn) {
  struct Case {
    const char* label;
    std::size_t big_bytes;
  };
  // Around the bound and well past what the unread pipe holds.
  for (const auto& c : {Case{"64 KiB + 1", 65537}, Case{"200 KiB", 200 * 1024}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_.home());
    ASSERT_TRUE(peek_pending("a1", kestery_dir()));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(insert_message("a1", "s", "small " + std::to_string(i), kestery_dir()));
    }
    ASSERT_TRUE(insert_message("a1", "s", std::string(c.big_bytes, 'b'), kestery_dir()));
    ASSERT_TRUE(insert_message("a1", "s", "after", kestery_dir()));
    UnreadPipe pipe(home_.root() / ("out-" + std::to_string(c.big_bytes) + ".pipe"));
    ASSERT_TRUE(pipe.made());
    ChildOptions options;
    options.stdout_path = pipe.path();
    auto kest = kest_poll("a1", {}, options);
    // The small events fit the pipe; the big one blocks in its write.
    const auto waiting_bodies = [] {
      std::vector<std::string> out;
      if (auto rows = peek_pending("a1", kestery_dir())) {
        for (const auto& r : *rows) out.push_back(r.body.size() > 20 ? "big" : r.body);
      }
      return out;
    };
    EXPECT_TRUE(wait_until([&] { return waiting_bodies().size() == 2; }, 30s))
        << kest->err() << " waiting: " << waiting_bodies().size();
    EXPECT_EQ(waiting_bodies(), (std::vector<std::string>{"big", "after"}));
    kest->kill();
    (void)kest->wait();
  }
}

// The numbers of the msg events from each sender in `out`, in order.
std::map<std::string, std::vector<int>> sent_numbers(const std::string& out) {
  std::map<std::string, std::vector<int>> by;
  const std::string head = "<EVENT type=\"msg\" from=\"";
  for (auto at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const auto from_end = out.find("\">", at + head.size());
    const auto body_end = out.find("</EVENT>", from_end);
    if (from_end == std::string::npos || body_end == std::string::npos) break;
    by[out.substr(at + head.size(), from_end - at - head.size())].push_back(
        std::stoi(out.substr(from_end + 2, body_end - from_end - 2)));
  }
  return by;
}

// Stops `listener` at a moment when it holds neither the alarm file's lock
// nor the spool's write lock: a process stopped for good inside either holds
// it for good (no lease frees a lock, only its holder's end), and every
// other writer of the agent, a newer listener included, waits on it. Any
// other moment is as good as any.
bool pause_outside_the_locks(Child& listener) {
  const auto alarm_file = alarm_path("a1");
  auto alarm_lock =
      FileLock::acquire(alarm_file.parent_path() / (alarm_file.filename().string() + ".lock"), 30s);
  auto spool = open_spool("a1", kestery_dir());
  if (!alarm_lock || !spool) return false;
  WriteTransaction write(spool->get());
  if (!wait_until([&] { return write.begin().has_value(); }, 30s)) return false;
  return listener.pause();
}

// Two listeners of one agent while alarms are added and messages sent: the
// second starts after the first marked the agent busy, or with --force, or
// while the first is stopped (then resumed, killed or left stopped). The
// first hands over: it ends (code 0, one SUPERSEDED line) unless it cannot
// run; every alarm fires once, every message reported sent comes out once,
// and each sender's messages come out in the order sent.
TEST_F(DeliveryKill, SecondListenerOfAnAgentTakesOver) {
  enum class First { runs, resumed, killed, left_stopped };
  struct Case {
    const char* label;
    bool busy_mark;  // the first drains a message at start: its info.json says BUSY
    bool force;
    First first;
  };
  const std::vector<Case> cases = {
      {"after the busy mark", true, false, First::runs},
      {"with --force", false, true, First::runs},
      {"first stopped, then resumed", true, false, First::resumed},
      {"first stopped, then killed", false, true, First::killed},
      {"first stopped for good", false, true, First::left_stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_.home());
    if (c.busy_mark) {
      ASSERT_TRUE(insert_message("a1", "s0", "0", kestery_dir()));
    }
    auto first = kest_poll("a1");
    ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 30s))
        << first->err();

    std::mutex mu;
    std::vector<std::string> alarms;
    std::map<std::string, std::vector<int>> sent;
    std::map<std::string, std::set<int>> failed;  // kest send exited 1
    if (c.busy_mark) sent["s0"].push_back(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          const std::string m = "w" + std::to_string(t) + "-" + std::to_string(i);
          Child w({kest_exe().string(), "alarm", "a1", "+1", m});
          if (w.wait(60s) == 0) {
            std::lock_guard hold(mu);
            alarms.push_back(m);
          }
        }
      });
    }
    for (int k = 0; k < 2; ++k) {
      writers.emplace_back([&, k] {
        const std::string from = "s" + std::to_string(k);
        for (int i = 1; !stop; ++i) {
          Child w({kest_exe().string(), "send", "a1", std::to_string(i), "--from", from});
          const auto code = w.wait(60s);
          std::lock_guard hold(mu);
          if (code == 0) {
            sent[from].push_back(i);
          } else {
            failed[from].insert(i);
          }
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    if (c.first != First::runs) {
      ASSERT_TRUE(pause_outside_the_locks(*first));
    }
    auto second =
        kest_poll("a1", c.force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
    ASSERT_TRUE(second->wait_err("READY:a1", 30s) || fs::exists(ready_path("a1"))) << second->err();
    std::this_thread::sleep_for(1500ms);
    if (c.first == First::resumed) {
      ASSERT_TRUE(first->resume());
    }
    if (c.first == First::killed) first->kill();
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& w : writers) w.join();

    if (c.first == First::runs || c.first == First::resumed) {
      EXPECT_EQ(first->wait(30s), 0) << first->err();
      EXPECT_NE(
          first->err().find("SUPERSEDED:a1 (pid " + std::to_string(second->pid()) + " took over)"),
          std::string::npos)
          << first->err();
    }
    // Everything stored has fired or been delivered: no alarm left, nothing
    // waiting.
    const std::int64_t all_due = now_secs() + 2;
    ASSERT_TRUE(wait_until(
        [&] {
          auto rows = peek_pending("a1", kestery_dir());
          return now_secs() > all_due && slurp(alarm_path("a1")) == "[]" && rows && rows->empty();
        },
        60s))
        << "alarm file: " << slurp(alarm_path("a1")) << "\nwaiting rows: " <<
        [] {
          auto rows = peek_pending("a1", kestery_dir());
          return rows ? std::to_string(rows->size()) : rows.error().message;
        }()
        << "\nsecond listener:\n"
        << second->err();
    fs::remove(ready_path("a1"));
    EXPECT_EQ(second->wait(30s), 0) << second->err();
    if (c.first == First::left_stopped) first->kill();
    (void)first->wait();

    std::map<std::string, int> want;
    for (const auto& m : alarms) ++want[m];
    auto pulses = pulses_stored("a1");
    pulses.erase(std::string(kNoPulse));  // the messages sent meanwhile
    EXPECT_EQ(pulses, want) << "every alarm stored fires once";
    auto got = sent_numbers(first->out());
    for (const auto& [from, numbers] : sent_numbers(second->out())) {
      got[from].insert(got[from].end(), numbers.begin(), numbers.end());
    }
    for (auto& [from, numbers] : sent) {
      std::ranges::sort(numbers);
      auto& out = got[from];
      // A first listener stopped (and then resumed, killed or left so)
      // after writing or storing a sender's frame and before answering it
      // leaves that sender to give up and spool the message too: it may
      // come out twice, one after the other. A sender has one frame in hand
      // at a time and the first is stopped once, so once per sender.
      if (c.first != First::runs) {
        const auto twice = std::ranges::adjacent_find(out);
        if (twice != out.end()) out.erase(twice);
      }
      EXPECT_TRUE(std::ranges::is_sorted(out) && std::ranges::adjacent_find(out) == out.end())
          << from << ": in the order sent, none twice: " << testing::PrintToString(out);
      // A send reported failed may still have come out once: its frame was
      // being written (here, by a listener stopped at that very moment) as
      // the sender gave up with a failed store, the instant guarantees.md
      // names. Every message reported stored comes out exactly once.
      std::vector<int> stored;
      std::ranges::copy_if(out, std::back_inserter(stored),
                           [&](int n) { return !failed[from].contains(n); });
      EXPECT_EQ(stored, numbers) << from << ": every message reported stored, once each";
    }
  }
}

}  // namespace
}  // namespace qel::test
