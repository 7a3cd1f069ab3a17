// Process inspection facts only POSIX has: pid 1, getppid, and the command
// name of /proc/<pid>/stat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/os.h"
#include "common/process.h"
#include "common/socket.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

TEST(ProcessTable, HoldsThisProcessWithItsParentAndName) {
  const auto table = read_process_table();
  ASSERT_TRUE(table.has_value());
  const auto it = table->find(current_pid());
  ASSERT_NE(it, table->end());
  EXPECT_EQ(it->second.parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(it->second.exe_name, self_exe().filename().string());
  ASSERT_TRUE(table->contains(1));
  EXPECT_EQ(table->at(1).parent, 0u);
}

QEL_TEST_HELPER(pause_forever) {
  for (;;) ::pause();
}

// The command name in /proc/<pid>/stat is the name the program was started
// under; spaces and parentheses in it must not shift the parent id.
TEST(ProcessTable, ParentReadPastACommandNameWithParentheses) {
  TempDir dir;
  const fs::path odd = dir.path() / "a) 1 (b";
  fs::create_symlink(self_exe(), odd);
  auto argv = helper_argv("pause_forever", {});
  argv[0] = odd.string();
  Child child(argv);
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto seen = wait_for_listing(pid, [](const ProcessInfo& entry) {
    return entry.exe_name == self_exe().filename().string();
  });
  ASSERT_TRUE(seen) << "child not listed with its executable's name";
  EXPECT_EQ(seen->parent, current_pid());
}

TEST(IsProcessAlive, ParentIsAlive) {
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getppid())));
}

// Prints whether pid 1 (root's) and this process count as alive, after
// becoming the unprivileged user "nobody" when started as root.
QEL_TEST_HELPER(alive_as_other_user) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  struct stat init = {};
  if (::stat("/proc/1", &init) != 0 || init.st_uid == ::geteuid()) return 3;
  std::printf("pid 1: %d, self: %d\n", is_process_alive(1), is_process_alive(current_pid()));
  return 0;
}

// A process this user may not signal counts as not alive, like one that
// cannot be opened on Windows.
TEST(IsProcessAlive, AnotherUsersProcessIsNotAlive) {
  Child child(helper_argv("alive_as_other_user", {}));
  const auto code = child.wait();
  if (code == 3) GTEST_SKIP() << "no process of another user to ask about";
  ASSERT_EQ(code, 0) << child.err();
  EXPECT_EQ(child.out(), "pid 1: 0, self: 1\n");
}

// The kernel names the owner of a connection's other end while the socket
// is open; once its process has closed it, the socket lingers without an
// owner, and the answer is no.
TEST(PeerOwner, OwnOpenPeerIsOursClosedPeerIsNot) {
  for (const bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "peer closed before the check" : "peer still open");
    auto listening = listen_loopback();
    ASSERT_TRUE(listening) << listening.error();
    const auto local = local_endpoint(*listening);
    ASSERT_TRUE(local) << local.error();
    auto client = connect_with_timeout(*local, std::chrono::seconds(2));
    ASSERT_TRUE(client) << client.error();
    std::optional<Socket> accepted;
    ASSERT_TRUE(wait_until(
        [&] {
          if (!wait_readable(*listening, 100)) return false;
          auto a = accept_connection(*listening);
          if (a) accepted.emplace(std::move(*a));
          return accepted.has_value();
        },
        std::chrono::seconds(30)));
    const auto peer = peer_endpoint(*accepted);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->ip, local->ip);
    if (peer_closes) client->reset();
    EXPECT_EQ(peer_is_own_user(*peer, *local), std::optional<bool>(!peer_closes));
  }
}

}  // namespace
}  // namespace qel::test
