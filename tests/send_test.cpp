#include "common/send.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <thread>
#include <variant>

#include "common/identity.h"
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

QEL_TEST_HELPER(send_sleep) {
  std::this_thread::sleep_for(120s);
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

// A registry row with any values, which register_agent cannot write.
using Stored = std::variant<std::int64_t, std::string>;
void put_row(std::string_view id, std::string_view address, const Stored& pid,
             const std::string& started = "then") {
  auto conn = open_registry(kestery_dir());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn->get(),
                               "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                               "VALUES (?1, ?2, ?3, ?4)",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
  if (const auto* n = std::get_if<std::int64_t>(&pid)) {
    sqlite3_bind_int64(st, 3, *n);
  } else {
    const auto& text = std::get<std::string>(pid);
    sqlite3_bind_text(st, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  sqlite3_bind_text(st, 4, started.data(), static_cast<int>(started.size()), SQLITE_TRANSIENT);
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

// A port that accepts but never answers (a stopped or busy listener): the
// sender gives up at the hand-over limit, stores the message in the spool and
// only then resets the connection, so a listener that reads the frame later
// sees the reset and drops it. Silence never counts as delivery, for a frame
// written whole and for one too large for the socket buffers.
TEST_F(SendTest, UnansweredFrameIsSpooledBeforeTheConnectionIsReset) {
  struct Case {
    const char* label;
    std::size_t size;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"frame written whole", 10, "the listener did not answer"},
      {"frame larger than the socket buffers", 8 * 1024 * 1024, "the listener did not take it"},
  };
  const auto alive = static_cast<std::int64_t>(::qel::current_pid());
  std::vector<Socket> ports;
  std::vector<std::future<std::expected<SendOutcome, std::string>>> sends;
  // Every send waits out the hand-over limit, so they wait side by side.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto port = listen_loopback();
    ASSERT_TRUE(port.has_value()) << port.error();
    const std::string to = "mute" + std::to_string(i);
    put_row(to, endpoint_text(local_endpoint(*port).value_or(Ipv4Endpoint{})), alive);
    ports.push_back(std::move(*port));
    const std::string body(cases[i].size, 'm');
    sends.push_back(std::async(std::launch::async,
                               [to, body] { return deliver_message_noted(to, "me", body); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string to = "mute" + std::to_string(i);
    ASSERT_TRUE(wait_readable(ports[i], 10000)) << "the sender never connected";
    auto conn = accept_connection(ports[i]);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // The moment the reset shows, the message must already be stored.
    ASSERT_TRUE(wait_until([&] { return peer_gave_up(*conn, false); }, 30s))
        << "the sender never reset the connection";
    const auto pending = peek_pending(to, kestery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    ASSERT_EQ(pending->size(), 1u) << "reset before the message was stored";
    EXPECT_EQ((*pending)[0].body.size(), c.size);
    const auto result = sends[i].get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->went, Delivery::spool);
    EXPECT_EQ(result->note, c.note);
    EXPECT_TRUE(lookup_address(to, kestery_dir()).has_value())
        << "the row of a live listener was removed";
  }
}

// A row that does not lead to the agent's own listener: the message goes to
// the spool, never to whoever listens at the address, with one line saying
// why, and the row is removed where that proves it stale.
TEST_F(SendTest, FallsBackToTheSpool) {
  struct Case {
    const char* label;
    std::optional<std::string> address;  // nothing: no row
    Stored pid;
    std::string started;
    std::string note;  // the note contains it
    bool row_kept;
  };
  Child sleeper(helper_argv("send_sleep", {}));
  const std::int64_t dead = dead_pid(), alive = static_cast<std::int64_t>(::qel::current_pid());
  const std::int64_t other = sleeper.pid();
  ASSERT_TRUE(wait_until([&] { return is_process_alive(static_cast<std::uint32_t>(other)); }));
  // A port this process listens on, which the sleeper does not hold.
  auto port = listen_loopback();
  ASSERT_TRUE(port.has_value()) << port.error();
  const std::string ours = endpoint_text(local_endpoint(*port).value_or(Ipv4Endpoint{}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string a_minute_ago = pt_timestamp_at(now - 60);
  // A closed port with a live process proves the row stale only where the
  // system lists listening sockets with their owners for certain (POSIX).
  const bool closed_proof = !on_windows();
  std::vector<Case> cases = {
      {"no registry row", std::nullopt, 0, "", "no listener is registered", false},
      {"closed port, dead process", closed_address(), dead, "then", "has ended", false},
      {"closed port, live process", closed_address(), alive, "then",
       closed_proof ? "does not listen at" : "could not be reached", !closed_proof},
      {"pid not a number", ours, std::string("4x2"), "then", "is not a process id", false},
      {"pid 0", ours, 0, "then", "is not a process id", false},
      {"negative pid", ours, -1, "then", "is not a process id", false},
      {"pid beyond any process id", ours, std::int64_t{1} << 32, "then", "is not a process id",
       false},
      {"not a socket address", "not-an-address", alive, "then", "is not 127.0.0.1:port", false},
      {"host name", "localhost:80", alive, "then", "is not 127.0.0.1:port", false},
      {"another host", "10.0.0.1:80", alive, "then", "is not 127.0.0.1:port", false},
      {"port 0", "127.0.0.1:0", alive, "then", "is not 127.0.0.1:port", false},
      {"pid given to a process after the row was written", ours, other, a_minute_ago,
       "started after the row was written", false},
  };
  // Whether the system names the owners of listening sockets at all: Wine's
  // TCP table (8.0) does not attribute even this process's own listening
  // socket to it, so there the owner check cannot prove a row stale and the
  // case below cannot run; a real Windows and Linux do.
  if (owns_loopback_listener(static_cast<std::uint32_t>(alive),
                             local_endpoint(*port).value_or(Ipv4Endpoint{}).port) == true) {
    cases.push_back(
        {"port given to another process", ours, other, "then", "does not listen at", false});
  } else {
    std::cout << "[   NOTE   ] the system does not name listening sockets' owners; the case "
                 "\"port given to another process\" was left out\n";
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string to = "target" + std::to_string(n++);
    if (c.address) put_row(to, *c.address, c.pid, c.started);
    const auto result = deliver_message_noted(to, "me", "hello");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->went, Delivery::spool);
    EXPECT_NE(result->note.find(c.note), std::string::npos) << result->note;
    EXPECT_EQ(result->note.ends_with("; its row was removed"), c.address && !c.row_kept)
        << result->note;
    const auto pending = peek_pending(to, kestery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].from_id, "me");
    EXPECT_EQ((*pending)[0].body, "hello");
    EXPECT_TRUE(fs::exists(agent_dir(to) / ".has-messages"));
    EXPECT_EQ(lookup_address(to, kestery_dir()).has_value(), c.row_kept);
  }
  EXPECT_FALSE(wait_readable(*port, 0)) << "a sender connected to a port its row did not prove";
}

// A sender that stores the message itself stores it as a listener would take
// the frame apart: the same sender and body whichever way it goes, and an
// empty sender id cannot smuggle in the receiver's own name.
TEST_F(SendTest, SpooledMessageIsStoredAsTheListenerReadsIt) {
  struct Case {
    const char* label;
    std::string from_id;
    std::string body;
    std::optional<std::pair<std::string, std::string>> stored;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"plain", "me", "hello", std::pair{"me", "hello"}},
      {"line feeds at the end", "me", "hello\n\n", std::pair{"me", "hello"}},
      {"inner line feeds kept", "me", "a\nb", std::pair{"me", "a\nb"}},
      {"empty sender id, reply line in the body", "", "__REPLY_TO__:b2\nhi", std::pair{"b2", "hi"}},
      {"empty sender id, no reply line", "", "hi\n", std::pair{"", "hi"}},
      {"reply line in the body of a named sender", "me", "__REPLY_TO__:b2\nhi",
       std::pair{"me", "__REPLY_TO__:b2\nhi"}},
      {"the receiver's own alarm through an empty sender id", "",
       "__REPLY_TO__:target6\nTIMED PULSE (target=2026-01-01 00:00:00 PT; fired=x): hi",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string to = "target" + std::to_string(n++);
    const auto result = deliver_message(to, c.from_id, c.body);
    const auto pending = peek_pending(to, kestery_dir());
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    if (!c.stored) {
      EXPECT_FALSE(result.has_value());
      EXPECT_TRUE(pending->empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Delivery::spool);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].from_id, c.stored->first);
    EXPECT_EQ((*pending)[0].body, c.stored->second);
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
    want += "send: the message is not valid UTF-8, message dropped\n";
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
