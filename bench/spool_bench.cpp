// Spool operations against raw SQLite doing the same work, so the cost of
// the spool's own bookkeeping (folder check, table creation and upgrade
// attempts, the marker, the claim's transaction) shows as a ratio of rates
// in the program's summary table (main.cpp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/kestery.h"
#include "common/spool.h"
#include "common/timefmt.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDrainRows = 1000;
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

void exec(sqlite3* db, const char* sql) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

// The spool file of `agent`, created with its table by the product itself.
fs::path spool_file(const std::string& agent) {
  if (auto c = qel::count_ready(agent, qel::kestery_dir()); !c) {
    throw std::runtime_error(c.error().message);
  }
  return qel::agent_dir(agent) / "spool.db";
}

sqlite3* open_configured(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, kOpenFlags, nullptr), db);
  exec(db, "PRAGMA busy_timeout = 5000");
  exec(db, "PRAGMA journal_mode = WAL");
  return db;
}

// Leaves exactly `rows` rows: a benchmark function runs several times.
void fill(const fs::path& file, int rows) {
  sqlite3* db = open_configured(file);
  exec(db, "BEGIN");
  exec(db, "DELETE FROM messages");
  for (int i = 0; i < rows; ++i) {
    exec(db,
         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
         "VALUES ('sender', 'a message body of ordinary length', 1, 0, 0)");
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

void mark_all_waiting(const fs::path& file) {
  sqlite3* db = open_configured(file);
  exec(db, "UPDATE messages SET delivered = 0");
  sqlite3_close(db);
}

void BM_InsertMessage(benchmark::State& state) {
  const fs::path base = qel::kestery_dir();
  for (auto _ : state) {
    if (auto r = qel::insert_message("ins", "sender", "hello", base); !r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
}

void BM_InsertBaseline(benchmark::State& state) {
  const fs::path file = spool_file("ins-raw");
  for (auto _ : state) {
    sqlite3* db = open_configured(file);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                             "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                             -1, &st, nullptr),
          db);
    sqlite3_bind_text(st, 1, "sender", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "hello", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, qel::wall_secs());
    sqlite3_bind_int64(st, 4, 0);
    check(sqlite3_step(st), db);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// Rows are marked in chunks of this many, as the listener marks them after
// writing each chunk out.
constexpr std::size_t kMarkChunk = 512;

// A whole hand-out as the listener does it, without the writing: the claim,
// then the marks chunk by chunk, each on a connection of its own.
void BM_DrainAll(benchmark::State& state) {
  const fs::path file = spool_file("drain");
  fill(file, kDrainRows);
  const fs::path base = qel::kestery_dir();
  auto claim = qel::SpoolClaim::hold("drain", base);
  if (!claim) {
    state.SkipWithError(claim.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    mark_all_waiting(file);
    state.ResumeTiming();
    auto r = qel::claim_waiting("drain", base, *claim, qel::Waiting::all);
    if (!r || r->size() != kDrainRows) {
      state.SkipWithError(r ? "wrong row count" : r.error().message.c_str());
      break;
    }
    std::vector<std::int64_t> ids;
    for (const auto& row : *r) {
      ids.push_back(row.id);
      if (ids.size() == kMarkChunk || &row == &r->back()) {
        if (auto m = qel::mark_delivered("drain", base, ids); !m) {
          state.SkipWithError(m.error().message.c_str());
          return;
        }
        ids.clear();
      }
    }
  }
}

// The marks of `ids` in one transaction on `db`.
void mark_by_hand(sqlite3* db, const std::vector<std::int64_t>& ids) {
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* upd = nullptr;
  check(
      sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &upd, nullptr),
      db);
  for (const auto id : ids) {
    sqlite3_bind_int64(upd, 1, id);
    check(sqlite3_step(upd), db);
    sqlite3_reset(upd);
  }
  sqlite3_finalize(upd);
  exec(db, "COMMIT");
}

// The selection and the claim in one transaction on `db`, then the marks in
// chunks, each on the connection `open` gives (`close` ends it).
template <class Open, class Close>
void drain_by_hand(sqlite3* db, Open open, Close close) {
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* sel = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, from_id, body, created_at FROM messages WHERE delivered = "
                           "0 ORDER BY id ASC",
                           -1, &sel, nullptr),
        db);
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(sel, 0));
    texts.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1))) +
                    reinterpret_cast<const char*>(sqlite3_column_text(sel, 2)));
  }
  sqlite3_finalize(sel);
  exec(db,
       "CREATE TABLE IF NOT EXISTS claims (token TEXT PRIMARY KEY, first_id INTEGER NOT NULL, "
       "last_id INTEGER NOT NULL)");
  if (!ids.empty()) {
    exec(db, ("INSERT OR REPLACE INTO claims (token, first_id, last_id) VALUES ('x', " +
              std::to_string(ids.front()) + ", " + std::to_string(ids.back()) + ")")
                 .c_str());
  }
  exec(db, "COMMIT");
  benchmark::DoNotOptimize(texts.data());
  for (std::size_t at = 0; at < ids.size(); at += kMarkChunk) {
    const std::vector<std::int64_t> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kMarkChunk)));
    sqlite3* mark_db = open();
    mark_by_hand(mark_db, chunk);
    close(mark_db);
  }
}

// One kept connection for the claim and every mark.
void BM_DrainBaseline(benchmark::State& state) {
  const fs::path file = spool_file("drain-raw");
  fill(file, kDrainRows);
  sqlite3* db = open_configured(file);
  for (auto _ : state) {
    state.PauseTiming();
    exec(db, "UPDATE messages SET delivered = 0");
    state.ResumeTiming();
    drain_by_hand(
        db, [db] { return db; }, [](sqlite3*) {});
  }
  sqlite3_close(db);
}

// The same by hand on a connection of its own per claim and per mark, as
// the spool must work: the least a hand-out that opens afresh can cost. Against the kept
// connection it shows the ceiling for the spool's drain ratio on this
// machine (the open, the cold page cache, the WAL restart's syncs). Its
// close skips the checkpoint as the spool's drain does.
void BM_DrainFreshBaseline(benchmark::State& state) {
  const fs::path file = spool_file("drain-fresh");
  fill(file, kDrainRows);
  for (auto _ : state) {
    state.PauseTiming();
    mark_all_waiting(file);
    state.ResumeTiming();
    const auto open = [&file] {
      sqlite3* db = open_configured(file);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      return db;
    };
    sqlite3* db = open();
    drain_by_hand(db, open, [](sqlite3* c) { sqlite3_close(c); });
    sqlite3_close(db);
  }
}

BENCHMARK(BM_InsertMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainFreshBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
