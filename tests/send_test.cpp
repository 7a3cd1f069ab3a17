#include "common/send.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>

#include "common/kestery.h"
#include "common/listener.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/socket.h"
#include "common/spool.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

QEL_TEST_HELPER(send_exit_at_once) {
  return 0;
}

QEL_TEST_HELPER(send_to_each) {
  for (const auto& to : args) send_message(to, "me", "hello");
  return 0;
}

// Sends to "beta" each body given, as bytes in hex (so any byte can pass).
QEL_TEST_HELPER(send_hex_bodies) {
  for (const auto& hex : args) {
    std::string body;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    send_message("beta", "me", body);
  }
  return 0;
}

// A registry row naming any process, which register_agent cannot write.
void put_row(std::string_view id, std::string_view address, std::int64_t pid) {
  auto conn = open_registry(kestery_dir());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn->get(),
                               "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                               "VALUES (?1, ?2, ?3, 'then')",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, pid);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
}

// The id of a process that has ended and been reaped.
std::int64_t dead_pid() {
  Child c(helper_argv("send_exit_at_once", {}));
  EXPECT_EQ(c.wait(), 0);
  return c.pid();
}

// An address where nothing listens any more.
std::string closed_address() {
  auto s = listen_loopback();
  EXPECT_TRUE(s.has_value());
  const auto endpoint = local_endpoint(*s);
  EXPECT_TRUE(endpoint.has_value());
  return endpoint_text(endpoint.value_or(Ipv4Endpoint{}));
}

class SendTest : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(SendTest, ListeningTargetGetsTheFrameDirectly) {
  struct Case {
    const char* from;
    const char* payload;
  };
  const std::vector<Case> cases = {{"me", "__REPLY_TO__:me\nhello\n"}, {"", "hello\n"}};
  auto l = Listener::bind("beta", 500ms);
  ASSERT_TRUE(l.has_value()) << l.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The sender waits for the listener to take the frame, so it runs apart.
    auto sent = std::async(std::launch::async, [&] { send_message("beta", c.from, "hello"); });
    auto incoming = recv_within(*l);
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->text(), c.payload);
    incoming->take();
    sent.get();
  }
  const auto pending = peek_pending("beta", kestery_dir());
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  EXPECT_TRUE(pending->empty());
  EXPECT_FALSE(fs::exists(agent_dir("beta") / ".has-messages"));
}

// A listener that reads the frame but does not take it (it resets the
// connection), or that closes with the frame still queued and no keeper,
// leaves the message to the sender, which spools it: once, with its sender.
TEST_F(SendTest, FrameNotTakenGoesToTheSpool) {
  struct Case {
    const char* label;
    bool read_first;  // false: the listener closes without reading
  };
  const std::vector<Case> cases = {{"read, then dropped", true}, {"closed unread", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string to = c.read_first ? "gamma" : "delta";
    std::optional<std::future<std::expected<Delivery, std::string>>> sent;
    const auto send = [&] {
      sent = std::async(std::launch::async, [&] { return deliver_message(to, "me", "hello"); });
    };
    if (c.read_first) {
      auto l = Listener::bind(to, 500ms);
      ASSERT_TRUE(l.has_value()) << l.error();
      send();
      auto incoming = recv_within(*l);
      ASSERT_TRUE(incoming.has_value());
      EXPECT_EQ(incoming->text(), "__REPLY_TO__:me\nhello\n");
    } else {
      // A listening socket that never accepts, registered for the target:
      // once the connection is queued, the socket closes under it.
      auto raw = listen_loopback();
      ASSERT_TRUE(raw.has_value()) << raw.error();
      const auto endpoint = local_endpoint(*raw);
      ASSERT_TRUE(endpoint.has_value());
      ASSERT_TRUE(register_agent(to, endpoint_text(*endpoint), kestery_dir()).has_value());
      send();
      ASSERT_TRUE(wait_readable(*raw, 10000)) << "the sender never connected";
    }
    const auto result = sent->get();
    EXPECT_TRUE(result.has_value()) << result.error();
    const auto pending = peek_pending(to, kestery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].from_id, "me");
    EXPECT_EQ((*pending)[0].body, "hello");
  }
}

// A port that accepts but never answers: the frame goes into the kernel's
// buffers and no close comes. While the listener it went to lives, the
// message counts as delivered (it may yet be taken). Once the registry shows
// that listener gone (its process ended, its row removed, or the row now
// names another listener), nobody will read the frame, and it is spooled.
TEST_F(SendTest, UnansweredFrameIsSpooledOnlyWhenItsListenerIsGone) {
  enum class Meanwhile { nothing, row_removed, row_replaced };
  struct Case {
    const char* label;
    std::int64_t pid;
    Meanwhile meanwhile;
    Delivery want;
  };
  const auto alive = static_cast<std::int64_t>(::qel::current_pid());
  const std::vector<Case> cases = {
      {"listener alive", alive, Meanwhile::nothing, Delivery::listener},
      {"listener ended", dead_pid(), Meanwhile::nothing, Delivery::spool},
      {"row removed while the send waits", alive, Meanwhile::row_removed, Delivery::spool},
      {"row taken by a new listener while the send waits", alive, Meanwhile::row_replaced,
       Delivery::spool},
  };
  const std::string other_address = closed_address();
  // Every send waits out the hand-over limit, so they wait side by side.
  std::vector<Socket> ports;
  std::vector<std::string> addresses;
  std::vector<std::future<std::expected<Delivery, std::string>>> sends;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto port = listen_loopback();
    ASSERT_TRUE(port.has_value()) << port.error();
    const auto endpoint = local_endpoint(*port);
    ASSERT_TRUE(endpoint.has_value());
    const std::string to = "mute" + std::to_string(i);
    addresses.push_back(endpoint_text(*endpoint));
    put_row(to, addresses.back(), cases[i].pid);
    ports.push_back(std::move(*port));
    sends.push_back(
        std::async(std::launch::async, [to] { return deliver_message(to, "me", "hello"); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string to = "mute" + std::to_string(i);
    // Once the connection is queued, the sender has read the row.
    ASSERT_TRUE(wait_readable(ports[i], 10000)) << "the sender never connected";
    if (cases[i].meanwhile == Meanwhile::row_removed) {
      ASSERT_TRUE(unregister_agent(to, kestery_dir()).has_value());
    } else if (cases[i].meanwhile == Meanwhile::row_replaced) {
      put_row(to, other_address, alive);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string to = "mute" + std::to_string(i);
    const auto result = sends[i].get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.want);
    const auto pending = peek_pending(to, kestery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    EXPECT_EQ(pending->size(), c.want == Delivery::spool ? 1u : 0u);
    // Only the stale row of a dead listener is removed on the way.
    std::optional<std::string> row;
    if (c.meanwhile == Meanwhile::row_replaced) {
      row = other_address;
    } else if (c.meanwhile == Meanwhile::nothing && c.pid == alive) {
      row = addresses[i];
    }
    EXPECT_EQ(lookup_address(to, kestery_dir()), row);
  }
}

TEST_F(SendTest, FallsBackToTheSpool) {
  struct Case {
    const char* label;
    std::optional<std::string> address;  // nothing: no row
    std::int64_t pid;
    bool row_kept;
  };
  const std::int64_t dead = dead_pid(), alive = static_cast<std::int64_t>(::qel::current_pid());
  const std::vector<Case> cases = {
      {"no registry row", std::nullopt, 0, false},
      {"closed port, dead process", closed_address(), dead, false},
      {"closed port, live process", closed_address(), alive, true},
      // The stale check only follows a failed connect.
      {"not a socket address, dead process", "not-an-address", dead, true},
      {"not a socket address, live process", "localhost:80", alive, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string to = "target" + std::to_string(n++);
    if (c.address) put_row(to, *c.address, c.pid);
    send_message(to, "me", "hello");
    const auto pending = peek_pending(to, kestery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].from_id, "me");
    EXPECT_EQ((*pending)[0].body, "hello");
    EXPECT_TRUE(fs::exists(agent_dir(to) / ".has-messages"));
    EXPECT_EQ(lookup_address(to, kestery_dir()).has_value(), c.row_kept);
  }
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SendTest, InvalidTargetIsDroppedWithOneWarning) {
  const std::vector<std::string> ids = {"",       ".",  "..", "../escape", "a/b",     "a\\b", "c:d",
                                        "x\x01y", "a.", "a ", "a|b",       "con.txt", "LPT1"};
  kestery_dir();  // the home as a running agent would have it
  const auto before = tree(home_.root());
  Child c(helper_argv("send_to_each", ids));
  ASSERT_EQ(c.wait(), 0);
  std::string want;
  for (std::size_t i = 0; i < ids.size(); ++i) want += "send: invalid agent id, message dropped\n";
  EXPECT_EQ(c.err(), want);
  EXPECT_EQ(tree(home_.root()), before);
}

// A body that is not UTF-8 could never be taken by a listener: it is
// dropped with one warning line and written nowhere, like an invalid id.
TEST_F(SendTest, BodyThatIsNotUtf8IsDroppedWithOneWarning) {
  const std::vector<std::string> bodies = {"6261642046FFFE", "61EDA0807A", "C0AF", "6F6BE282"};
  kestery_dir();
  const auto before = tree(home_.root());
  Child c(helper_argv("send_hex_bodies", bodies));
  ASSERT_EQ(c.wait(), 0);
  std::string want;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    want += "send: message is not valid UTF-8, message dropped\n";
  }
  EXPECT_EQ(c.err(), want);
  EXPECT_EQ(tree(home_.root()), before);
}

// A home that cannot be made loses the message silently: no throw, no
// line, nothing written.
TEST_F(SendTest, UnusableHomeIsAbsorbed) {
  spit(home_.root() / "plain-file", "");
  ScopedEnv env{{"QEL_HOME", (home_.root() / "plain-file" / "qel").string()}};
  const auto before = tree(home_.root());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(send_message("beta", "me", "hello"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tree(home_.root()), before);
  EXPECT_EQ(slurp(home_.root() / "plain-file"), "");
}

}  // namespace
}  // namespace qel::test
