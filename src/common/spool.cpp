#include "common/spool.h"

#include <sqlite3.h>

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
// The id range comes first: it is the primary key's, so the look reads only
// the rows after `after_id`, however many delivered rows the spool keeps.
constexpr const char* kSelectEarlier =
    "SELECT from_id, body, created_at FROM messages WHERE id > ?4 AND from_id = ?1 AND "
    "created_at >= ?2 AND substr(body, 1, length(?3)) = ?3 ORDER BY id ASC";
constexpr const char* kLastId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kCountReady =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

using Status = std::expected<void, StoreError>;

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

// Sets a spool connection up; spools from before the late columns gain them.
Status configure(sqlite3* db) {
  if (auto s = set_up_connection(db, kCreateTable); !s) return s;
  (void)exec(db, kAddDelivered);
  (void)exec(db, kAddDeferred);
  return {};
}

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

  // The purge shares the transaction: one write lock and one commit. A
  // failure rolls it back, leaving every row it selected undelivered.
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

fs::path spool_file(std::string_view agent, const fs::path& base) {
  return base / path_from_utf8(agent) / "spool.db";
}

std::expected<DbConnection, StoreError> open_spool(std::string_view agent, const fs::path& base) {
  require_valid_agent_id(agent);
  const fs::path file = spool_file(agent, base);
  if (auto s = ensure_folder(file.parent_path()); !s) return std::unexpected(s.error());

  auto conn = open_database(file);
  if (!conn) return conn;
  if (auto s = configure(conn->get()); !s) return std::unexpected(s.error());
  return conn;
}

std::expected<void, StoreError> purge_expired(const DbConnection& conn) {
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
    // Unlike the drain's, the insert's close checkpoints, as SQLite does by
    // default: the row goes into the database file and the last connection
    // removes the WAL, so the next opener has no log to rebuild its index
    // from. Skipping it would save disk syncs on the alarm's path; on a quiet
    // machine the fire meets its latency target without that saving.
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

std::expected<std::int64_t, StoreError> BatchView::last_id() const {
  sqlite3* db = conn_.get();
  auto stmt = Statement::prepare(db, kLastId);
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->step() != SQLITE_ROW) return std::unexpected(db_error(db));
  return stmt->int64(0);
}

std::expected<std::vector<StampedMessage>, StoreError> BatchView::rows_from(
    std::string_view from_id, std::int64_t after_id, std::int64_t since,
    std::string_view prefix) const {
  sqlite3* db = conn_.get();
  auto select = Statement::prepare(db, kSelectEarlier);
  if (!select) return std::unexpected(select.error());
  if (!select->bind(1, from_id) || !select->bind(2, since) || !select->bind(3, prefix) ||
      !select->bind(4, after_id)) {
    return std::unexpected(db_error(db));
  }
  std::vector<StampedMessage> rows;
  int rc;
  while ((rc = select->step()) == SQLITE_ROW) {
    rows.push_back(StampedMessage{select->text(0), select->text(1), select->int64(2)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  return rows;
}

std::expected<std::size_t, StoreError> insert_batch(std::string_view agent,
                                                    std::string_view from_id,
                                                    const ChooseBodies& choose,
                                                    const fs::path& base) {
  std::size_t stored = 0;
  {
    auto conn = open_spool(agent, base);
    if (!conn) return std::unexpected(conn.error());
    sqlite3* db = conn->get();
    // The look and the insert share the write lock: see the header.
    WriteTransaction txn(db);
    if (auto s = txn.begin(); !s) return std::unexpected(s.error());
    auto bodies = choose(BatchView(*conn));
    if (!bodies) return std::unexpected(StoreError{0, bodies.error()});
    auto insert = Statement::prepare(db, kInsert);
    if (!insert) return std::unexpected(insert.error());
    const std::int64_t now = wall_secs();
    for (const auto& body : *bodies) {
      const bool bound = insert->bind(1, from_id) && insert->bind(2, body) &&
                         insert->bind(3, now) && insert->bind(4, std::int64_t{0});
      if (!bound) return std::unexpected(db_error(db));
      if (auto s = run(db, *insert); !s) return std::unexpected(s.error());
      insert->reset();
    }
    if (auto s = txn.commit(); !s) return std::unexpected(s.error());
    stored = bodies->size();
  }
  if (stored > 0) touch_has_messages(agent);
  return stored;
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
