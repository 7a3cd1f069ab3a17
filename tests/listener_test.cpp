#include "common/listener.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "common/identity.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A connected peer of `listener` that has written `bytes` (and no more).
Socket peer(const Listener& listener, const std::string& bytes = "") {
  const auto endpoint = parse_ipv4_endpoint(listener.address());
  EXPECT_TRUE(endpoint.has_value());
  auto s = connect_with_timeout(endpoint.value_or(Ipv4Endpoint{}), 2s);
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!s) return {};
  for (std::span<const char> rest(bytes); !rest.empty();) {
    auto n = send_some(*s, rest);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      break;
    }
    rest = rest.subspan(*n);
  }
  return std::move(*s);
}

// The peer stays open until the caller drops it, as a sender waits for the
// listener's answer: a peer already closed is refused unread, since its
// owner can no longer be told.
[[nodiscard]] Socket send_frame(const Listener& listener, const std::string& body) {
  Socket s = peer(listener);
  Stream stream = socket_stream(s);
  EXPECT_TRUE(write_message(stream, "", body).has_value());
  return s;
}

// The text of a received frame, taken; nothing when none came.
std::optional<std::string> taken(std::optional<Incoming> incoming) {
  if (!incoming) return std::nullopt;
  incoming->take();
  return incoming->text();
}

// What a peer that has sent everything it will send learns about its frame:
// "closed" (taken), "reset" (not taken), or "silent" when nothing came within
// `limit`.
std::string peer_verdict(Socket& s, std::chrono::milliseconds limit = 20s) {
  (void)shutdown_send(s);
  s.set_deadline(Clock::now() + limit);
  std::array<char, 16> sink{};
  for (;;) {
    auto n = recv_some(s, sink);
    if (n && *n == 0) return "closed";
    if (n) continue;
    if (n.error().kind == IoErrorKind::interrupted) continue;
    if (n.error().kind == IoErrorKind::timed_out) return "silent";
    return n.error().kind == IoErrorKind::reset ? "reset" : "error: " + n.error().message;
  }
}

class ListenerTest : public ::testing::Test {
 protected:
  Listener bind_ok(const std::string& id = "alpha") {
    auto l = Listener::bind(id, 500ms);
    if (!l) throw std::runtime_error(l.error());
    return std::move(*l);
  }
  TempHome home_;
};

// One refusal report a period: the first at once, then none until the
// period since the last report has passed.
TEST(ReportLimit, OnePerPeriod) {
  const Clock::time_point t0{};
  ReportLimit limit(60s);
  const std::vector<std::pair<Clock::duration, bool>> steps = {
      {0s, true}, {1s, false}, {59s, false}, {60s, true}, {60s, false}, {119s, false}, {121s, true},
  };
  for (const auto& [at, want] : steps) {
    EXPECT_EQ(limit.due(t0 + at), want)
        << "at " << std::chrono::duration_cast<std::chrono::seconds>(at).count() << " s";
  }
}

TEST_F(ListenerTest, PublishesItsLoopbackAddress) {
  Listener l = bind_ok();
  const auto endpoint = parse_ipv4_endpoint(l.address());
  ASSERT_TRUE(endpoint.has_value()) << l.address();
  EXPECT_EQ(endpoint->ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_NE(endpoint->port, 0);
  EXPECT_EQ(lookup_address("alpha", kestery_dir()), l.address());
  EXPECT_EQ(lookup_pid("alpha", kestery_dir()), current_pid());
  EXPECT_EQ(l.slice_ms(), 500u);
  EXPECT_FALSE(l.closed());
}

TEST_F(ListenerTest, RegistryFailureFailsTheBind) {
  fs::create_directories(kestery_dir() / ".registry");  // not a database
  const auto l = Listener::bind("alpha", 500ms);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().starts_with("Failed to register address: ")) << l.error();
  EXPECT_GT(l.error().size(), std::string("Failed to register address: ").size());
}

TEST_F(ListenerTest, QueuedSendersComeOutOnePerRecv) {
  Listener l = bind_ok();
  const Socket first = send_frame(l, "first");
  const Socket second = send_frame(l, "second");
  // A passed deadline still takes a connection that is already waiting.
  EXPECT_EQ(taken(l.recv(Clock::now() - 1s)).value_or("<none>"), "first\n");
  EXPECT_EQ(taken(recv_within(l)).value_or("<none>"), "second\n");
}

// Frames queued up behind one another come in together, in the order they
// came, up to the count and byte limits; what is left over waits for the
// next call, and nothing queued returns at once. Each frame's text is 8
// bytes ("frame-N" and a line feed).
TEST_F(ListenerTest, PendingFramesComeInTogetherWithinTheirLimits) {
  struct Case {
    const char* label;
    std::size_t queued;
    BatchLimits limits;
    std::size_t first_call;
  };
  const std::vector<Case> cases = {
      {"nothing queued", 0, {64, 1 << 20, 30s}, 0},
      {"fewer than the count limit", 3, {64, 1 << 20, 30s}, 3},
      {"exactly the count limit", 4, {4, 1 << 20, 30s}, 4},
      {"one over the count limit", 5, {4, 1 << 20, 30s}, 4},
      {"bytes limit reached by the second", 3, {64, 16, 30s}, 2},
      {"bytes limit one past two frames", 3, {64, 17, 30s}, 3},
      {"one frame larger than the bytes limit", 2, {64, 4, 30s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listener l = bind_ok();
    std::vector<Socket> peers;
    for (std::size_t i = 0; i < c.queued; ++i) {
      peers.push_back(send_frame(l, "frame-" + std::to_string(i)));
    }
    auto first = std::async(std::launch::async, [&] { return l.accept_pending(c.limits); });
    // A guard against hanging, not a measure of speed.
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    auto frames = first.get();
    auto rest = l.accept_pending(BatchLimits{64, 1 << 20, 30s});
    ASSERT_EQ(frames.size(), c.first_call);
    ASSERT_EQ(frames.size() + rest.size(), c.queued) << "a queued frame was not taken in";
    for (auto& f : rest) frames.push_back(std::move(f));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].text(), "frame-" + std::to_string(i) + "\n") << "frame " << i;
      frames[i].take();
      EXPECT_EQ(peer_verdict(peers[i]), "closed") << "frame " << i;
    }
  }
}

TEST_F(ListenerTest, IdleRecvWaitsOneSliceAtMost) {
  Listener l = bind_ok();
  // With a deadline far ahead, recv must still come back (after one slice)
  // so the caller can do its other work.
  auto pending = std::async(std::launch::async, [&] { return l.recv(Clock::now() + 60s); });
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
}

// Each bad peer loses its frame, and the next good frame still arrives. The
// stalling peers stay connected: recv must give up on them by itself.
TEST_F(ListenerTest, BadPeersCostOnlyTheirOwnFrame) {
  struct Case {
    const char* label;
    std::string bytes;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"connects and closes", "", false},
      {"closes inside the prefix", "\x00\x00"s, false},
      {"announces 16777217 bytes", prefix(16777217) + "abc", true},
      {"invalid utf-8", prefix(2) + "\xFF\xFE", true},
      {"connects and sends nothing", "", true},
      {"stalls inside a huge payload", prefix(MAX_MESSAGE_BYTES) + "abc", true},
  };
  Listener l = bind_ok();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Socket bad = peer(l, c.bytes);
    if (!c.stays_open) bad.reset();
    auto pending = std::async(std::launch::async, [&] { return l.recv(Clock::now() + 10s); });
    if (pending.wait_for(kFrameReadLimit * 10) != std::future_status::ready) {
      bad.reset();  // unblock the reader before failing
      FAIL() << "recv did not give up on the peer";
    }
    EXPECT_FALSE(pending.get().has_value());
    if (c.stays_open) {
      EXPECT_EQ(peer_verdict(bad), "reset") << "a dropped frame is not acknowledged";
    }
    const Socket good = send_frame(l, "after");
    EXPECT_EQ(taken(recv_within(l)).value_or("<none>"), "after\n");
  }
}

// The peer learns whether its frame was taken: an orderly close only after
// take(), a reset when the frame is dropped unread or untaken.
TEST_F(ListenerTest, PeerLearnsWhetherItsFrameWasTaken) {
  struct Case {
    const char* label;
    std::string bytes;
    bool take;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"taken", prefix(3) + "ab\n", true, "closed"},
      {"empty payload taken", prefix(0), true, "closed"},
      {"dropped without take", prefix(3) + "ab\n", false, "reset"},
      {"not UTF-8", prefix(3) + "a\xFF\n", true, "reset"},
      {"over the limit", prefix(MAX_MESSAGE_BYTES + 1) + "abc", true, "reset"},
  };
  Listener l = bind_ok();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Socket s = peer(l, c.bytes);
    auto incoming = l.recv(Clock::now() + 10s);
    if (incoming && c.take) incoming->take();
    incoming.reset();
    EXPECT_EQ(peer_verdict(s), c.verdict);
  }
}

// Frames still queued when the listener closes go to its keeper, in the
// order they arrived; their senders see an orderly close. Frames the keeper
// cannot keep, and peers that never finish, are reset, and the keeper hears
// how many were not kept.
TEST_F(ListenerTest, ClosingHandsQueuedFramesToTheKeeper) {
  struct Case {
    const char* label;
    bool keeper_keeps;
    std::vector<std::string> frames;  // complete frames, sent in this order
    bool half_frame_peer;
  };
  const std::vector<Case> cases = {
      {"kept in order", true, {"one", "two", "three"}, false},
      {"nothing queued", true, {}, false},
      {"keeper refuses", false, {"one", "two"}, false},
      {"a half frame among them", true, {"one", "two"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listener l = bind_ok();
    std::vector<std::string> kept;
    std::optional<std::size_t> reported;
    l.set_queue_keeper(QueueKeeper{
        [&](const std::string& text) {
          if (c.keeper_keeps) kept.push_back(text);
          return c.keeper_keeps;
        },
        [&](std::size_t n) { reported = n; },
    });
    std::vector<Socket> peers;
    std::optional<Socket> half;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      if (c.half_frame_peer && i == 1) half = peer(l, prefix(100) + "abc");
      peers.push_back(
          peer(l, prefix(static_cast<std::uint32_t>(c.frames[i].size())) + c.frames[i]));
    }
    auto closing = std::async(std::launch::async, [&] { l.close(); });
    // The bound is generous: this checks that a half frame cannot hold the
    // close up for ever, not how fast it is.
    ASSERT_EQ(closing.wait_for(kFrameReadLimit * 10), std::future_status::ready);
    closing.get();
    // Whatever happens, a peer sees an orderly close exactly when its frame
    // was kept.
    std::vector<std::string> acknowledged;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const std::string verdict = peer_verdict(peers[i]);
      EXPECT_TRUE(verdict == "closed" || verdict == "reset") << c.frames[i] << ": " << verdict;
      if (verdict == "closed") acknowledged.push_back(c.frames[i]);
    }
    EXPECT_EQ(kept, acknowledged);
    EXPECT_EQ(kept, c.keeper_keeps ? c.frames : std::vector<std::string>{});
    if (half) {
      EXPECT_EQ(peer_verdict(*half), "reset");
    }
    if (c.keeper_keeps) {
      EXPECT_EQ(reported, std::nullopt);
    } else {
      EXPECT_EQ(reported, c.frames.size());
    }
  }
}

// An identity record naming process `pid`.
std::string info_naming(std::uint32_t pid) {
  return R"({"kest_id":"alpha","started":"2025-03-04 09:15:02 PST","mode":"msg","pid":)" +
         std::to_string(pid) +
         R"(,"session_id":"s-17","state":"live","colour":"red","parent_pid":3880,"cwd":"C:/w"})";
}
// This process's record, as a listener of this process writes it.
const std::string kInfo = info_naming(current_pid());
// The record of a listener that has taken the agent over.
const std::string kSuccessorInfo = info_naming(current_pid() + 1);
const std::string kInfoBusy =
    R"({"kest_id":"alpha","started":"2025-03-04 09:15:02 PST","mode":"msg","pid":"BUSY",)"
    R"("session_id":"s-17","state":"live","parent_pid":3880,"cwd":"C:/w"})";

// What each way of ending leaves in the registry and in info.json. After a
// close, destruction must only close the socket: a successor that took over
// the agent's row keeps it, and info.json is not touched again.
TEST_F(ListenerTest, EndingsFollowTheStateTable) {
  struct Case {
    const char* label;
    void (Listener::*end)();  // nullptr: destruction while listening
    std::string info_after;
  };
  const std::vector<Case> cases = {
      {"close", &Listener::close, kInfo},
      {"close_busy", &Listener::close_busy, kInfoBusy},
      {"destruction while listening", nullptr, kInfoBusy},
  };
  const fs::path kestery = kestery_dir();
  fs::create_directories(agent_dir("alpha"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(info_path("alpha"), kInfo);
    {
      Listener l = bind_ok();
      ASSERT_TRUE(lookup_address("alpha", kestery).has_value());
      if (c.end) {
        (l.*c.end)();
        EXPECT_TRUE(l.closed());
        EXPECT_EQ(lookup_address("alpha", kestery), std::nullopt);
        EXPECT_EQ(slurp(info_path("alpha")), c.info_after);
        ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1", kestery).has_value());
        spit(info_path("alpha"), kInfo);
      }
    }
    if (c.end) {
      EXPECT_EQ(lookup_address("alpha", kestery), "127.0.0.1:1") << "successor's row removed";
      EXPECT_EQ(slurp(info_path("alpha")), kInfo) << "info.json touched after close";
      ASSERT_TRUE(unregister_agent("alpha", kestery).has_value());
    } else {
      EXPECT_EQ(lookup_address("alpha", kestery), std::nullopt);
      EXPECT_EQ(slurp(info_path("alpha")), c.info_after);
    }
  }
}

// A frame is dropped, not written out or stored, once its sender has reset
// the connection (a sender does so only after spooling the message itself);
// a sender that still waits keeps it, and hears it taken. Across the sizes
// where the frame fills the socket buffers and the reader's first chunk.
TEST_F(ListenerTest, FrameOfASenderThatGaveUpIsDropped) {
  constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
  const std::vector<std::size_t> sizes = {1,       10,  64 * KiB - 1, 64 * KiB, 64 * KiB + 1,
                                          MiB - 1, MiB, MiB + 1,      3 * MiB};
  Listener l = bind_ok();
  for (const bool gave_up : {false, true}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + (gave_up ? "sender gave up" : "waiting"));
      const std::string body(size - 1, 'w');
      Socket sender = peer(l);
      // The write of a large frame finishes only while the listener reads it.
      auto written = std::async(std::launch::async, [&] {
        Stream stream = socket_stream(sender);
        return write_message(stream, "", body).has_value() && shutdown_send(sender).has_value();
      });
      auto incoming = recv_within(l);
      ASSERT_TRUE(incoming.has_value());
      ASSERT_TRUE(written.get());
      EXPECT_EQ(incoming->text().size(), size);
      if (gave_up) {
        abort_connection(sender);
        EXPECT_TRUE(wait_until([&] { return !incoming->sender_waiting(); }))
            << "a reset sender still counts as waiting";
      } else {
        EXPECT_TRUE(incoming->sender_waiting());
        incoming->take();
        EXPECT_EQ(peer_verdict(sender), "closed");
      }
    }
  }
}

// A closing listener stores its queued frames, except those whose senders
// have already given up: those are in the spool, put there by the sender.
TEST_F(ListenerTest, ClosingKeepsOnlyFramesWhoseSendersWait) {
  Listener l = bind_ok();
  std::vector<std::string> kept;
  l.set_queue_keeper(QueueKeeper{[&](const std::string& text) {
                                   kept.push_back(text);
                                   return true;
                                 },
                                 [](std::size_t) {}});
  std::vector<Socket> senders;
  for (const char* body : {"waits-1", "gave-up-1", "waits-2", "gave-up-2"}) {
    Socket s = peer(l);
    Stream stream = socket_stream(s);
    ASSERT_TRUE(write_message(stream, "", body).has_value());
    ASSERT_TRUE(shutdown_send(s).has_value());
    if (std::string_view(body).starts_with("gave-up")) {
      abort_connection(s);
    } else {
      senders.push_back(std::move(s));
    }
  }
  l.close();
  EXPECT_EQ(kept, (std::vector<std::string>{"waits-1\n", "waits-2\n"}));
  for (auto& s : senders) EXPECT_EQ(peer_verdict(s), "closed");
}

// A listener that another has replaced while it still ran (a second start
// of the same agent, a takeover after a busy start-up) ends without touching
// the successor: its registry row and its identity record stay, on every
// way of ending.
TEST_F(ListenerTest, EndingLeavesTheSuccessorsRowAndRecord) {
  struct Case {
    const char* label;
    void (Listener::*end)();  // nullptr: destruction while listening
  };
  const std::vector<Case> cases = {
      {"close", &Listener::close},
      {"close_busy", &Listener::close_busy},
      {"destruction while listening", nullptr},
  };
  const fs::path kestery = kestery_dir();
  fs::create_directories(agent_dir("alpha"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(info_path("alpha"), kInfo);
    {
      Listener l = bind_ok();
      // The successor registers under the same id from the same process
      // (another address) and rewrites the identity record.
      auto other = listen_loopback();
      ASSERT_TRUE(other.has_value()) << other.error();
      const std::string successor = endpoint_text(local_endpoint(*other).value_or(Ipv4Endpoint{}));
      ASSERT_TRUE(register_agent("alpha", successor, kestery).has_value());
      spit(info_path("alpha"), kSuccessorInfo);
      if (c.end) (l.*c.end)();
      EXPECT_EQ(lookup_address("alpha", kestery), successor) << "the successor's row was removed";
    }
    EXPECT_TRUE(lookup_address("alpha", kestery).has_value()) << "removed at destruction";
    EXPECT_EQ(slurp(info_path("alpha")), kSuccessorInfo) << "the successor's record was marked";
    ASSERT_TRUE(unregister_agent("alpha", kestery).has_value());
  }
}

// Two listeners of one agent started at the same instant: exactly one goes
// on, the other says DUPLICATE and exits 1, and its end leaves the winner's
// registry row and identity record. Several rounds, since the starts race.
TEST_F(ListenerTest, OfTwoSimultaneousStartsExactlyOneListens) {
  if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(home_.home());
    auto first = kest_poll("a1");
    auto second = kest_poll("a1");
    std::optional<int> first_code, second_code;
    // Without the start-up lock both would go on, and neither would end.
    ASSERT_TRUE(wait_until(
        [&] {
          first_code = first->wait(0ms);
          second_code = second->wait(0ms);
          return first_code || second_code;
        },
        30s))
        << "both listen:\n"
        << first->err() << "\n"
        << second->err();
    ASSERT_FALSE(first_code && second_code) << first->err() << "\n" << second->err();
    Child& loser = first_code ? *first : *second;
    Child& winner = first_code ? *second : *first;
    EXPECT_EQ(loser.wait(), 1) << loser.err();
    EXPECT_NE(loser.err().find("DUPLICATE:a1 already has an active listener (pid " +
                               std::to_string(winner.pid()) + ")"),
              std::string::npos)
        << loser.err();
    ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }))
        << winner.err();
    EXPECT_EQ(lookup_pid("a1", kestery_dir()), static_cast<std::uint32_t>(winner.pid()))
        << "the loser took or removed the winner's row";
    EXPECT_EQ(read_info_pid(agent_dir("a1")), static_cast<std::uint32_t>(winner.pid()));
    fs::remove(ready_path("a1"));
    EXPECT_EQ(winner.wait(), 0) << winner.err();
  }
}

// mark_busy rewrites through the typed record or not at all; close_busy
// behaves the same way.
TEST_F(ListenerTest, MarkBusyRewritesOnlyAReadableRecord) {
  struct Case {
    const char* label;
    std::optional<std::string> before;  // nothing: no file
    std::optional<std::string> after;   // nothing: no file
  };
  const std::string order_and_history =
      R"({"pid":)" + std::to_string(current_pid()) +
      R"(,"state":"psyche","session_id":"s","mode":"m","started":"t","kest_id":"alpha",)"
      R"("project_history":["p","q"],"agent_id":null})";
  const std::vector<Case> cases = {
      {"unknown key dropped", kInfo, kInfoBusy},
      {"names another process", kSuccessorInfo, kSuccessorInfo},
      {"keys put in order, history kept", order_and_history,
       R"({"kest_id":"alpha","started":"t","mode":"m","pid":"BUSY","session_id":"s",)"
       R"("state":"psyche","project_history":["p","q"]})"},
      {"already busy", kInfoBusy, kInfoBusy},
      {"missing file", std::nullopt, std::nullopt},
      {"not JSON", "{not json", "{not json"},
      {"empty file", "", ""},
      {"required key missing", R"({"kest_id":"alpha"})", R"({"kest_id":"alpha"})"},
      {"invalid utf-8", "\xFF" + kInfo, "\xFF" + kInfo},
  };
  const fs::path dir = agent_dir("alpha");
  fs::create_directories(dir);
  for (const auto& c : cases) {
    for (const bool via_listener : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (via_listener ? " (close_busy)" : " (mark_busy)"));
      std::error_code ec;
      fs::remove(info_path("alpha"), ec);
      if (c.before) spit(info_path("alpha"), *c.before);
      if (via_listener) {
        bind_ok().close_busy();
      } else {
        mark_busy(info_path("alpha"), current_pid());
      }
      EXPECT_EQ(fs::exists(info_path("alpha")), c.after.has_value());
      if (c.after) {
        EXPECT_EQ(slurp(info_path("alpha")), *c.after);
      }
    }
  }
}

}  // namespace
}  // namespace qel::test
