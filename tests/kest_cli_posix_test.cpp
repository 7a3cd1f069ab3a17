// kest at a terminal: standard input from a pseudo-terminal, as a person
// typing meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>

#include "common/kestery.h"
#include "common/send.h"
#include "common/spool.h"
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
  EXPECT_EQ(rows->front().body, "typed text\n");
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
