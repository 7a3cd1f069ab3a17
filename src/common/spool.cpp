#include "common/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
// Spools written before these columns existed gain them here; on a current
// spool both fail with "duplicate column", which is expected and ignored.
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kSelectReady =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectStamped =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kCountReady =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

using Status = std::expected<void, StoreError>;

StoreError db_error(sqlite3* db) {
  return StoreError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static std::expected<Statement, StoreError> prepare(sqlite3* db, const char* sql) {
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.stmt_, nullptr) != SQLITE_OK) {
      return std::unexpected(db_error(db));
    }
    return s;
  }
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

  // The view must outlive the next step(); SQLite does not copy it. False
  // when SQLite refuses the value (a text over its length limit). An empty
  // view may have no data pointer, which SQLite would bind as NULL.
  bool bind(int index, std::string_view text) {
    const char* data = text.empty() ? "" : text.data();
    return sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
           SQLITE_OK;
  }
  bool bind(int index, std::int64_t value) {
    return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL text whose result rows (if any) are of no interest.
Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  return {};
}

// Steps a statement that yields no rows the caller needs.
Status run(sqlite3* db, Statement& stmt) {
  const int rc = stmt.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(db_error(db));
  return {};
}

// Creates the agent folder when nothing is there. Something else under that
// name (a plain file) is left to the database open, which then fails with
// its own cause. Every check takes an error code: a path the system cannot
// even look at (a link loop, a name too long) is a StoreError like any other.
Status ensure_folder(const fs::path& dir) {
  std::error_code ec;
  const bool there = fs::exists(dir, ec);
  if (ec) return std::unexpected(StoreError{0, error_text(ec)});
  if (there) return {};
  // The folder holds the agent's messages: for its owner only.
  if (auto made = create_private_directories(dir); !made) {
    return std::unexpected(StoreError{0, error_text(made.error())});
  }
  return {};
}

// The wait the busy timeout below allows, in milliseconds.
constexpr int kBusyWaitMs = 5000;

bool is_busy(const StoreError& e) {
  return (e.code & 0xFF) == SQLITE_BUSY;
}

// Runs `sql`, trying again while it fails with a BUSY variant and the
// deadline is ahead. Used where SQLite returns SQLITE_BUSY without consulting
// the busy handler: it refuses to wait when the connection already holds a
// read lock and wants the write lock (two such waiters would deadlock). The
// failed statement has released that lock, so waiting here is safe.
Status exec_until(sqlite3* db, const char* sql, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto s = exec(db, sql);
    if (s || !is_busy(s.error()) || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// For a connection whose last act is a commit. The commit already syncs the
// WAL, so its rows are durable without the checkpoint a last close would run
// (more fsyncs, tens of milliseconds on a slow disk). Skipping it keeps that
// cost off the paths a message or a fired alarm takes to its reader; the
// next reader to close last, or the automatic checkpoint, copies the pages
// into the database.
void skip_checkpoint_on_close(sqlite3* db) {
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Sets a spool connection up; spools from before the late columns gain them.
Status configure(sqlite3* db) {
  if (auto s = set_up_connection(db, kCreateTable); !s) return s;
  (void)exec(db, kAddDelivered);
  (void)exec(db, kAddDeferred);
  return {};
}

// A write transaction that rolls back unless committed, so a failed drain
// leaves every row it selected undelivered.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  Status begin() {
    auto s = exec(db_, "BEGIN IMMEDIATE");
    open_ = s.has_value();
    return s;
  }
  Status commit() {
    auto s = exec(db_, "COMMIT");
    if (s) open_ = false;
    return s;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

std::string reply_text(std::string from_id, std::string body) {
  if (from_id.empty()) return body;
  return "__REPLY_TO__:" + from_id + "\n" + body;
}

// Selects the waiting rows with `select_sql` (id first), marks each one
// delivered and returns what `read` made of each, all in one transaction.
template <class T, class Read>
std::expected<std::vector<T>, StoreError> drain(std::string_view agent, const fs::path& base,
                                                const char* select_sql, Read read) {
  auto conn = open_spool(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  skip_checkpoint_on_close(db);

  // The purge shares the transaction: one write lock and one commit.
  WriteTransaction txn(db);
  if (auto s = txn.begin(); !s) return std::unexpected(s.error());
  if (auto s = purge_expired(*conn); !s) return std::unexpected(s.error());
  std::vector<std::int64_t> ids;
  std::vector<T> out;
  {
    auto select = Statement::prepare(db, select_sql);
    if (!select) return std::unexpected(select.error());
    int rc;
    while ((rc = select->step()) == SQLITE_ROW) {
      ids.push_back(select->int64(0));
      out.push_back(read(*select));
    }
    if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  }
  auto mark = Statement::prepare(db, kMarkDelivered);
  if (!mark) return std::unexpected(mark.error());
  for (const std::int64_t id : ids) {
    if (!mark->bind(1, id)) return std::unexpected(db_error(db));
    if (auto s = run(db, *mark); !s) return std::unexpected(s.error());
    mark->reset();
  }
  if (auto s = txn.commit(); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

// The busy timeout comes before the switch to WAL: switching needs a lock,
// and a file being created by two processes at once must make the second one
// wait, not fail. Switching a file that is not yet in WAL mode reads its
// header under a read lock and then upgrades to a write lock, an upgrade for
// which SQLite skips the busy handler; hence the retries, within the same
// budget. Once the file is in WAL mode the switch is a no-op.
std::expected<void, StoreError> set_up_connection(sqlite3* db, const char* create_table) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
  if (auto s = exec(db, "PRAGMA busy_timeout = 5000"); !s) return s;
  if (auto s = exec_until(db, "PRAGMA journal_mode = WAL", deadline); !s) return s;
  return exec_until(db, create_table, deadline);
}

SpoolConnection& SpoolConnection::operator=(SpoolConnection&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SpoolConnection::~SpoolConnection() {
  sqlite3_close_v2(db_);
}

std::expected<SpoolConnection, StoreError> open_database(const fs::path& file) {
  // SQLite takes UTF-8 on Windows and the native bytes elsewhere; u8string()
  // yields exactly that on each platform.
  const std::u8string name = file.u8string();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      reinterpret_cast<const char*>(name.c_str()), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SpoolConnection conn(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(StoreError{rc, sqlite3_errstr(rc)});
    return std::unexpected(db_error(raw));
  }
  return conn;
}

std::expected<SpoolConnection, StoreError> open_spool(std::string_view agent,
                                                      const fs::path& base) {
  require_valid_agent_id(agent);
  const fs::path dir = base / path_from_utf8(agent);
  if (auto s = ensure_folder(dir); !s) return std::unexpected(s.error());

  auto conn = open_database(dir / "spool.db");
  if (!conn) return conn;
  if (auto s = configure(conn->get()); !s) return std::unexpected(s.error());
  return conn;
}

std::expected<void, StoreError> purge_expired(const SpoolConnection& conn) {
  sqlite3* db = conn.get();
  auto stmt = Statement::prepare(db, kPurge);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->bind(1, wall_secs())) return std::unexpected(db_error(db));
  return run(db, *stmt);
}

std::expected<void, StoreError> insert_message(std::string_view agent, std::string_view from_id,
                                               std::string_view body, const fs::path& base) {
  {
    auto conn = open_spool(agent, base);
    if (!conn) return std::unexpected(conn.error());
    sqlite3* db = conn->get();
    skip_checkpoint_on_close(db);
    auto stmt = Statement::prepare(db, kInsert);
    if (!stmt) return std::unexpected(stmt.error());
    const bool bound = stmt->bind(1, from_id) && stmt->bind(2, body) &&
                       stmt->bind(3, wall_secs()) && stmt->bind(4, std::int64_t{0});
    if (!bound) return std::unexpected(db_error(db));
    if (auto s = run(db, *stmt); !s) return s;
  }
  // The marker lives in the agent's folder of the kestery directory, which
  // is where `base` points for every caller but the tests.
  touch_has_messages(agent);
  return {};
}

std::expected<std::vector<std::string>, StoreError> drain_ready(std::string_view agent,
                                                                const fs::path& base) {
  return drain<std::string>(agent, base, kSelectReady, [](const Statement& row) {
    return reply_text(row.text(1), row.text(2));
  });
}

std::expected<std::vector<std::string>, StoreError> drain_all(std::string_view agent,
                                                              const fs::path& base) {
  return drain<std::string>(agent, base, kSelectAll, [](const Statement& row) {
    return reply_text(row.text(1), row.text(2));
  });
}

std::expected<std::vector<StampedMessage>, StoreError> drain_all_stamped(std::string_view agent,
                                                                         const fs::path& base) {
  return drain<StampedMessage>(agent, base, kSelectStamped, [](const Statement& row) {
    return StampedMessage{row.text(1), row.text(2), row.int64(3)};
  });
}

std::expected<std::vector<PendingRow>, StoreError> peek_pending(std::string_view agent,
                                                                const fs::path& base) {
  auto conn = open_spool(agent, base);
  if (!conn) return std::unexpected(conn.error());
  if (auto s = purge_expired(*conn); !s) return std::unexpected(s.error());
  sqlite3* db = conn->get();
  auto stmt = Statement::prepare(db, kSelectStamped);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<PendingRow> rows;
  int rc;
  while ((rc = stmt->step()) == SQLITE_ROW) {
    rows.push_back(PendingRow{stmt->int64(0), stmt->text(1), stmt->text(2), stmt->int64(3)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  return rows;
}

std::expected<std::int64_t, StoreError> count_ready(std::string_view agent, const fs::path& base) {
  auto conn = open_spool(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  auto stmt = Statement::prepare(db, kCountReady);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->bind(1, wall_secs())) return std::unexpected(db_error(db));
  if (stmt->step() != SQLITE_ROW) return std::unexpected(db_error(db));
  return stmt->int64(0);
}

}  // namespace qel
