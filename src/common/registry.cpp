/*
 * Keeps one row per agent in a SQLite table, saying where it listens, under which pid and since
 * when. Each database operation opens its own connection through open_registry, prepares one
 * statement, binds the id first and lets the connection go on return, so the processes share
 * nothing but the database. Writers and the listing report errors, while the lookups go through
 * one template that answers with nothing instead. lookup_row and forget_row work as a pair: the
 * text read by the first is what the second must match.
 */
#include "common/registry.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "common/identity.h"
#include "common/os.h"
#include "common/text.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, started TEXT NOT NULL)";
// The id is the primary key, so registering again replaces the old row, whichever process wrote
// it.
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kDeleteOwn = "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";
// Every column read back as text, so any stored value compares as it reads.
constexpr const char* kSelectRow =
    "SELECT CAST(address AS TEXT), CAST(pid AS TEXT), CAST(started AS TEXT) FROM agents "
    "WHERE id = ?1";
// The casts must stay the same as in kSelectRow, or a row just read might not match itself and
// would never be removed.
constexpr const char* kDeleteRow =
    "DELETE FROM agents WHERE id = ?1 AND CAST(address AS TEXT) = ?2 AND CAST(pid AS TEXT) = ?3 "
    "AND CAST(started AS TEXT) = ?4";

// Prepares `sql` with the agent's id bound to ?1.
std::expected<Statement, StoreError> prepare_for_id(sqlite3* db, const char* sql,
                                                    std::string_view id) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  // Callers bind their other values from ?2 upwards, so each statement used here must keep ?1 for
  // the id.
  if (!stmt->bind(1, id)) return std::unexpected(db_error(db));
  return stmt;
}

// Column 0 of the first row of `sql` for `id`; nothing on any failure. The
// connection is closed when this returns, so the value is copied out by
// `read`, which may refuse it too.
template <class T, class Read>
std::optional<T> lookup(std::string_view id, const fs::path& base, const char* sql, Read read) {
  auto conn = open_registry(base);
  if (!conn) return std::nullopt;
  // Declared after conn and so destroyed before it; keep that order, because SQLite wants
  // statements finalized before their connection closes.
  auto stmt = prepare_for_id(conn->get(), sql, id);
  if (!stmt || stmt->step() != SQLITE_ROW) return std::nullopt;
  return read(*stmt);
}

}  // namespace

// Hands back a connection on which the agents table already exists, so callers can prepare against
// it at once, even on first use.
std::expected<DbConnection, StoreError> open_registry(const fs::path& base) {
  auto conn = open_database(base / ".registry");
  if (!conn) return conn;
  sqlite3* raw = conn->get();
  // Keeping the -wal and -shm files spares every lookup creating and
  // unlinking both; the close still checkpoints, and the compile-time
  // journal size limit of 0 truncates the WAL, so the database file alone
  // stays complete, as when the WAL was deleted.
  int persist = 1;
  (void)sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A registry created by two listeners at once must make one of them wait.
  if (auto s = set_up_connection(raw, kCreateTable); !s) return std::unexpected(s.error());
  return conn;
}

// The row records the calling process, so the listener must make this call itself; otherwise
// unregister_own, given the listener's pid, would match nothing.
std::expected<void, StoreError> register_agent(std::string_view id, std::string_view address,
                                               const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  const std::string started = pt_timestamp();
  auto stmt = prepare_for_id(db, kUpsert, id);
  if (!stmt) return std::unexpected(stmt.error());
  // The chain stops at the first bind that fails, so the error read from the connection below is
  // that one's.
  const bool bound = stmt->bind(2, address) && stmt->bind(3, std::int64_t{current_pid()}) &&
                     stmt->bind(4, started);
  if (!bound) return std::unexpected(db_error(db));
  return run(db, *stmt);
}

// Deletes by id alone, so it also removes the row of a listener that has registered since;
// unregister_own guards against that.
std::expected<void, StoreError> unregister_agent(std::string_view id, const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = prepare_for_id(conn->get(), kDelete, id);
  if (!stmt) return std::unexpected(stmt.error());
  return run(conn->get(), *stmt);
}

// The check and the removal are one DELETE, so no other process can register between them. A
// DELETE that matches no row is no error to SQLite, so success does not prove that a row was
// removed.
std::expected<void, StoreError> unregister_own(std::string_view id, std::string_view address,
                                               std::uint32_t pid, const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  auto stmt = prepare_for_id(db, kDeleteOwn, id);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->bind(2, address) || !stmt->bind(3, std::int64_t{pid})) {
    return std::unexpected(db_error(db));
  }
  return run(db, *stmt);
}

std::optional<StoredRow> lookup_row(std::string_view id, const fs::path& base) {
  return lookup<StoredRow>(id, base, kSelectRow, [](const Statement& row) {
    // A pid stored as the integer 4242 comes back as "4242", the form forget_row binds again.
    return std::optional<StoredRow>(StoredRow{row.text(0), row.text(1), row.text(2)});
  });
}

std::expected<void, StoreError> forget_row(std::string_view id, const StoredRow& row,
                                           const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  auto stmt = prepare_for_id(db, kDeleteRow, id);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->bind(2, row.address) || !stmt->bind(3, row.pid) || !stmt->bind(4, row.started)) {
    return std::unexpected(db_error(db));
  }
  return run(db, *stmt);
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& base) {
  return lookup<std::string>(id, base, kSelectAddress, [](const Statement& row) {
    std::optional<std::string> out;
    // SQLite can keep a blob in a TEXT column; one is refused here, not read as an address.
    if (row.type(0) != SQLITE_TEXT) return out;
    std::string text = row.text(0);
    if (is_valid_utf8(text)) out = std::move(text);
    return out;
  });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& base) {
  return lookup<std::uint32_t>(id, base, kSelectPid, [](const Statement& row) {
    // A column declared INTEGER can still hold text such as "abc", which SQLite would convert to
    // 0, a value process_id lets through.
    if (row.type(0) != SQLITE_INTEGER) return std::optional<std::uint32_t>();
    return process_id(row.int64(0));
  });
}

std::optional<std::uint32_t> process_id(std::int64_t stored_pid) {
  // 4294967295 still passes, but 4294967296 is refused, since the cast below would wrap it to 0.
  if (stored_pid < 0 || stored_pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(stored_pid);
}

std::expected<std::vector<AgentRow>, StoreError> list_agents(const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  auto stmt =
      Statement::prepare(db, "SELECT id, address, pid, started FROM agents ORDER BY id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  // Invalid UTF-8 is converted, not refused as in lookup_address, so one odd row does not spoil
  // the whole listing.
  const auto text = [&](int col) { return utf8_lossy(stmt->text(col)); };
  std::vector<AgentRow> rows;
  int rc;
  while ((rc = stmt->step()) == SQLITE_ROW) {
    rows.push_back({text(0), text(1), stmt->int64(2), text(3)});
  }
  // The loop also ends when a step fails; without this test a list cut short would pass for a
  // complete one.
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  return rows;
}

}  // namespace qel
