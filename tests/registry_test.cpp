/*
 * Checks the agent registry, a SQLite file named .registry in a base folder, both through its own
 * calls and through direct SQL. The direct route plants rows with chosen values and reads the file
 * back, so a mistake shared by the registry's writing and reading still shows. Tests work in
 * temporary folders, and the table-driven ones take a new folder per case, so that no case sees a
 * file left by another. The later tests cover threads writing at once, unusable files, and what
 * the database file holds by itself once its connections are closed.
 */
#include "common/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "common/os.h"
#include "support/raw_sql.h"
#include "support/test_support.h"

namespace qel::test {
namespace {

// Every row as "id|address|pid|started", in id order; or the first column of
// any other query.
std::vector<std::string> raw_rows(const fs::path& base, const std::string& sql =
                                                            "SELECT id || '|' || address || '|' || "
                                                            "pid || '|' || started FROM agents "
                                                            "ORDER BY id") {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // Read-only, so the check itself does not create a missing file. A failed open or query gives an
  // empty result instead of an error, which callers notice as a wrong row count.
  if (sqlite3_open_v2((base / ".registry").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = sqlite3_column_text(st, 0);
        // The text belongs to the statement and lasts only until the next step or the finalize, so
        // it is copied at once. A NULL column comes back as a null pointer, from which no string
        // may be built.
        out.emplace_back(p ? reinterpret_cast<const char*>(p) : "<null>");
      }
    }
    // Finalizing a null statement does nothing, so this also serves a failed prepare. It must come
    // before the close, which refuses while a statement is still open.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(Registry, RoundTripAndReRegistrationReplacesTheRow) {
  TempDir dir;
  const auto& base = dir.path();
  raw_sql(base / ".registry",
          "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT "
          "NULL, started TEXT NOT NULL);"
          "INSERT INTO agents VALUES ('alpha', '127.0.0.1:1', 1, 'old');"
          "INSERT INTO agents VALUES ('beta', '127.0.0.1:2', 2, 'other');");

  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:5000", base).has_value());
  // \xC3\xA4 is one non-ASCII letter in UTF-8. It makes a separate id, and its first byte sorts
  // after "b", so rows 0 and 1 below are still alpha and beta.
  ASSERT_TRUE(register_agent("\xC3\xA4lpha", "127.0.0.1:6000", base).has_value());

  EXPECT_EQ(lookup_address("alpha", base), "127.0.0.1:5000");
  EXPECT_EQ(lookup_pid("alpha", base), current_pid());
  EXPECT_EQ(lookup_address("\xC3\xA4lpha", base), "127.0.0.1:6000");
  EXPECT_EQ(lookup_address("beta", base), "127.0.0.1:2");
  EXPECT_EQ(lookup_pid("beta", base), 2u);

  const auto rows = raw_rows(base);
  ASSERT_EQ(rows.size(), 3u);
  const std::string prefix = "alpha|127.0.0.1:5000|" + std::to_string(current_pid()) + "|";
  ASSERT_TRUE(rows[0].starts_with(prefix)) << rows[0];
  EXPECT_TRUE(std::regex_match(rows[0].substr(prefix.size()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << "started replaced with the registration time: " << rows[0];
  EXPECT_EQ(rows[1], "beta|127.0.0.1:2|2|other");
}

TEST(Registry, UnregisterRemovesOnlyThatRowAndMissingIdsSucceed) {
  TempDir dir;
  const auto& base = dir.path();
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:5000", base).has_value());
  ASSERT_TRUE(register_agent("beta", "127.0.0.1:5001", base).has_value());

  EXPECT_TRUE(unregister_agent("alpha", base).has_value());
  EXPECT_EQ(lookup_address("alpha", base), std::nullopt);
  EXPECT_EQ(lookup_pid("alpha", base), std::nullopt);
  EXPECT_TRUE(unregister_agent("alpha", base).has_value()) << "second time: no row";
  EXPECT_TRUE(unregister_agent("never", base).has_value());
  EXPECT_EQ(lookup_address("beta", base), "127.0.0.1:5001");
  EXPECT_EQ(raw_rows(base).size(), 1u);
}

TEST(Registry, MissingFileIsCreatedEmptyInWalMode) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> first_call;
  };
  const std::vector<Case> cases = {
      {"lookup_address", [](const fs::path& b) { EXPECT_FALSE(lookup_address("x", b)); }},
      {"lookup_pid", [](const fs::path& b) { EXPECT_FALSE(lookup_pid("x", b)); }},
      {"unregister_agent", [](const fs::path& b) { EXPECT_TRUE(unregister_agent("x", b)); }},
      {"open_registry", [](const fs::path& b) { EXPECT_TRUE(open_registry(b)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.first_call(dir.path());
    ASSERT_TRUE(fs::is_regular_file(dir.path() / ".registry"));
    // A count of 0 also proves that the table exists: without it the query would fail and raw_rows
    // would return no entry at all.
    EXPECT_EQ(raw_rows(dir.path(), "SELECT COUNT(*) FROM agents"), std::vector<std::string>{"0"});
    // WAL mode is recorded in the database file, so this new connection sees what the first call
    // set.
    EXPECT_EQ(raw_rows(dir.path(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }
}

TEST(Registry, LookupsReadBadStoredValuesAsNothing) {
  struct Case {
    const char* label;
    const char* pid_sql;
    std::optional<std::uint32_t> pid;
  };
  // A pid is read back only as an integer from 0 to 4294967295. Cut to 32 bits, 4294967296 would
  // turn into 0 and -1 into 4294967295, both of which look like valid values, so anything outside
  // the range gives nothing.
  const std::vector<Case> cases = {
      {"zero", "0", 0u},
      {"largest", "4294967295", 4294967295u},
      {"negative", "-1", std::nullopt},
      {"too big", "4294967296", std::nullopt},
      {"int64 min", "-9223372036854775808", std::nullopt},
      {"text", "'x'", std::nullopt},
      {"real", "1.5", std::nullopt},
      {"blob", "X'01'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(open_registry(dir.path()).has_value());
    raw_sql(dir.path() / ".registry",
            std::string("INSERT INTO agents VALUES ('a', '127.0.0.1:9', ") + c.pid_sql + ", 's')");
    EXPECT_EQ(lookup_pid("a", dir.path()), c.pid);
    EXPECT_EQ(lookup_address("a", dir.path()), "127.0.0.1:9");
  }

  TempDir dir;
  ASSERT_TRUE(open_registry(dir.path()).has_value());
  // X'31' is the byte of the character "1" but is stored as a blob, and the cast makes a text
  // ending in FF, a byte that cannot occur in UTF-8.
  raw_sql(dir.path() / ".registry",
          "INSERT INTO agents VALUES ('blob', X'31', 1, 's');"
          "INSERT INTO agents VALUES ('bad utf8', CAST(X'31FF' AS TEXT), 1, 's');");
  EXPECT_EQ(lookup_address("blob", dir.path()), std::nullopt);
  EXPECT_EQ(lookup_address("bad utf8", dir.path()), std::nullopt);
}

// Removing a row only while it is still the one meant: a listener's own
// (same address and pid), or exactly the row a sender read (any stored
// values, compared as text). A row rewritten since stays.
TEST(Registry, ConditionalRemovalsLeaveARowWrittenSince) {
  struct Case {
    const char* label;
    std::function<std::expected<void, StoreError>(const fs::path&)> remove;
    // Whether the row is gone afterwards. The call itself has to succeed in either case, even when
    // it removes nothing.
    bool removed;
  };
  const StoredRow as_read{"127.0.0.1:7", "x7", "s"};
  const std::vector<Case> cases = {
      {"own row", [](const fs::path& b) { return unregister_own("a", "127.0.0.1:7", 77, b); },
       true},
      {"own id, another address",
       [](const fs::path& b) { return unregister_own("a", "127.0.0.1:8", 77, b); }, false},
      {"own id, another pid",
       [](const fs::path& b) { return unregister_own("a", "127.0.0.1:7", 78, b); }, false},
      {"the row as read",
       [](const fs::path& b) {
         return forget_row("a", StoredRow{"127.0.0.1:7", "77", "s"}, b);
       },
       true},
      {"a row started later",
       [](const fs::path& b) {
         // Address and pid match here and only the start text differs, which is enough to keep the
         // row.
         return forget_row("a", StoredRow{"127.0.0.1:7", "77", "earlier"}, b);
       },
       false},
      {"a row with another address",
       [](const fs::path& b) {
         return forget_row("a", StoredRow{"127.0.0.1:9", "77", "s"}, b);
       },
       false},
      {"another id", [](const fs::path& b) { return unregister_own("b", "127.0.0.1:7", 77, b); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(open_registry(dir.path()).has_value());
    raw_sql(dir.path() / ".registry", "INSERT INTO agents VALUES ('a', '127.0.0.1:7', 77, 's')");
    EXPECT_EQ(lookup_row("a", dir.path()), (StoredRow{"127.0.0.1:7", "77", "s"}));
    ASSERT_TRUE(c.remove(dir.path()).has_value());
    EXPECT_EQ(lookup_address("a", dir.path()).has_value(), !c.removed);
  }
  // Values no listener writes are read back, and removed, as their text.
  TempDir dir;
  ASSERT_TRUE(open_registry(dir.path()).has_value());
  raw_sql(dir.path() / ".registry", "INSERT INTO agents VALUES ('a', '127.0.0.1:7', 'x7', 's')");
  const auto row = lookup_row("a", dir.path());
  // The stored pid is no number, so it can match only as text. ASSERT, because *row is read next.
  ASSERT_EQ(row, as_read);
  ASSERT_TRUE(forget_row("a", *row, dir.path()).has_value());
  EXPECT_EQ(lookup_row("a", dir.path()), std::nullopt);
}

// Listeners of one home start together: writers on a fresh registry wait for
// each other (WAL switch included) instead of failing with SQLITE_BUSY.
TEST(Registry, ConcurrentWritersOnAFreshFileAllSucceed) {
  constexpr int kThreads = 6, kRounds = 15;
  // Nothing opens the registry beforehand, so the threads also compete to create it.
  TempDir dir;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "agent-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = register_agent(id, "127.0.0.1:" + std::to_string(i + 1), dir.path());
        if (r && i % 3 == 0) r = unregister_agent(id, dir.path());
        if (!r) {
          std::lock_guard lock(mu);
          // The count goes up after the comparison, so only the first failure stores its message,
          // and the lock keeps that write apart from the other threads.
          if (failures++ == 0) first_error = r.error().message;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  // Rounds 0, 3, 6, 9 and 12 remove their row again, so 10 of 15 stay per thread, 60 in all. The 5
  // is fixed and has to follow a change to kRounds or to the step of 3.
  EXPECT_EQ(raw_rows(dir.path()).size(), static_cast<std::size_t>(kThreads * (kRounds - 5)));
}

TEST(Registry, UnusableFileFailsWritesAndEmptiesLookups) {
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path&)> make_base;
  };
  const std::vector<Case> cases = {
      {"base folder missing", [](const fs::path& d) { return d / "missing"; }},
      {"not a database",
       [](const fs::path& d) {
         spit(d / ".registry", std::string(4096, 'x'));
         return d;
       }},
      {"a folder",
       [](const fs::path& d) {
         fs::create_directory(d / ".registry");
         return d;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path base = c.make_base(dir.path());
    const auto opened = open_registry(base);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().code, 0);
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_FALSE(register_agent("a", "127.0.0.1:1", base).has_value());
    EXPECT_FALSE(unregister_agent("a", base).has_value());
    // The lookups return an optional and no error, so an unusable file reads the same as an
    // unknown id.
    EXPECT_EQ(lookup_address("a", base), std::nullopt);
    EXPECT_EQ(lookup_pid("a", base), std::nullopt);
  }
}

// The -wal file is kept between connections, so the close must still leave
// every registration in the database file itself: a copy of that file alone
// (as a backup would take) holds the row, and the kept WAL is empty.
TEST(Registry, ClosedRegistryFileAloneHoldsEveryRegistration) {
  TempDir dir;
  const auto& base = dir.path();
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:5000", base).has_value());
  ASSERT_EQ(lookup_address("alpha", base), "127.0.0.1:5000");

  std::error_code ec;
  const auto wal_size = fs::file_size(base / ".registry-wal", ec);
  // A missing WAL file sets ec and is accepted like an empty one: either way nothing is left
  // outside the main file.
  EXPECT_TRUE(ec || wal_size == 0) << "WAL left with " << wal_size << " bytes";

  TempDir copy;
  // Only the main file is copied, so a row still waiting in the WAL would be missing from the
  // copy.
  fs::copy_file(base / ".registry", copy.path() / ".registry");
  EXPECT_EQ(lookup_address("alpha", copy.path()), "127.0.0.1:5000");
}

}  // namespace
}  // namespace qel::test
