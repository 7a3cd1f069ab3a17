// End-to-end tests of the promise that a message reported as stored reaches
// its agent exactly once: frames of every size, listeners that end in every
// way while senders keep sending, a listener that stops reading, and a host
// that stops reading the listener's output. The listeners are the real kest
// program; the senders run the send path on threads of this process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "common/identity.h"
#include "common/kestery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/socket.h"
#include "common/spool.h"
#include "support/raw_sql.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

QEL_TEST_HELPER(delivery_exit_at_once) {
  return 0;
}

std::string msg_event(std::string_view from, std::string_view body) {
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(body) +
         "</EVENT>\n";
}

// Every message event's body in `out`, counted.
std::map<std::string, int> bodies(const std::string& out, std::string_view from) {
  std::map<std::string, int> seen;
  const std::string head = "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">";
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at)) {
    at += head.size();
    const std::size_t end = out.find("</EVENT>\n", at);
    if (end == std::string::npos) break;
    ++seen[out.substr(at, end - at)];
  }
  return seen;
}

class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    if (kest_exe().empty()) GTEST_SKIP() << "kest is not built";
  }

  std::unique_ptr<Child> listen(std::vector<std::string> extra = {}, ChildOptions opts = {}) {
    return kest_poll("a1", extra, opts);
  }

  static bool wait_idle() {
    return wait_until([] { return fs::exists(agent_dir("a1") / ".idle-ready"); }, 30s);
  }

  // A listener started afresh delivers what waits in the spool, then ends.
  static std::string drain_with_new_listener(Delivery& self) {
    // An ended listener may have left its idle marker: only the new one's counts.
    fs::remove(agent_dir("a1") / ".idle-ready");
    auto next = self.listen();
    EXPECT_TRUE(wait_idle()) << next->err();
    fs::remove(ready_path("a1"));
    EXPECT_EQ(next->wait(), 0) << next->err();
    return next->out();
  }

  TempHome home_;
};

// Frames of every size up to the limit, across each boundary of the reader
// (its first 1 MiB chunk and each doubling after it), reach a listener over
// its socket and come out byte for byte. One byte over the limit is refused
// by the listener; the sender then spools it and it is delivered from there.
// A sender that gave up on a large frame while the listener was still
// writing it out (a slow machine) has spooled it too: that frame, and only
// that one, may then come out twice.
// Each size is a test of its own, so that a slow machine's time limit
// applies to one size, not to all of them.
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFrameLimit = 16 * kMiB;
const std::vector<std::size_t> kFrameSizes = {
    0,
    1,
    kMiB - 1,
    kMiB,
    kMiB + 1,
    kMiB + kMiB / 2,
    2 * kMiB + 1,
    3 * kMiB,
    8 * kMiB + 3,
    16 * kMiB - 1,
    kFrameLimit,
    kFrameLimit + 1,
};

class DeliveryOfSize : public Delivery, public testing::WithParamInterface<std::size_t> {};

TEST_P(DeliveryOfSize, ReachesARunningListener) {
  constexpr std::size_t kLimit = kFrameLimit;
  const std::vector<std::size_t> sizes = {GetParam()};
  auto kest = listen();
  ASSERT_TRUE(wait_idle()) << kest->err();
  const auto target = parse_ipv4_endpoint(lookup_address("a1", kestery_dir()).value_or(""));
  ASSERT_TRUE(target);
  std::size_t seen = 0;
  // The previous marker, when its own sender gave up on it while it was
  // written out: a second copy of it may then come first.
  std::string marker_twice;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
    // The payload is the body and its closing line feed; an empty payload can
    // only be sent as a raw frame.
    std::string body(size == 0 ? 0 : size - 1, 'b');
    for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('c' + i % 20);
    bool gave_up = false;
    // Held open until the frame is out, as a sender waits for the answer: a
    // peer that has closed already is refused unread.
    std::optional<Socket> raw;
    if (size == 0) {
      auto s = connect_with_timeout(*target, 2s);
      ASSERT_TRUE(s);
      ASSERT_TRUE(send_some(*s, std::string(4, '\0')));
      raw = std::move(*s);
    } else if (size > kLimit) {
      // More than a frame may carry: refused whichever way it would go.
      const auto r = deliver_message("a1", "", body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                "message too large: " + std::to_string(size) + " bytes (at most 16 MiB)");
    } else {
      const auto r = deliver_message("a1", "", body);
      ASSERT_TRUE(r.has_value()) << r.error();
      gave_up = *r == qel::Delivery::spool;
    }
    // The listener handles frames and the spool in order: once a marker sent
    // afterwards is out, every copy of this frame is out too.
    const std::string marker = msg_event("", "after " + std::to_string(size));
    const auto marked = deliver_message("a1", "", "after " + std::to_string(size));
    ASSERT_TRUE(marked.has_value()) << marked.error();
    const std::string want = size > kLimit ? "" : msg_event("", body);
    ASSERT_TRUE(wait_until(
        [&] {
          return kest->out_bytes() >= seen + want.size() + marker.size() &&
                 kest->out().ends_with(marker);
        },
        120s))
        << kest->err();
    std::string out = kest->out().substr(seen);
    seen += out.size();
    if (!marker_twice.empty() && out.starts_with(marker_twice)) out.erase(0, marker_twice.size());
    marker_twice = *marked == qel::Delivery::spool ? marker : "";
    if (!want.empty() && out == want + want + marker) {
      EXPECT_TRUE(gave_up) << "came out twice, yet the sender saw it taken";
    } else {
      EXPECT_TRUE(out == want + marker)
          << "the event differs from what was sent: " << out.size() << " bytes for " << want.size()
          << " + " << marker.size() << ", starting " << out.substr(0, 40) << ", ending "
          << out.substr(out.size() - std::min<std::size_t>(out.size(), 80));
    }
  }
  const auto pending = peek_pending("a1", kestery_dir());
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty()) << "nothing is left waiting";
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0) << kest->err();
}

std::string size_name(const testing::TestParamInfo<std::size_t>& param) {
  return "bytes_" + std::to_string(param.param);
}
INSTANTIATE_TEST_SUITE_P(EverySize, DeliveryOfSize, testing::ValuesIn(kFrameSizes), size_name);

// Senders that send concurrently while the listener ends: every message
// reported as stored comes out exactly once, from the ending listener or
// from the next one (through the spool); after a kill, one may come out twice.
TEST_F(Delivery, NothingStoredIsLostWhenTheListenerEnds) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // Ends the listener once messages flow; empty when it ends by itself.
    std::function<void(const fs::path& root, Child&)> end;
    std::optional<int> code;  // nothing: killed
    bool posix_only = false;
  };
  const std::vector<Case> cases = {
      {"ready file deleted", {}, [](const fs::path&, Child&) { fs::remove(ready_path("a1")); }, 0},
      {"stop marker", {}, [](const fs::path&, Child&) { spit(agent_dir("a1") / ".stop", ""); }, 0},
      {"SIGTERM", {}, [](const fs::path&, Child& c) { c.signal(SIGTERM); }, 0, true},
      {"one-shot delivery", {"--once"}, {}, 0},
      {"pulse trigger", {"--pulse-after", "2"}, {}, 0},
      {"handoff to a program that exits at once",
       {},
       [](const fs::path& root, Child&) {
         const fs::path dir = root / "plugin";
         fs::create_directories(dir);
         fs::copy_file(self_exe(), dir / (on_windows() ? "kest.exe" : "kest"));
         const fs::path plugins = root / ".claude" / "plugins";
         fs::create_directories(plugins);
         nlohmann::json doc = {{"plugins", {{"qel@mokset", {{{"installPath", dir.string()}}}}}}};
         spit(plugins / "installed_plugins.json", doc.dump());
       },
       0},
      {"killed", {}, [](const fs::path&, Child& c) { c.kill(); }, std::nullopt},
  };
  constexpr int kSenders = 6;
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.posix_only && on_windows()) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.label;
      continue;
    }
    fs::remove_all(home_.home());
    fs::remove_all(home_.root() / ".claude");
    fs::remove_all(home_.root() / "plugin");
    ChildOptions opts;
    opts.env = {{"QEL_FAKE_KEST", "delivery_exit_at_once"}};
    auto kest = listen(c.args, opts);
    ASSERT_TRUE(wait_idle()) << kest->err();

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Each stored body with the way it went, for a failure to show.
    std::vector<std::vector<std::pair<std::string, std::string>>> stored(kSenders);
    std::vector<std::string> failures(kSenders);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          const std::string body = "s" + std::to_string(t) + "-" + std::to_string(i);
          const auto began = Clock::now();
          if (auto r = deliver_message("a1", "snd", body)) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            stored[t].emplace_back(
                body,
                std::string(*r == qel::Delivery::listener ? "to the listener" : "to the spool") +
                    " in " + std::to_string(ms.count()) + " ms, as send " +
                    std::to_string(sent + 1));
            ++sent;
          } else {
            failures[t] += body + ": " + r.error() + "\n";
          }
        }
      });
    }
    // Let messages flow, end the listener, and keep sending through its end.
    if (c.end) {
      EXPECT_TRUE(wait_until([&] { return sent >= 30; }, 60s));
      c.end(home_.root(), *kest);
    }
    const auto code = kest->wait(60s);
    const int sent_at_end = sent;
    EXPECT_TRUE(wait_until([&] { return sent >= sent_at_end + 30; }, 60s));
    stop = true;
    for (auto& s : senders) s.join();
    if (c.code) {
      EXPECT_EQ(code, c.code) << kest->err();
    } else {
      EXPECT_TRUE(code.has_value());
    }
    for (const auto& f : failures) EXPECT_EQ(f, "") << "a send that stored nothing";

    fs::remove_all(home_.root() / ".claude");  // no second handoff
    auto seen = bodies(kest->out(), "snd");
    for (const auto& [body, n] : bodies(drain_with_new_listener(*this), "snd")) seen[body] += n;
    // A listener killed after it handled a batch of frames (printed or
    // stored them) but before it answered their senders leaves each of them
    // to spool its message too: nothing is lost, but those messages may come
    // out twice. A sender waits for its answer before it sends again, so a
    // batch holds one frame per sender at most: no sender may see two.
    const bool killed = !c.code;
    std::size_t total = 0;
    for (const auto& list : stored) {
      total += list.size();
      int repeated = 0;
      for (const auto& [body, how] : list) {
        if (killed && seen[body] == 2) {
          ++repeated;
        } else {
          EXPECT_EQ(seen[body], 1) << body << " should come out exactly once; it went " << how
                                   << " (the listener ended at send " << sent_at_end << ")";
        }
        seen.erase(body);
      }
      EXPECT_LE(repeated, 1) << "messages of one sender that came out twice";
    }
    EXPECT_TRUE(seen.empty()) << seen.size() << " messages came out that no send reported";
    EXPECT_GT(total, 0u);
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run on Windows: " << skipped;
}

// A listener that is alive but reads nothing (stopped) cannot hold a sender:
// the sender gives up within its bound, spools the message, and the next
// listener delivers it once.
TEST_F(Delivery, SenderToAStoppedListenerSpoolsInsteadOfWaitingForEver) {
  auto kest = listen();
  ASSERT_TRUE(wait_idle()) << kest->err();
  if (!kest->pause()) GTEST_SKIP() << "this platform cannot stop a process from outside";
  const std::string body(8 * 1024 * 1024, 'q');
  auto sent = std::async(std::launch::async, [&] { return deliver_message("a1", "snd", body); });
  // A guard against hanging for ever, not a measure of speed.
  const bool returned = sent.wait_for(120s) == std::future_status::ready;
  kest->kill();
  kest->wait();
  ASSERT_TRUE(returned) << "the send never returned";
  const auto result = sent.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(kest->out(), "");
  const std::string out = drain_with_new_listener(*this);
  EXPECT_EQ(out, msg_event("snd", body));
}

// A listener that stops answering while senders wait (stopped): each sender
// gives up at the hand-over limit, stores its message in the spool and
// resets; a listener that later goes on drops those frames. A host that
// stops reading the listener's output holds no sender: the listener stores
// each frame it cannot write now and answers at once, and writes it when the
// host reads again. Every message reported stored comes out exactly once,
// whether the listener is then killed or goes on, one sender's messages in
// the order it sent them, for bodies on either side of the socket and pipe
// buffers (64 KiB) and the reader's first chunk (1 MiB), up to 8 MiB.
enum class Stall { stopped, output_unread };
enum class Then { killed, continued };
struct StallCase {
  const char* label;
  Stall stall;
  Then then;
};
const std::vector<StallCase> kStallCases = {
    {"stopped, then killed", Stall::stopped, Then::killed},
    {"stopped, then continued", Stall::stopped, Then::continued},
    {"output unread, then killed", Stall::output_unread, Then::killed},
    {"output unread, then read again", Stall::output_unread, Then::continued},
};

// One case per test, so that a slow machine's time limit applies to one.
class DeliveryStalled : public Delivery, public testing::WithParamInterface<std::size_t> {};

TEST_P(DeliveryStalled, SendsComeOutOnce) {
  const StallCase& c = kStallCases[GetParam()];
  constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
  const std::vector<std::size_t> sizes = {10,  64 * KiB - 1, 64 * KiB, 64 * KiB + 1, MiB - 1,
                                          MiB, MiB + 1,      3 * MiB,  8 * MiB};
  const bool unread = c.stall == Stall::output_unread;
  // What each send hears: a stopped listener answers no one, and its
  // senders spool; one whose host is not reading takes the frame itself.
  const qel::Delivery answer = unread ? qel::Delivery::listener : qel::Delivery::spool;
  std::optional<UnreadPipe> pipe;
  ChildOptions opts;
  if (unread) {
    pipe.emplace(home_.root() / "out-pipe");
    if (!pipe->made()) GTEST_SKIP() << "this platform cannot leave an output unread";
    opts.stdout_path = pipe->path();
  }
  auto kest = listen({}, opts);
  ASSERT_TRUE(wait_idle()) << kest->err();
  std::vector<std::string> stored;
  if (!unread) {
    if (!kest->pause()) GTEST_SKIP() << "this platform cannot stop a process from outside";
  } else {
    // A message larger than the pipe: the listener's write of it cannot
    // finish while the host does not read.
    const std::string filler = "filler:" + std::string(256 * KiB, 'f');
    auto r = deliver_message("a1", "snd", filler);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, answer);
    stored.push_back(filler);
  }
  std::set<std::string> gave_up;
  std::vector<std::future<std::expected<qel::Delivery, std::string>>> sends;
  std::vector<std::string> bodies_sent;
  for (const std::size_t size : sizes) {
    std::string body = "m" + std::to_string(size) + ":";
    body.resize(size, 'x');
    bodies_sent.push_back(body);
    sends.push_back(
        std::async(std::launch::async, [body] { return deliver_message("a1", "snd", body); }));
  }
  for (std::size_t i = 0; i < sends.size(); ++i) {
    // A guard against hanging for ever, not a measure of speed.
    ASSERT_EQ(sends[i].wait_for(120s), std::future_status::ready) << "a send never returned";
    const auto r = sends[i].get();
    ASSERT_TRUE(r.has_value()) << r.error();
    // A sender whose answer took longer than its hand-over limit (a loaded
    // machine slowing the store) spools the message itself and may see it
    // twice, the give-up window of any send; one such among them is allowed,
    // a listener that answers no one still fails.
    if (unread && *r == qel::Delivery::spool) {
      gave_up.insert(bodies_sent[i]);
    } else {
      EXPECT_EQ(*r, answer) << sizes[i] << " bytes";
    }
    stored.push_back(bodies_sent[i]);
  }
  EXPECT_LE(gave_up.size(), 1u) << "senders that the listener of a stalled host did not answer";
  // One sender's messages in a row, each answered before the next is sent.
  std::vector<std::string> in_order;
  for (int i = 0; unread && i < 5; ++i) {
    in_order.push_back("seq-" + std::to_string(i));
    auto r = deliver_message("a1", "seq", in_order.back());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, answer) << in_order.back();
  }
  std::string out;
  if (c.then == Then::killed) {
    kest->kill();
    kest->wait();
    out = pipe ? pipe->read_all() : kest->out();
  } else {
    if (!unread) {
      ASSERT_TRUE(kest->resume());
    }
    // The resumed listener drops the frames its senders gave up on and
    // delivers the spooled copies once; the one whose host reads again
    // writes what it kept.
    std::uintmax_t want_bytes = 0;
    for (const auto& body : stored) want_bytes += msg_event("snd", body).size();
    for (const auto& body : in_order) want_bytes += msg_event("seq", body).size();
    const auto out_size = [&] {
      if (pipe) out += pipe->read_all();
      return pipe ? out.size() : kest->out_bytes();
    };
    EXPECT_TRUE(wait_until([&] { return out_size() >= want_bytes; }, 120s)) << kest->err();
    fs::remove(ready_path("a1"));
    EXPECT_EQ(kest->wait(60s), 0) << kest->err();
    out = pipe ? out + pipe->read_all() : kest->out();
  }
  const std::string next = drain_with_new_listener(*this);
  auto seen = bodies(out, "snd");
  for (const auto& [body, n] : bodies(next, "snd")) seen[body] += n;
  for (const auto& body : stored) {
    if (gave_up.contains(body)) {
      EXPECT_TRUE(seen[body] == 1 || seen[body] == 2)
          << body.size() << " bytes, spooled by its sender, came out " << seen[body] << " times";
    } else {
      EXPECT_EQ(seen[body], 1) << body.size() << " bytes (" << body.substr(0, 12)
                               << "...) should come out exactly once";
    }
    seen.erase(body);
  }
  EXPECT_TRUE(seen.empty()) << seen.size() << " messages came out that no send reported";
  std::string seq_out;
  for (const std::string& text : {out, next}) {
    const std::string head = "<EVENT type=\"msg\" from=\"seq\">";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
      at += head.size();
      seq_out += text.substr(at, text.find('<', at) - at) + " ";
    }
  }
  std::string want_seq;
  for (const auto& body : in_order) want_seq += body + " ";
  EXPECT_EQ(seq_out, want_seq) << "one sender's messages, each once and in order";
}

std::string stall_name(const testing::TestParamInfo<std::size_t>& param) {
  std::string name = kStallCases[param.param].label;
  for (char& ch : name) {
    if (ch == ' ' || ch == ',') ch = '_';
  }
  std::erase(name, '_');
  return name;
}
INSTANTIATE_TEST_SUITE_P(Stalls, DeliveryStalled,
                         testing::Range<std::size_t>(0, kStallCases.size()), stall_name);

// A listener killed at a random moment while senders keep sending, many
// times over, with its agent idle (frames go straight out, several in one
// write when they queued up), busy (frames queued up are stored together,
// in one transaction, before their senders are answered), or idle with a
// host that has stopped reading (frames are stored and answered while a
// write waits on the host): every message reported stored comes out, from
// the killed listener or, through the spool, from the next; each sender's
// messages come out in the order it sent them; only the frames in hand at
// the kill (one per sender at most: each waits for its answer before it
// sends again) come out twice.
class DeliveryKilled : public Delivery, public testing::WithParamInterface<int> {};

TEST_P(DeliveryKilled, AtRandomMomentsLosesNothing) {
  enum class Agent { idle, busy, host_not_reading };
  const std::vector<std::pair<Agent, const char*>> agents = {
      {Agent::idle, "idle"}, {Agent::busy, "busy"}, {Agent::host_not_reading, "host not reading"}};
  // Twelve rounds in all, three to a test, so that a slow machine's time
  // limit applies to three; the kinds of agent take turns.
  constexpr int kRounds = 3;
  constexpr int kSenders = 3;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> after_sends(0, 40);
  int unrun = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto [agent, agent_label] = agents[(GetParam() * kRounds + round) % agents.size()];
    const int kill_after = after_sends(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + agent_label + ", killed after " +
                 std::to_string(kill_after) + " sends");
    fs::remove_all(home_.home());
    std::optional<UnreadPipe> pipe;
    ChildOptions opts;
    if (agent == Agent::host_not_reading) {
      pipe.emplace(home_.root() / ("out-pipe-" + std::to_string(round)));
      if (!pipe->made()) {
        ++unrun;  // reported at the end
        continue;
      }
      opts.stdout_path = pipe->path();
    }
    auto kest = listen({}, opts);
    ASSERT_TRUE(wait_idle()) << kest->err();
    if (agent == Agent::busy) fs::remove(agent_dir("a1") / ".idle-ready");
    const std::string filler = "filler:" + std::string(256 * 1024, 'f');
    if (pipe) {
      // Fills the pipe: the write of it waits on the host, and so does every
      // write after it. The kill comes while it is in hand, unmarked.
      auto r = deliver_message("a1", "fill", filler);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::vector<std::string>> stored(kSenders);
    std::vector<std::string> failures(kSenders);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          const std::string body =
              "r" + std::to_string(round) + "s" + std::to_string(t) + "-" + std::to_string(i);
          if (auto r = deliver_message("a1", "snd", body)) {
            stored[t].push_back(body);
            ++sent;
          } else {
            failures[t] += body + ": " + r.error() + "\n";
          }
        }
      });
    }
    EXPECT_TRUE(wait_until([&] { return sent >= kill_after; }, 60s));
    kest->kill();
    kest->wait();
    const int at_kill = sent;
    EXPECT_TRUE(wait_until([&] { return sent >= at_kill + 5; }, 60s));
    stop = true;
    for (auto& s : senders) s.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "a send that stored nothing";
    const std::string out =
        (pipe ? pipe->read_all() : kest->out()) + drain_with_new_listener(*this);
    auto seen = bodies(out, "snd");
    int repeated = 0;
    for (const auto& list : stored) {
      for (const auto& body : list) {
        EXPECT_GE(seen[body], 1) << body << " was lost";
        EXPECT_LE(seen[body], 2) << body;
        if (seen[body] == 2) ++repeated;
        seen.erase(body);
      }
    }
    EXPECT_LE(repeated, kSenders) << "messages that came out twice";
    if (pipe) {
      EXPECT_EQ(bodies(out, "fill")[filler], 1) << "the write in hand at the kill";
    }
    EXPECT_TRUE(seen.empty()) << seen.size() << " messages came out that no send reported";
    // Each sender's numbers, in the order they came out, never go back (a
    // repeat follows its first copy).
    const std::string head = "<EVENT type=\"msg\" from=\"snd\">r" + std::to_string(round) + "s";
    std::vector<int> last(kSenders, -1);
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at)) {
      at += head.size();
      const int t = out[at] - '0';
      const int i = std::stoi(out.substr(at + 2, 12));
      ASSERT_TRUE(t >= 0 && t < kSenders) << out.substr(at, 20);
      EXPECT_GE(i, last[static_cast<std::size_t>(t)]) << "sender " << t << " out of order";
      last[static_cast<std::size_t>(t)] = i;
    }
  }
  if (unrun > 0) GTEST_SKIP() << unrun << " round(s) need an output this platform can leave unread";
}

INSTANTIATE_TEST_SUITE_P(Rounds, DeliveryKilled, testing::Range(0, 4));

// A stale registry row of agent a1 that leads to another agent's listener
// (b1 was given the port a1's killed listener had, and maybe its pid too):
// "kest send a1" puts the message into a1's spool, removes the row and says
// so, and b1 never sees the message. Port reuse is made certain by writing
// b1's address into a1's row, as the system would have given it.
TEST_F(Delivery, StaleRowNeverLeadsToAnotherAgent) {
  struct Case {
    const char* label;
    // The pid and the "started" text a1's row now holds, given b1's pid and
    // a1's own (killed) listener's.
    std::function<std::pair<std::int64_t, std::string>(long b1, long a1, const std::string&)> row;
    const char* why;
  };
  const auto long_ago = [] {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return pt_timestamp_at(now - 600);
  };
  const std::vector<Case> cases = {
      {"a1's listener killed, its port now b1's",
       [](long, long a1, const std::string& started) {
         return std::pair{a1, started};
       },
       "has ended"},
      {"a1's port and pid both now b1's",
       [&](long b1, long, const std::string&) {
         return std::pair{b1, long_ago()};
       },
       "started after the row was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_.home());
    auto a1 = listen();
    ASSERT_TRUE(wait_idle()) << a1->err();
    const auto a1_row = lookup_row("a1", kestery_dir());
    ASSERT_TRUE(a1_row.has_value());
    a1->kill();
    a1->wait();
    auto b1 = kest_poll("b1");
    ASSERT_TRUE(wait_until([] { return fs::exists(agent_dir("b1") / ".idle-ready"); }, 30s))
        << b1->err();
    const auto b1_address = lookup_address("b1", kestery_dir());
    ASSERT_TRUE(b1_address.has_value());
    const auto [pid, started] = c.row(b1->pid(), a1->pid(), a1_row->started);
    raw_sql(kestery_dir() / ".registry", "UPDATE agents SET address = '" + *b1_address +
                                             "', pid = " + std::to_string(pid) + ", started = '" +
                                             started + "' WHERE id = 'a1'");

    Child send({kest_exe().string(), "send", "-v", "--from", "snd", "a1", "meant-for-a1"});
    ASSERT_EQ(send.wait(), 0) << send.err();
    EXPECT_NE(send.err().find("stored in the spool, the registered listener is not usable: "),
              std::string::npos)
        << send.err();
    EXPECT_NE(send.err().find(c.why), std::string::npos) << send.err();
    EXPECT_NE(send.err().find("; its row was removed"), std::string::npos) << send.err();
    EXPECT_FALSE(lookup_row("a1", kestery_dir()).has_value());
    const auto pending = peek_pending("a1", kestery_dir());
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].body, "meant-for-a1");
    // b1 handles frames in order: once a later one is out, a frame that had
    // reached it would be out too.
    ASSERT_TRUE(deliver_message("b1", "snd", "for-b1").has_value());
    ASSERT_TRUE(b1->wait_out(msg_event("snd", "for-b1"), 30s)) << b1->err();
    EXPECT_EQ(b1->out().find("meant-for-a1"), std::string::npos) << "b1 got a1's message";
    fs::remove(ready_path("b1"));
    EXPECT_EQ(b1->wait(), 0) << b1->err();
  }
}

// When the host stops reading the listener's output, the message whose event
// could not be written and the rest of its batch go back into the spool, the
// listener ends with the fatal line, and the next listener delivers them in
// order. A sender whose frame was put back is told it was taken: it does not
// spool a second copy.
TEST_F(Delivery, ClosedOutputPutsTheBatchBack) {
  struct Case {
    const char* label;
    std::vector<std::string> bodies;
    bool spool_first;  // sent while busy, then delivered as one batch
  };
  const std::vector<Case> cases = {
      {"a batch from the spool", {"one", "two", "three"}, true},
      {"a message straight from its sender", {"only"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_.home());
    ChildOptions opts;
    opts.stdout_refuses_writes = true;
    auto kest = listen({}, opts);
    ASSERT_TRUE(wait_idle()) << kest->err();
    if (c.spool_first) clear_idle_ready("a1");
    for (const auto& body : c.bodies) ASSERT_TRUE(deliver_message("a1", "snd", body));
    if (c.spool_first) {
      ASSERT_TRUE(wait_until([&] {
        auto rows = peek_pending("a1", kestery_dir());
        return rows && rows->size() == c.bodies.size();
      })) << kest->err();
      set_idle_ready("a1");
    }
    EXPECT_EQ(kest->wait(), 70) << kest->err();
    EXPECT_NE(kest->err().find("Failed to write to stdout: "), std::string::npos) << kest->err();
    EXPECT_TRUE(fs::exists(ready_path("a1"))) << "a fatal end leaves the ready file";
    std::string want;
    for (const auto& body : c.bodies) want += msg_event("snd", body);
    EXPECT_EQ(drain_with_new_listener(*this), want);
  }
}

// The output closes while a sender keeps sending: the rows the listener
// could not write stay where they are, so the next listener writes the
// sender's messages in the order the sends were reported stored. They once
// went back in behind the messages sent after them.
TEST_F(Delivery, ClosedOutputKeepsASendersOrder) {
  ChildOptions opts;
  opts.stdout_refuses_writes = true;
  auto kest = listen({}, opts);
  ASSERT_TRUE(wait_idle()) << kest->err();
  clear_idle_ready("a1");
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::string failures;
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      if (auto r = deliver_message("a1", "snd", "n" + std::to_string(i)); r) {
        ++stored;
      } else {
        failures += r.error() + "\n";
        return;
      }
    }
  });
  // Some rows wait in the spool, then the agent goes idle: the batch's first
  // write fails, while the sender goes on.
  EXPECT_TRUE(wait_until([&] { return stored >= 40; }, 60s));
  set_idle_ready("a1");
  EXPECT_EQ(kest->wait(60s), 70) << kest->err();
  const int at_end = stored;
  EXPECT_TRUE(wait_until([&] { return stored >= at_end + 40; }, 60s));
  stop = true;
  sender.join();
  EXPECT_EQ(failures, "");
  std::string want;
  for (int i = 0; i < stored; ++i) want += msg_event("snd", "n" + std::to_string(i));
  EXPECT_EQ(drain_with_new_listener(*this), want);
}

// A row stored straight into the spool while the agent is idle (as a sender
// that gave up on the listener stores it) goes out before a frame that its
// sender hands over after it. The listener skips the look into the spool
// for frames when its last look found nothing and no file of the spool was
// written since; the stored row is such a write, every round. Each round
// comes in while the listener waits for frames, so only the look for the
// frame can find the row in time.
TEST_F(Delivery, AFrameGoesBehindARowStoredWhileTheAgentWasIdle) {
  auto kest = listen();
  ASSERT_TRUE(wait_idle()) << kest->err();
  std::string want;
  const auto out_has = [&](const std::string& tail) {
    return wait_until([&] { return kest->out().ends_with(tail); }, 30s);
  };
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(deliver_message("a1", "snd", "frame " + n));
    want += msg_event("snd", "frame " + n);
    ASSERT_TRUE(out_has(want)) << "round " << i << ": " << kest->err();
    ASSERT_TRUE(insert_message("a1", "snd", "stored " + n, kestery_dir()));
    ASSERT_TRUE(deliver_message("a1", "snd", "after " + n));
    want += msg_event("snd", "stored " + n) + msg_event("snd", "after " + n);
    ASSERT_TRUE(out_has(want)) << "round " << i << ":\n" << kest->out();
  }
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0) << kest->err();
  EXPECT_EQ(kest->out(), want);
}

// A body that is not UTF-8 can never be delivered: kest send refuses it with
// one line and stores nothing, and the send path drops it with one warning.
TEST_F(Delivery, TextThatIsNotUtf8IsRefusedBeforeItTravels) {
  struct Case {
    const char* label;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"stray byte", "bad \xff\xfe"},
      {"lone surrogate", "a\xed\xa0\x80z"},
      {"overlong form", "\xc0\xaf"},
      {"truncated at the end", "ok\xe2\x82"},
  };
  auto kest = listen();
  ASSERT_TRUE(wait_idle()) << kest->err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path input = home_.root() / "body";
    spit(input, c.body);
    ChildOptions opts;
    opts.stdin_file = input;
    Child send({kest_exe().string(), "send", "a1", "--from", "snd"}, opts);
    EXPECT_EQ(send.wait(), 1);
    EXPECT_EQ(send.err(), "kest send: message not stored: the message is not valid UTF-8\n");
    const auto refused = deliver_message("a1", "snd", c.body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the message is not valid UTF-8");
  }
  // A message after them arrives alone: nothing of the refused ones travelled
  // or was spooled.
  ASSERT_TRUE(deliver_message("a1", "snd", "fine"));
  ASSERT_TRUE(kest->wait_out("fine</EVENT>\n")) << kest->err();
  EXPECT_EQ(kest->out(), msg_event("snd", "fine"));
  const auto pending = peek_pending("a1", kestery_dir());
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
  fs::remove(ready_path("a1"));
  EXPECT_EQ(kest->wait(), 0);
}

}  // namespace
}  // namespace qel::test
