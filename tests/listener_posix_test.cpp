// A listener's loopback port can be reached by every local user, its home
// only by its own: a real kest poll must take frames only from processes of
// its own user. The test runs as root and starts senders that drop to
// another uid before they connect.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/kestery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/socket.h"
#include "common/spool.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

// args: address, what to write ("nothing", "garbage", "frame"), and "other"
// to become another user first or "same" to stay. Prints what the listener
// did with the connection: "taken" (an orderly close after the whole frame)
// or "reset" (also when the reset came while connecting).
QEL_TEST_HELPER(loopback_sender) {
  if (args.size() != 3) return 2;
  if (args[2] == "other") {
    const gid_t gid = kOtherUid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(kOtherUid) != 0) return 3;
    if (::geteuid() != kOtherUid) return 3;
  }
  const auto endpoint = parse_ipv4_endpoint(args[0]);
  if (!endpoint) return 2;
  auto conn = connect_with_timeout(*endpoint, std::chrono::seconds(2));
  if (!conn) {
    // The listener may reset the connection before the connect has
    // finished on this side.
    std::fprintf(stderr, "connect: %s\n", conn.error().c_str());
    std::fputs("reset", stdout);
    return 0;
  }
  conn->set_deadline(Socket::Clock::now() + std::chrono::seconds(30));
  std::string bytes;
  if (args[1] == "garbage") bytes = std::string("\x00\x00\x00\x05junk!", 9) + "trailing junk";
  if (args[1] == "frame") {
    const std::string payload = encode_message("b2", "from another user");
    bytes = std::string("\x00\x00\x00", 3) + static_cast<char>(payload.size()) + payload;
  }
  bool reset = false;
  for (std::span<const char> rest(bytes); !rest.empty() && !reset;) {
    auto n = send_some(*conn, rest);
    if (!n) {
      reset = true;
      break;
    }
    rest = rest.subspan(*n);
  }
  if (!reset && !bytes.empty()) reset = !shutdown_send(*conn).has_value();
  std::array<char, 64> sink{};
  while (!reset) {
    auto n = recv_some(*conn, sink);
    if (n && *n == 0) break;
    if (!n && n.error().kind == IoErrorKind::interrupted) continue;
    if (!n) reset = true;
  }
  std::fputs(reset ? "reset" : "taken", stdout);
  return 0;
}

TEST(ListenerUsers, OnlyTheOwnUsersFramesGetIn) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a sender of another user";
  TempHome home;
  auto kest = kest_poll("a1");
  // Listening and registered once it is idle.
  ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 30s))
      << kest->err();
  const auto address = lookup_address("a1", kestery_dir());
  ASSERT_TRUE(address);
  struct Case {
    const char* label;
    const char* writes;
    const char* user;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"another user writing nothing", "nothing", "other", "reset"},
      {"another user writing garbage", "garbage", "other", "reset"},
      {"another user writing a valid frame", "frame", "other", "reset"},
      {"the same user writing the same frame", "frame", "same", "taken"},
  };
  for (const auto& c : cases) {
    Child sender(helper_argv("loopback_sender", {*address, c.writes, c.user}));
    EXPECT_EQ(sender.wait(), 0) << c.label << ": " << sender.err() << kest->err();
    EXPECT_EQ(sender.out(), c.want) << c.label;
  }
  // The listener goes on: the next frame of its own user comes out, after
  // the one frame of the same user above and nothing else.
  send_message("a1", "b2", "still here");
  const std::string same = "<EVENT type=\"msg\" from=\"b2\">from another user</EVENT>\n";
  const std::string after = "<EVENT type=\"msg\" from=\"b2\">still here</EVENT>\n";
  ASSERT_TRUE(kest->wait_out(after, 30s)) << kest->out() << kest->err();
  EXPECT_EQ(kest->out(), same + after);
  const auto waiting = peek_pending("a1", kestery_dir());
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty()) << "nothing of another user is stored";
  // Three refusals in quick succession: one line says so (the rest are
  // counted for the next line, at most one a minute).
  const std::string err = kest->err();
  const std::string line = "Refused 1 connection(s) to a1's listener from another user's processes";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  std::size_t lines = 0;
  for (auto at = err.find("Refused "); at != std::string::npos; at = err.find("Refused ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
}

}  // namespace
}  // namespace qel::test
