#include "common/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/fatal.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/timefmt.h"
#include "support/raw_sql.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

using Texts = std::vector<std::string>;

// Hands the waiting rows out as a listener does (claim, then mark what was
// written) for a claim of its own, and returns them as "from|body".
std::expected<Texts, StoreError> take(std::string_view agent, const fs::path& base, Waiting which) {
  auto claim = SpoolClaim::hold(agent, base);
  if (!claim) return std::unexpected(claim.error());
  auto rows = claim_waiting(agent, base, *claim, which);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int64_t> ids;
  Texts out;
  for (const auto& r : *rows) {
    ids.push_back(r.id);
    out.push_back(r.from_id + "|" + r.body);
  }
  if (auto marked = mark_delivered(agent, base, ids); !marked) {
    return std::unexpected(marked.error());
  }
  return out;
}

struct NamedTake {
  const char* label;
  Waiting which;
};
const std::vector<NamedTake> kTakes = {{"ready rows", Waiting::ready}, {"all rows", Waiting::all}};

std::int64_t raw_count(const fs::path& db_file, const std::string& where) {
  sqlite3* db = nullptr;
  sqlite3_open(db_file.string().c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  const std::string sql = "SELECT COUNT(*) FROM messages WHERE " + where;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

class SpoolTest : public testing::Test {
 protected:
  fs::path base() const { return kestery_dir(); }
  fs::path db_file(std::string_view agent) const { return agent_dir(agent) / "spool.db"; }
  void insert(std::string_view agent, std::string_view from, std::string_view body) {
    auto r = insert_message(agent, from, body, base());
    ASSERT_TRUE(r) << r.error().message;
  }
  TempHome home_;
};

TEST_F(SpoolTest, NewSpoolIsEmptyAndCreatesFolderWithParents) {
  const fs::path nested = home_.root() / "x" / "y";
  for (const auto& t : kTakes) {
    SCOPED_TRACE(t.label);
    auto r = take("a1", nested, t.which);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->empty());
  }
  auto peek = peek_pending("a1", nested);
  ASSERT_TRUE(peek);
  EXPECT_TRUE(peek->empty());
  auto count = count_ready("a1", nested);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(fs::is_regular_file(nested / "a1" / "spool.db"));
}

TEST_F(SpoolTest, RowsComeOutInArrivalOrderOnceMarked) {
  for (const auto& t : kTakes) {
    SCOPED_TRACE(t.label);
    const std::string agent = std::string("r-") + (t.which == Waiting::ready ? "ready" : "all");
    insert(agent, "", "plain");
    insert(agent, "b2", "two\nlines");
    insert(agent, "b3", "third");
    const Texts want = {"|plain", "b2|two\nlines", "b3|third"};
    auto first = take(agent, base(), t.which);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, want);
    auto second = take(agent, base(), t.which);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->empty());
  }
}

TEST_F(SpoolTest, ClaimAndPeekCarryInsertionTime) {
  const std::int64_t before = wall_secs();
  insert("s1", "b2", "x");
  insert("s1", "b2", "y");
  const std::int64_t after = wall_secs();
  auto rows = peek_pending("s1", base());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_LT((*rows)[0].id, (*rows)[1].id);
  auto claim = SpoolClaim::hold("s1", base());
  ASSERT_TRUE(claim);
  auto stamped = claim_waiting("s1", base(), *claim, Waiting::all);
  ASSERT_TRUE(stamped);
  ASSERT_EQ(stamped->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*stamped)[i].created_at, (*rows)[i].created_at);
    EXPECT_GE((*stamped)[i].created_at, before);
    EXPECT_LE((*stamped)[i].created_at, after);
  }
}

TEST_F(SpoolTest, PeekListsWithoutMarking) {
  insert("p1", "", "one");
  insert("p1", "b2", "two");
  auto first = peek_pending("p1", base());
  auto second = peek_pending("p1", base());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)[0].from_id, "");
  EXPECT_EQ((*first)[0].body, "one");
  EXPECT_EQ((*first)[1].from_id, "b2");
  EXPECT_EQ((*first)[1].body, "two");
  auto drained = take("p1", base(), Waiting::all);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 2u);
}

// Rows written with raw SQL at a chosen age. Every operation takes its own
// "now"; a case whose second changed while it ran is repeated, so the
// boundary is checked against the same second the operations used.
TEST_F(SpoolTest, ExpiryBoundary) {
  struct Case {
    const char* label;
    std::int64_t ttl, age, delivered;
    bool live;
  };
  const std::vector<Case> cases = {
      {"ttl 10, age 10 is live", 10, 10, 0, true},
      {"ttl 10, age 11 is purged", 10, 11, 0, false},
      {"negative ttl never expires", -5, 1'000'000, 0, true},
      {"zero ttl never expires", 0, 1'000'000, 0, true},
      {"delivered rows expire too", 10, 11, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
      const std::string agent = "e" + std::to_string(n++);
      insert(agent, "", "seed");
      raw_sql(db_file(agent), "DELETE FROM messages");
      const std::int64_t now = wall_secs();
      raw_sql(db_file(agent),
              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
              "('x', 'b', " +
                  std::to_string(now - c.age) + ", " + std::to_string(c.ttl) + ", " +
                  std::to_string(c.delivered) + ")");
      auto count = count_ready(agent, base());
      auto peek = peek_pending(agent, base());
      const std::int64_t rows = raw_count(db_file(agent), "1");
      auto drained = take(agent, base(), Waiting::all);
      if (wall_secs() != now) continue;
      ASSERT_TRUE(count && peek && drained);
      const bool waiting = c.live && c.delivered == 0;
      EXPECT_EQ(*count, waiting ? 1 : 0);
      EXPECT_EQ(peek->size(), waiting ? 1u : 0u);
      EXPECT_EQ(rows, c.live ? 1 : 0);
      EXPECT_EQ(*drained, waiting ? Texts{"x|b"} : Texts{});
      checked = true;
    }
    if (!checked) ADD_FAILURE() << "every attempt crossed a second boundary";
  }
}

TEST_F(SpoolTest, DeferredRowsWaitForAClaimOfAllRows) {
  for (const auto& t : kTakes) {
    SCOPED_TRACE(t.label);
    const std::string agent = std::string("d-") + (t.which == Waiting::ready ? "ready" : "all");
    insert(agent, "", "ready");
    raw_sql(db_file(agent),
            "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('', 'held', 1, 1)");
    auto count = count_ready(agent, base());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    auto peek = peek_pending(agent, base());
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->size(), 2u);
    const bool takes_deferred = t.which == Waiting::all;
    Texts want = {"|ready"};
    if (takes_deferred) want.push_back("|held");
    auto drained = take(agent, base(), t.which);
    ASSERT_TRUE(drained) << drained.error().message;
    EXPECT_EQ(*drained, want);
    auto left = peek_pending(agent, base());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), takes_deferred ? 0u : 1u);
  }
}

// A spool from before the delivered/deferred columns: every operation
// upgrades it, and the old row counts as waiting, ready and free.
TEST_F(SpoolTest, OldSchemaGainsColumnsOnAnyOperation) {
  struct Case {
    const char* label;
    std::function<bool(std::string_view, const fs::path&)> op;
  };
  const std::vector<Case> cases = {
      {"count_ready",
       [](auto a, auto& b) {
         auto r = count_ready(a, b);
         return r && *r == 1;
       }},
      {"peek_pending",
       [](auto a, auto& b) {
         auto r = peek_pending(a, b);
         return r && r->size() == 1 && (*r)[0].body == "old body";
       }},
      {"claim and mark",
       [](auto a, auto& b) {
         auto r = take(a, b, Waiting::ready);
         return r && *r == Texts{"old|old body"};
       }},
      {"insert_message",
       [](auto a, auto& b) { return insert_message(a, "", "new", b).has_value(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string agent = "o" + std::to_string(n++);
    fs::create_directories(agent_dir(agent));
    raw_sql(db_file(agent),
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
            "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
            "DEFAULT 0); INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'old "
            "body', 5)");
    EXPECT_TRUE(c.op(agent, base()));
    const bool drained = std::string_view(c.label) == "claim and mark";
    EXPECT_EQ(raw_count(db_file(agent), "id = 1 AND deferred = 0"), 1);
    EXPECT_EQ(raw_count(db_file(agent), "id = 1 AND delivered = 0"), drained ? 0 : 1);
  }
}

TEST_F(SpoolTest, InsertWritesEmptyHasMessagesMarker) {
  const struct {
    const char* label;
    const char* before;  // nullptr: no marker yet
  } cases[] = {{"created", nullptr}, {"truncated", "stale content"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string agent = "m" + std::to_string(n++);
    const fs::path marker = agent_dir(agent) / ".has-messages";
    if (c.before) {
      fs::create_directories(agent_dir(agent));
      spit(marker, c.before);
    }
    insert(agent, "b2", "hi");
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
  }
}

// Each broken spool fails every operation with the cause, and a failed
// insert leaves no marker behind.
TEST_F(SpoolTest, BrokenSpoolReportsCause) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& folder)> breakit;
    int code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"folder is a plain file", [](auto& f) { spit(f, "x"); }, SQLITE_CANTOPEN,
       "unable to open database file"},
      {"spool.db is not a database",
       [](auto& f) {
         fs::create_directories(f);
         spit(f / "spool.db", std::string(8192, 'z'));
       },
       SQLITE_NOTADB, "file is not a database"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string agent = "x" + std::to_string(n++);
    c.breakit(base() / agent);
    std::vector<std::pair<const char*, std::optional<StoreError>>> results;
    auto keep = [&](const char* op, const auto& r) {
      results.emplace_back(op, r ? std::nullopt : std::optional<StoreError>(r.error()));
    };
    keep("insert_message", insert_message(agent, "b2", "hi", base()));
    // A claim held for a sound agent: only the broken spool's failure is
    // under test here.
    auto claim = SpoolClaim::hold("sound", base());
    ASSERT_TRUE(claim) << claim.error().message;
    keep("claim_waiting", claim_waiting(agent, base(), *claim, Waiting::all));
    const std::int64_t one = 1;
    keep("mark_delivered", mark_delivered(agent, base(), std::span(&one, 1)));
    keep("release_claims", release_claims(agent, base(), *claim));
    keep("peek_pending", peek_pending(agent, base()));
    keep("count_ready", count_ready(agent, base()));
    for (const auto& [op, err] : results) {
      SCOPED_TRACE(op);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->code & 0xff, c.code);
      EXPECT_NE(err->message.find(c.message_part), std::string::npos) << err->message;
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(base() / agent / ".has-messages", ec));
  }
}

TEST_F(SpoolTest, InvalidAgentIdIsFatal) {
  for (const char* id : {"", "..", "a/b", "a\nb", "a.", "Nul.json"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW((void)open_spool(id, base()), FatalError);
    EXPECT_THROW((void)insert_message(id, "", "x", base()), FatalError);
  }
}

// A mark that fails part-way through (here a trigger refusing the second
// row's mark, as a full disk or a read-only file refuses a write) leaves
// every row of it waiting, and the holder gets the same rows again.
TEST_F(SpoolTest, FailedMarkLeavesEveryRowOfItWaiting) {
  for (const char* body : {"one", "two", "three"}) insert("f1", "", body);
  raw_sql(db_file("f1"),
          "CREATE TRIGGER fail_mid BEFORE UPDATE OF delivered ON messages WHEN NEW.id = 2 "
          "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto claim = SpoolClaim::hold("f1", base());
  ASSERT_TRUE(claim);
  auto rows = claim_waiting("f1", base(), *claim, Waiting::all);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  const std::vector<std::int64_t> ids = {(*rows)[0].id, (*rows)[1].id, (*rows)[2].id};
  auto failed = mark_delivered("f1", base(), ids);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "injected");
  EXPECT_EQ(raw_count(db_file("f1"), "delivered = 0"), 3);

  auto again = claim_waiting("f1", base(), *claim, Waiting::all);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *rows);
  raw_sql(db_file("f1"), "DROP TRIGGER fail_mid");
  ASSERT_TRUE(mark_delivered("f1", base(), ids));
  EXPECT_EQ(raw_count(db_file("f1"), "delivered = 0"), 0);
}

// Inside its transaction the batch writer sees exactly the sender's rows
// after the given id, from `since` on, whose body begins with the prefix,
// delivered or not, oldest first; and the last id.
TEST_F(SpoolTest, InsertBatchShowsTheSendersEarlierRows) {
  struct Row {
    std::string from, body;
    std::int64_t created_at;
    bool delivered = false;
  };
  struct Case {
    const char* label;
    std::vector<Row> rows;
    std::int64_t after_id, since;
    std::string prefix;
    Texts shown;  // "body@created_at"
  };
  const std::vector<Case> cases = {
      {"empty spool", {}, 0, 100, "P", {}},
      {"created at since is shown, a second before is not",
       {{"a", "P1", 99}, {"a", "P2", 100}, {"a", "P3", 101}},
       0,
       100,
       "P",
       {"P2@100", "P3@101"}},
      {"only ids after after_id",
       {{"a", "P1", 100}, {"a", "P2", 100}, {"a", "P3", 100}},
       2,
       100,
       "P",
       {"P3@100"}},
      {"after the last id: nothing", {{"a", "P1", 100}}, 1, 100, "P", {}},
      {"delivered rows are shown", {{"a", "P1", 100, true}}, 0, 100, "P", {"P1@100"}},
      {"other senders are not", {{"b", "P1", 100}, {"", "P2", 100}}, 0, 100, "P", {}},
      {"prefix is exact and case-sensitive",
       {{"a", "p1", 100}, {"a", "P", 100}, {"a", "", 100}, {"a", "xP", 100}},
       0,
       100,
       "P",
       {"P@100"}},
      {"prefix wildcards are plain text",
       {{"a", "T%x", 100}, {"a", "T%", 100}, {"a", "TAx", 100}, {"a", "T_", 100}},
       0,
       100,
       "T%",
       {"T%x@100", "T%@100"}},
      {"negative since", {{"a", "P", -5}, {"a", "P", -6}}, 0, -5, "P", {"P@-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(agent_dir("a"));
    for (const auto& r : c.rows) {
      insert("a", r.from, r.body);
      raw_sql(db_file("a"), "UPDATE messages SET created_at = " + std::to_string(r.created_at) +
                                ", delivered = " + (r.delivered ? "1" : "0") +
                                " WHERE id = (SELECT max(id) FROM messages)");
    }
    Texts shown;
    std::int64_t last = -1;
    auto stored = insert_batch(
        "a", "a",
        [&](const BatchView& spool) -> std::expected<Texts, std::string> {
          auto id = spool.last_id();
          if (!id) return std::unexpected(id.error().text());
          last = *id;
          auto rows = spool.rows_from("a", c.after_id, c.since, c.prefix);
          if (!rows) return std::unexpected(rows.error().text());
          for (std::size_t i = 0; i < rows->size(); ++i) {
            EXPECT_EQ((*rows)[i].from_id, "a");
            shown.push_back((*rows)[i].body + "@" + std::to_string((*rows)[i].created_at));
          }
          return Texts{};
        },
        base());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, 0u);
    EXPECT_EQ(last, static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(shown, c.shown);
  }
}

// A batch lands whole, in order, with one time, or not at all; the marker
// is written only when something landed.
TEST_F(SpoolTest, InsertBatchIsAllOrNothing) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{999}, std::size_t{1000}}) {
    SCOPED_TRACE("batch of " + std::to_string(size));
    fs::remove_all(agent_dir("a"));
    insert("a", "x", "before");
    fs::remove(agent_dir("a") / ".has-messages");
    Texts bodies;
    for (std::size_t i = 0; i < size; ++i) bodies.push_back("b" + std::to_string(i));
    const auto choose = [&](const BatchView&) -> std::expected<Texts, std::string> {
      return bodies;
    };
    if (size > 0) {
      // The last row of the batch fails: none of it may stay.
      raw_sql(db_file("a"),
              "CREATE TRIGGER fail_last BEFORE INSERT ON messages WHEN NEW.body = 'b" +
                  std::to_string(size - 1) + "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
      auto failed = insert_batch("a", "a", choose, base());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message, "injected");
      EXPECT_EQ(raw_count(db_file("a"), "1"), 1);
      EXPECT_FALSE(fs::exists(agent_dir("a") / ".has-messages"));
      raw_sql(db_file("a"), "DROP TRIGGER fail_last");
    }
    // A choice that refuses stores nothing either.
    auto refused = insert_batch(
        "a", "a",
        [&](const BatchView&) -> std::expected<Texts, std::string> {
          return std::unexpected("refused");
        },
        base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 0);
    EXPECT_EQ(refused.error().message, "refused");
    EXPECT_EQ(raw_count(db_file("a"), "1"), 1);
    auto stored = insert_batch("a", "a", choose, base());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, size);
    EXPECT_EQ(fs::exists(agent_dir("a") / ".has-messages"), size > 0);
    auto rows = peek_pending("a", base());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), size + 1);
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_EQ((*rows)[i + 1].body, bodies[i]);
      EXPECT_EQ((*rows)[i + 1].from_id, "a");
      EXPECT_EQ((*rows)[i + 1].created_at, (*rows)[1].created_at) << "one time for the batch";
    }
  }
}

// Several senders' messages in one transaction: stored in the order given,
// all or none; stored for a claim, they are held from every other reader
// (together with what that claim held before) until the holder has marked
// them, and the holder itself claims them again only while they wait.
TEST_F(SpoolTest, InsertMessagesIsAllOrNothingAndHeldForItsClaim) {
  struct Case {
    const char* label;
    std::size_t size;
    bool held_before;  // the holder already held an older row
  };
  const std::vector<Case> cases = {
      {"one message", 1, false},
      {"two messages", 2, false},
      {"64 messages, an older row already held", 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(agent_dir("g"));
    insert("g", "old", "older");
    auto mine = SpoolClaim::hold("g", base());
    auto other = SpoolClaim::hold("g", base());
    ASSERT_TRUE(mine && other);
    if (c.held_before) {
      ASSERT_EQ(claim_waiting("g", base(), *mine, Waiting::all)->size(), 1u);
    }
    std::vector<NewMessage> batch;
    for (std::size_t i = 0; i < c.size; ++i) {
      batch.push_back({"s" + std::to_string(i % 3), "b" + std::to_string(i)});
    }
    raw_sql(db_file("g"), "CREATE TRIGGER fail_last BEFORE INSERT ON messages WHEN NEW.body = 'b" +
                              std::to_string(c.size - 1) + "' BEGIN SELECT RAISE(ABORT, 'x'); END");
    ASSERT_FALSE(insert_messages("g", batch, base(), &*mine));
    EXPECT_EQ(raw_count(db_file("g"), "1"), 1) << "a failed batch left rows behind";
    raw_sql(db_file("g"), "DROP TRIGGER fail_last");

    auto ids = insert_messages("g", batch, base(), &*mine);
    ASSERT_TRUE(ids) << ids.error().message;
    ASSERT_EQ(ids->size(), c.size);
    EXPECT_TRUE(std::ranges::is_sorted(*ids) && std::ranges::adjacent_find(*ids) == ids->end());
    const auto rows = peek_pending("g", base());
    ASSERT_TRUE(rows && rows->size() == c.size + 1);
    for (std::size_t i = 0; i < c.size; ++i) {
      EXPECT_EQ((*rows)[i + 1].id, (*ids)[i]);
      EXPECT_EQ((*rows)[i + 1].from_id, batch[i].from_id);
      EXPECT_EQ((*rows)[i + 1].body, batch[i].body);
    }

    bool held_elsewhere = false;
    auto others = claim_waiting("g", base(), *other, Waiting::all, &held_elsewhere);
    ASSERT_TRUE(others);
    // An older row no one held is the other's; the held ones wait for mine.
    EXPECT_EQ(others->size(), c.held_before ? 0u : 1u);
    EXPECT_TRUE(held_elsewhere);
    ASSERT_TRUE(mark_delivered("g", base(), *ids));
    if (!others->empty()) {
      ASSERT_TRUE(mark_delivered("g", base(), std::vector{others->front().id}));
    }
    auto again = claim_waiting("g", base(), *mine, Waiting::all);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), c.held_before ? 1u : 0u) << "the holder's own older row waits on";
  }
}

// Writers from several threads at once, starting on a spool that does not
// exist yet: each insert waits for the others' locks instead of failing.
TEST_F(SpoolTest, ConcurrentInsertsOnNewSpoolAllLand) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> errors[kThreads];
  std::vector<std::thread> threads;
  const fs::path b = base();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = insert_message("c1", "t" + std::to_string(t), std::to_string(i), b);
        if (!r) errors[t].push_back(r.error().message);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(errors[t].empty()) << errors[t].front();
  auto drained = take("c1", b, Waiting::all);
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);  // each thread's bodies arrive in its order
  for (const auto& m : *drained) {
    const int t = std::stoi(m.substr(1, m.find('|') - 1));
    EXPECT_EQ(m.substr(m.find('|') + 1), std::to_string(next[t]++));
  }
}

// A mark leaves its writes in the WAL for a later close to copy into the
// database: the next operation must see them, and once it has closed the
// database file alone (as a backup would copy it) must hold them too.
TEST_F(SpoolTest, MarksReachTheDatabaseFileAfterTheNextClose) {
  insert("ck", "", "one");
  insert("ck", "", "two");
  auto drained = take("ck", base(), Waiting::all);
  ASSERT_TRUE(drained) << drained.error().message;
  ASSERT_EQ(drained->size(), 2u);
  auto left = peek_pending("ck", base());
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_TRUE(left->empty());

  TempDir copy;
  fs::copy_file(db_file("ck"), copy.path() / "spool.db");
  EXPECT_EQ(raw_count(copy.path() / "spool.db", "delivered = 1"), 2);
  EXPECT_EQ(raw_count(copy.path() / "spool.db", "delivered = 0"), 0);
}

// The default VFS with every lock it refuses counted, installed as the
// default for the object's lifetime (one at a time): a test waits until a
// connection has been turned away from a lock instead of sleeping and hoping
// it was. Files are the default VFS's own; only their xLock is wrapped.
class LockRefusalCounter {
 public:
  LockRefusalCounter() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.zName = "lock_refusal_counter";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &open;
    active_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  LockRefusalCounter(const LockRefusalCounter&) = delete;
  LockRefusalCounter& operator=(const LockRefusalCounter&) = delete;
  ~LockRefusalCounter() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    active_ = nullptr;
  }
  int refusals() const { return refusals_.load(); }

 private:
  // A copy of a file's methods with xLock wrapped, and the methods it copies.
  struct Wrapped {
    sqlite3_io_methods methods;
    const sqlite3_io_methods* real;
  };

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    LockRefusalCounter& self = *active_;
    const int rc = self.real_->xOpen(self.real_, name, file, flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    if (file->pMethods == nullptr) return rc;
    std::lock_guard hold(self.mutex_);
    auto [it, added] = self.wrapped_.try_emplace(file->pMethods, *file->pMethods, file->pMethods);
    if (added) it->second.methods.xLock = &lock;
    file->pMethods = &it->second.methods;
    return rc;
  }

  static int lock(sqlite3_file* file, int level) {
    const auto* wrapped = reinterpret_cast<const Wrapped*>(file->pMethods);
    const int rc = wrapped->real->xLock(file, level);
    if ((rc & 0xFF) == SQLITE_BUSY) ++active_->refusals_;
    return rc;
  }

  static inline LockRefusalCounter* active_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::mutex mutex_;
  std::map<const sqlite3_io_methods*, Wrapped> wrapped_;  // node addresses stay put
  std::atomic<int> refusals_{0};
};

// The first opener of a new file holds its write lock while switching it to
// WAL. SQLite does not call the busy handler for a second opener's switch
// (it already holds a read lock), yet that opener must wait, not fail.
// While it waits it takes a read lock for an instant at each try, as any
// reader does; the holder's COMMIT then needs the busy timeout every product
// connection sets, or it fails with SQLITE_BUSY whenever it lands in such an
// instant (a loaded machine makes that likely).
TEST_F(SpoolTest, OpenerWaitsForTheWriteLockOfAFileNotYetInWal) {
  struct Case {
    const char* label;
    fs::path file;
    std::function<std::expected<void, StoreError>()> write;
  };
  const fs::path b = base();
  const std::vector<Case> cases = {
      {"spool", db_file("c1"), [&] { return insert_message("c1", "w2", "hi", b); }},
      {"registry", b / ".registry", [&] { return register_agent("w1", "127.0.0.1:1", b); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(c.file.parent_path());
    LockRefusalCounter counter;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(c.file.string().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_busy_timeout(holder, 5000), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::expected<void, StoreError> result;
    std::thread writer([&] { result = c.write(); });
    // Released only once the writer has been refused the lock at least once,
    // so it is waiting for it: only the writer can be refused a lock here.
    EXPECT_TRUE(wait_until([&] { return counter.refusals() > 0; }))
        << "the writer was never refused the held lock";
    EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    writer.join();
    EXPECT_TRUE(result) << result.error().message << " (code " << result.error().code << ")";
  }
}

// Holds a claim on every waiting row of args[0], says how many it holds,
// then waits to be killed.
QEL_TEST_HELPER(spool_claim_and_hang) {
  auto claim = SpoolClaim::hold(args.at(0), kestery_dir());
  if (!claim) return 1;
  auto rows = claim_waiting(args.at(0), kestery_dir(), *claim, Waiting::all);
  if (!rows) return 2;
  std::printf("claimed %zu\n", rows->size());
  std::fflush(stdout);
  std::this_thread::sleep_for(120s);
  return 0;
}

// A second holder never gets a row the first still holds, nor any row
// behind it (rows come out in arrival order across holders), and gets them
// all once the first has let them go, however it let go. Each case starts
// with rows 1-3 held by the first holder and rows 4-5 stored after its claim.
TEST_F(SpoolTest, ASecondHolderGetsOnlyRowsTheFirstLetGo) {
  struct Case {
    const char* label;
    // Lets the first holder's rows go (or not); returns what went wrong.
    std::function<std::string(std::optional<SpoolClaim>& first, std::unique_ptr<Child>& process,
                              const std::vector<std::int64_t>& held)>
        let_go;
    Texts second_gets;
    // Whether the first holder, asked at its next mark, still holds its
    // claim (nothing when it has none left to ask with).
    std::optional<bool> first_still_holds = std::nullopt;
  };
  // Moves the first holder's last progress back by `ms`.
  const auto age_lease = [&](std::int64_t ms) {
    raw_sql(db_file("g1"), "UPDATE claims SET renewed_ms = renewed_ms - " + std::to_string(ms));
    return std::string();
  };
  const auto all = Texts{"|1", "|2", "|3", "|4", "|5"};
  const std::vector<Case> cases = {
      {"first holder alive and still writing",
       [](auto&, auto&, auto&) { return std::string(); },
       {},
       true},
      {"first holder idle for a second less than its lease",
       [&](auto&, auto&, auto&) { return age_lease(kClaimLease.count() - 1000); },
       {},
       true},
      {"first holder idle for longer than its lease",
       [&](auto&, auto&, auto&) { return age_lease(kClaimLease.count() + 1); }, all, false},
      {"first holder marked its rows",
       [&](auto&, auto&, const std::vector<std::int64_t>& held) {
         auto m = mark_delivered("g1", base(), held);
         return m ? std::string() : m.error().message;
       },
       {"|4", "|5"},
       true},
      {"first holder released its claims",
       [&](std::optional<SpoolClaim>& first, auto&, auto&) {
         auto r = release_claims("g1", base(), *first);
         return r ? std::string() : r.error().message;
       },
       all, false},
      {"first holder gone without a word",
       [](std::optional<SpoolClaim>& first, auto&, auto&) {
         first.reset();
         return std::string();
       },
       all},
      {"first holder's process killed",
       [](auto&, std::unique_ptr<Child>& process, auto&) {
         process->kill();
         return process->wait() ? std::string() : std::string("the holder did not end");
       },
       all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(agent_dir("g1"));
    for (const char* body : {"1", "2", "3"}) insert("g1", "", body);
    const bool in_process = std::string_view(c.label) != "first holder's process killed";
    std::optional<SpoolClaim> first;
    std::unique_ptr<Child> process;
    std::vector<std::int64_t> held;
    if (in_process) {
      auto hold = SpoolClaim::hold("g1", base());
      ASSERT_TRUE(hold) << hold.error().message;
      first.emplace(std::move(*hold));
      auto rows = claim_waiting("g1", base(), *first, Waiting::all);
      ASSERT_TRUE(rows) << rows.error().message;
      ASSERT_EQ(rows->size(), 3u);
      for (const auto& r : *rows) held.push_back(r.id);
    } else {
      process = std::make_unique<Child>(helper_argv("spool_claim_and_hang", {"g1"}));
      ASSERT_TRUE(process->wait_out("claimed 3\n", 60s)) << process->out() << process->err();
    }
    for (const char* body : {"4", "5"}) insert("g1", "", body);
    auto second = SpoolClaim::hold("g1", base());
    ASSERT_TRUE(second) << second.error().message;
    bool held_elsewhere = false;
    auto before = claim_waiting("g1", base(), *second, Waiting::all, &held_elsewhere);
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_TRUE(before->empty()) << before->size() << " rows taken from under a live holder";
    EXPECT_TRUE(held_elsewhere) << "the second holder is told older rows are held";

    ASSERT_EQ(c.let_go(first, process, held), "");
    auto after = take("g1", base(), Waiting::all);
    auto got = claim_waiting("g1", base(), *second, Waiting::all);
    ASSERT_TRUE(after && got);
    // `take` holds a claim of its own: it may take only what the second
    // holder does not hold; the second took nothing before, so `take` gets
    // what was let go.
    EXPECT_EQ(*after, c.second_gets);
    EXPECT_TRUE(got->empty());
    if (c.first_still_holds) {
      ASSERT_TRUE(first.has_value());
      const auto still = mark_and_renew("g1", base(), {}, *first);
      ASSERT_TRUE(still) << still.error().message;
      EXPECT_EQ(*still, *c.first_still_holds);
    }
  }
}

// A claim's lock file goes with the claim; the files killed holders leave
// are removed by the next claim, but never one whose process still runs
// (it may be about to lock it).
TEST_F(SpoolTest, ClaimLockFilesGoWithTheirClaims) {
  const fs::path claims = agent_dir("g1") / "claims";
  insert("g1", "", "1");
  {
    auto claim = SpoolClaim::hold("g1", base());
    ASSERT_TRUE(claim) << claim.error().message;
    EXPECT_TRUE(fs::exists(claims / claim->token()));
    auto moved = std::move(*claim);
    EXPECT_TRUE(fs::exists(claims / moved.token())) << "a move keeps the file";
  }
  EXPECT_TRUE(fs::is_empty(claims)) << "the claim's file went with it";

  auto killed = std::make_unique<Child>(helper_argv("spool_claim_and_hang", {"g1"}));
  ASSERT_TRUE(killed->wait_out("claimed 1\n", 60s)) << killed->out() << killed->err();
  killed->kill();
  ASSERT_TRUE(killed->wait().has_value());
  const std::string live = std::to_string(current_pid()) + "-0-0";
  spit(claims / live, "");
  ASSERT_EQ(std::distance(fs::directory_iterator(claims), fs::directory_iterator()), 2);
  auto next = SpoolClaim::hold("g1", base());
  ASSERT_TRUE(next) << next.error().message;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(claims)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{live, next->token()}));
}

// A purge drops every waiting row except those a live reader is handing out
// at that moment: rows a live claim holds stay, for their holder to write
// and mark; rows of an ended holder are freed and dropped; delivered rows
// and expired ones are not counted, by the summary or the purge.
TEST_F(SpoolTest, PurgeSparesOnlyRowsALiveReaderHolds) {
  struct Case {
    const char* label;
    int held;           // rows 1..held claimed by a reader first
    bool holder_lives;  // that reader still holds its claim at the purge
    int delivered;      // of the rest, this many marked delivered first
    std::int64_t want_dropped;
    Texts want_left;  // what a reader then takes
  };
  const std::vector<Case> cases = {
      {"no reader", 0, false, 0, 5, {}},
      {"live reader holds two", 2, true, 0, 3, {"|1", "|2"}},
      {"ended reader held two", 2, false, 0, 5, {}},
      {"one already delivered", 0, false, 1, 4, {}},
      {"live reader holds all", 5, true, 0, 0, {"|1", "|2", "|3", "|4", "|5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(agent_dir("p1"));
    for (const char* body : {"1", "2"}) insert("p1", "", body);
    std::optional<SpoolClaim> reader;
    if (c.held > 0) {
      auto hold = SpoolClaim::hold("p1", base());
      ASSERT_TRUE(hold) << hold.error().message;
      reader.emplace(std::move(*hold));
      if (c.held > 2) {
        for (const char* body : {"3", "4", "5"}) insert("p1", "", body);
      }
      auto rows = claim_waiting("p1", base(), *reader, Waiting::all);
      ASSERT_TRUE(rows) << rows.error().message;
      ASSERT_EQ(rows->size(), static_cast<std::size_t>(c.held));
      // Gone without releasing: its claim row stays, its lock does not.
      if (!c.holder_lives) reader.reset();
    }
    if (c.held <= 2) {
      for (const char* body : {"3", "4", "5"}) insert("p1", "", body);
    }
    if (c.delivered > 0) {
      raw_sql(db_file("p1"), "UPDATE messages SET delivered = 1 WHERE id = 5");
    }
    // Expired: no longer a waiting message.
    raw_sql(db_file("p1"),
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
            "('', 'expired', 1, 1, 0)");
    auto summary = waiting_summary("p1", base());
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->count, 5 - c.delivered);
    EXPECT_TRUE(summary->oldest_created_at.has_value());
    auto dropped = purge_waiting("p1", base());
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(*dropped, c.want_dropped);
    if (reader) {
      // The live reader writes and marks what it holds, as a listener does.
      auto rows = claim_waiting("p1", base(), *reader, Waiting::all);
      ASSERT_TRUE(rows) << rows.error().message;
      Texts got;
      for (const auto& r : *rows) got.push_back(r.from_id + "|" + r.body);
      EXPECT_EQ(got, c.want_left);
    } else {
      EXPECT_EQ(take("p1", base(), Waiting::all), c.want_left);
    }
    auto after = waiting_summary("p1", base());
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->count, static_cast<std::int64_t>(c.want_left.size()));
  }
}

// Holders on several threads claim and mark while rows keep arriving: every
// row is handed out exactly once, and each holder gets rows in arrival order.
TEST_F(SpoolTest, ConcurrentHoldersHandEachRowOutOnce) {
  constexpr int kHolders = 3;
  constexpr int kRows = 300;
  const fs::path b = base();
  ASSERT_TRUE(peek_pending("h1", b));
  std::atomic<bool> inserted{false};
  std::vector<std::vector<int>> got(kHolders);
  std::vector<std::string> errors(kHolders + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRows; ++i) {
      if (auto r = insert_message("h1", "", std::to_string(i), b); !r) {
        errors[kHolders] += r.error().message + "\n";
      }
    }
    inserted = true;
  });
  for (int h = 0; h < kHolders; ++h) {
    threads.emplace_back([&, h] {
      auto claim = SpoolClaim::hold("h1", b);
      if (!claim) {
        errors[h] = claim.error().message;
        return;
      }
      for (;;) {
        const bool last_round = inserted;
        auto rows = claim_waiting("h1", b, *claim, Waiting::all);
        if (!rows) {
          errors[h] += rows.error().message + "\n";
          return;
        }
        std::vector<std::int64_t> ids;
        for (const auto& r : *rows) {
          ids.push_back(r.id);
          got[h].push_back(std::stoi(r.body));
        }
        if (auto m = mark_delivered("h1", b, ids); !m) {
          errors[h] += m.error().message + "\n";
          return;
        }
        if (last_round && rows->empty()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::vector<int> seen(kRows, 0);
  for (int h = 0; h < kHolders; ++h) {
    for (std::size_t i = 0; i < got[h].size(); ++i) {
      ++seen.at(static_cast<std::size_t>(got[h][i]));
      if (i > 0) {
        EXPECT_LT(got[h][i - 1], got[h][i]) << "holder " << h << " out of order";
      }
    }
  }
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << "row " << i;
}

}  // namespace
}  // namespace qel::test
