// kest at a terminal: standard input from a pseudo-terminal, as a person
// typing meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/kestery.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "kest/alarms.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// "kest send bob" at a terminal waited for input without a word. It now
// says where the text comes from and how to end it, then reads it.
TEST(KestCliTerminal, SendReadingATerminalSaysSoFirst) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here";
  }
  const std::string slave_name = ::ttyname(slave);
  TempHome home;
  ChildOptions options;
  options.stdin_file = slave_name;
  Child kest({kest_exe().string(), "send", "bob"}, options);
  EXPECT_TRUE(kest.wait_err("\n"));
  EXPECT_EQ(kest.err(),
            "kest send: reading the message from standard input; end it with Ctrl-D (on Windows: "
            "Ctrl-Z, then Enter)\n");
  // A line, then end-of-file as Ctrl-D gives it at the start of a line.
  const std::string typed = "typed text\n\x04";
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(kest.wait(), 0) << kest.err();
  ::close(slave);
  ::close(master);
  const auto rows = peek_pending("bob", kestery_dir());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // Stored as a listener reads it: the line feed at the end goes.
  EXPECT_EQ(rows->front().body, "typed text");
}

// A pseudo-terminal whose other side is a child's standard input and output.
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0) name_ = ::ttyname(slave_);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool made() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  void type(const std::string& text) const {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the child wrote (and the terminal echoed), CR LF read as LF.
  std::string read_all() const {
    std::string out;
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::fcntl(master_, F_SETFL, flags);
    std::erase(out, '\r');
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
};

// At a terminal the listings are tables a person reads (a message's line
// break shown, not obeyed); --json, or no terminal, keeps JSON lines.
TEST(KestCliTerminal, ListingsAreTablesOnlyAtATerminal) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  TempHome home;
  ASSERT_TRUE(insert_message("t1", "amy", "two\nlines", kestery_dir()));
  ASSERT_TRUE(write_alarm("t1", 1'900'000'000, "stand up"));
  const std::string at = local_iso_time(1'900'000'000);
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    std::string starts;  // the output starts so
    const char* has;     // and holds this
  };
  const std::vector<Case> cases = {
      {{"agents"},
       true,
       "AGENT  LISTENER  WAITING  OLDEST  ALARMS  NEXT ALARM\nt1     none      1  ",
       at.c_str()},
      {{"agents", "--json"}, true, "{\"id\":\"t1\",\"address\":null,", "\"waiting\":1,"},
      {{"agents"}, false, "{\"id\":\"t1\",", "\"alarms\":1,"},
      {{"peek", "t1"}, true, "ID  FROM  AGE  BODY\n1   amy   ", "two\\x0Alines\n"},
      {{"peek", "t1", "--json"},
       true,
       "{\"id\":1,\"from_id\":\"amy\",\"body\":\"two\\nlines\"",
       ""},
      {{"alarms", "t1"},
       true,
       "AT" + std::string(at.size(), ' ') + "MESSAGE\n" + at,
       "  stand up\n"},
      {{"alarms", "t1", "--json"}, true, "{\"epoch\":1900000000,", "\"message\":\"stand up\"}"},
      {{"unalarm", "t1", "--all"},
       true,
       "AT" + std::string(at.size(), ' ') + "MESSAGE\n" + at,
       "  stand up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.terminal ? " at a terminal" : ""));
    Terminal terminal;
    if (!terminal.made()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kest_exe().string());
    ChildOptions options;
    if (c.terminal) options.stdout_path = terminal.name();
    Child kest(args, options);
    EXPECT_EQ(kest.wait(), 0) << kest.err();
    const std::string out = c.terminal ? terminal.read_all() : kest.out();
    EXPECT_TRUE(out.starts_with(c.starts)) << out;
    EXPECT_NE(out.find(c.has), std::string::npos) << out;
  }
}

// purge and forget ask a person at a terminal; only a yes goes on.
TEST(KestCliTerminal, DestructiveCommandsAskFirst) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  struct Case {
    std::vector<std::string> args;
    const char* asks;  // the question starts so
    const char* answer;
    int code;
    bool kept;  // the message is still there
  };
  const std::vector<Case> cases = {
      {{"purge", "q1"}, "kest purge: drop the 1 waiting message of \"q1\"? [y/N] ", "n\n", 1, true},
      {{"purge", "q1"}, "kest purge: drop the 1 waiting message of \"q1\"? [y/N] ", "\n", 1, true},
      {{"purge", "q1"},
       "kest purge: drop the 1 waiting message of \"q1\"? [y/N] ",
       "y\n",
       0,
       false},
      {{"forget", "q1"}, "kest forget: remove, for good, the folder ", "no\n", 1, true},
      {{"forget", "q1"}, "kest forget: remove, for good, the folder ", "yes\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " answered " + c.answer);
    TempHome home;
    ASSERT_TRUE(insert_message("q1", "", "waiting", kestery_dir()));
    Terminal terminal;
    if (!terminal.made()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kest_exe().string());
    ChildOptions options;
    options.stdin_file = terminal.name();
    Child kest(args, options);
    ASSERT_TRUE(kest.wait_err("[y/N] ")) << kest.err();
    EXPECT_TRUE(kest.err().starts_with(c.asks)) << kest.err();
    terminal.type(c.answer);
    EXPECT_EQ(kest.wait(), c.code) << kest.err();
    std::size_t waiting = 0;
    if (fs::exists(agent_dir("q1"))) {
      auto rows = peek_pending("q1", kestery_dir());
      ASSERT_TRUE(rows) << rows.error().text();
      waiting = rows->size();
    }
    EXPECT_EQ(waiting, c.kept ? 1u : 0u);
  }
}

// "kest peek a | head -1": the reader has all it wanted and closed the
// pipe; the listing ends there, quietly and with success. The listing is
// larger than a pipe holds, so the write meets the closed end whatever the
// timing.
TEST(KestCliPipe, ListingIntoAClosedPipeEndsQuietly) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  TempHome home;
  const auto stored = insert_batch(
      "p1", "amy",
      [](const BatchView&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>(2000, std::string(100, 'x'));
      },
      kestery_dir());
  ASSERT_TRUE(stored) << stored.error().text();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"peek", "p1"}, {"peek", "p1", "--json"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::optional<UnreadPipe> pipe(std::in_place, home.root() / "pipe");
    ASSERT_TRUE(pipe->made());
    ChildOptions options;
    options.stdout_path = pipe->path();
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), kest_exe().string());
    Child kest(argv, options);
    pipe.reset();
    EXPECT_EQ(kest.wait(), 0) << kest.err();
    EXPECT_EQ(kest.err(), "");
    fs::remove(home.root() / "pipe");
  }
}

// Every file under `dir` whose content holds `needle`.
std::string files_holding(const fs::path& dir, const std::string& needle) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && slurp(e.path()).find(needle) != std::string::npos) {
      out += " " + e.path().string();
    }
  }
  return out;
}

// A listener started with standard streams closed. Without standard output
// it ends at once with code 70 (saying so on standard error where that is
// open) and the waiting message stays waiting; otherwise it runs and its
// events reach standard output. No event ever lands in a file of its own,
// as it did when a claim's lock file was opened as descriptor 1.
TEST(KestCliStreams, ListenerWithClosedStandardStreams) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  struct Case {
    const char* label;
    std::vector<int> closed;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"standard output closed", {1}, false}, {"standard output and error closed", {1, 2}, false},
      {"all three closed", {0, 1, 2}, false}, {"standard input closed", {0}, true},
      {"standard error closed", {2}, true},   {"standard input and error closed", {0, 2}, true},
  };
  const std::string refused = "Failed to start the listener: standard output is not open\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    ASSERT_TRUE(insert_message("a1", "s", "waiting", kestery_dir()));
    ChildOptions options;
    options.closed_streams = c.closed;
    auto kest = kest_poll("a1", {}, options);
    const bool err_open = std::ranges::find(c.closed, 2) == c.closed.end();
    if (!c.runs) {
      EXPECT_EQ(kest->wait(), 70) << kest->err();
      EXPECT_EQ(kest->err(), err_open ? refused : "");
      const auto rows = peek_pending("a1", kestery_dir());
      ASSERT_TRUE(rows) << rows.error().text();
      EXPECT_EQ(rows->size(), 1u) << "the waiting message is still waiting";
    } else {
      EXPECT_TRUE(kest->wait_out("waiting</EVENT>\n", 30s)) << kest->err();
      send_message("a1", "s", "sent");
      EXPECT_TRUE(kest->wait_out("sent</EVENT>\n", 30s)) << kest->err();
      fs::remove(ready_path("a1"));
      EXPECT_EQ(kest->wait(), 0) << kest->err();
      EXPECT_EQ(kest->err().find("READY:a1") != std::string::npos, err_open) << kest->err();
    }
    EXPECT_EQ(files_holding(home.root(), "</EVENT>"), "");
    EXPECT_EQ(files_holding(home.root(), "READY:a1"), "");
  }
}

}  // namespace
}  // namespace qel::test
