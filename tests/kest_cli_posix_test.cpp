// kest at a terminal: standard input from a pseudo-terminal, as a person
// typing meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/kestery.h"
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

}  // namespace
}  // namespace qel::test
