#include "common/registry.h"

#include <sqlite3.h>

#include <limits>
#include <memory>

#include "common/os.h"
#include "common/text.h"
#include "common/types.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, started TEXT NOT NULL)";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kSelectPid = "SELECT pid FROM agents WHERE id = ?1";

using Status = std::expected<void, StoreError>;

StoreError db_error(sqlite3* db) {
  return StoreError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Prepares `sql` and binds the texts to ?1, ?2, ... in order.
std::expected<Statement, StoreError> prepare(sqlite3* db, const char* sql,
                                             std::initializer_list<std::string_view> texts) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  Statement stmt(raw);
  int index = 1;
  for (const std::string_view text : texts) {
    // An empty view may have no data pointer, which SQLite would bind as NULL.
    const char* data = text.empty() ? "" : text.data();
    if (sqlite3_bind_text64(raw, index++, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
      return std::unexpected(db_error(db));
    }
  }
  return stmt;
}

Status run(sqlite3* db, const Statement& stmt) {
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(db_error(db));
  return {};
}

// Column 0 of the first row of `sql` for `id`; nothing on any failure. The
// connection is closed when this returns, so the value is copied out by
// `read`, which may refuse it too.
template <class T, class Read>
std::optional<T> lookup(std::string_view id, const fs::path& base, const char* sql, Read read) {
  auto conn = open_registry(base);
  if (!conn) return std::nullopt;
  auto stmt = prepare(conn->get(), sql, {id});
  if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return std::nullopt;
  return read(stmt->get());
}

}  // namespace

std::expected<SpoolConnection, StoreError> open_registry(const fs::path& base) {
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

std::expected<void, StoreError> register_agent(std::string_view id, std::string_view address,
                                               const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  const std::string started = pt_timestamp();
  auto stmt = prepare(db, kUpsert, {id, address});
  if (!stmt) return std::unexpected(stmt.error());
  if (sqlite3_bind_int64(stmt->get(), 3, current_pid()) != SQLITE_OK ||
      sqlite3_bind_text64(stmt->get(), 4, started.data(), started.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  return run(db, *stmt);
}

std::expected<void, StoreError> unregister_agent(std::string_view id, const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = prepare(conn->get(), kDelete, {id});
  if (!stmt) return std::unexpected(stmt.error());
  return run(conn->get(), *stmt);
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& base) {
  return lookup<std::string>(id, base, kSelectAddress, [](sqlite3_stmt* s) {
    std::optional<std::string> out;
    if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return out;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (p == nullptr) return out;
    std::string text(p, static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    if (is_valid_utf8(text)) out = std::move(text);
    return out;
  });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& base) {
  return lookup<std::uint32_t>(id, base, kSelectPid, [](sqlite3_stmt* s) {
    std::optional<std::uint32_t> out;
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) return out;
    const std::int64_t v = sqlite3_column_int64(s, 0);
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(v);
    }
    return out;
  });
}

std::expected<std::vector<AgentRow>, StoreError> list_agents(const fs::path& base) {
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  auto stmt = prepare(db, "SELECT id, address, pid, started FROM agents ORDER BY id ASC", {});
  if (!stmt) return std::unexpected(stmt.error());
  const auto text = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), col));
    return p == nullptr
               ? std::string()
               : utf8_lossy({p, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), col))});
  };
  std::vector<AgentRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    rows.push_back({text(0), text(1), sqlite3_column_int64(stmt->get(), 2), text(3)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  return rows;
}

}  // namespace qel
