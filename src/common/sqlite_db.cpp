#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace qel {

namespace {

using Status = std::expected<void, StoreError>;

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

}  // namespace

StoreError db_error(sqlite3* db) {
  return StoreError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

DbConnection& DbConnection::operator=(DbConnection&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

DbConnection::~DbConnection() {
  sqlite3_close_v2(db_);
}

std::expected<DbConnection, StoreError> open_database(const std::filesystem::path& file) {
  // SQLite takes UTF-8 on Windows and the native bytes elsewhere; u8string()
  // yields exactly that on each platform.
  const std::u8string name = file.u8string();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      reinterpret_cast<const char*>(name.c_str()), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  DbConnection conn(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(StoreError{rc, sqlite3_errstr(rc)});
    return std::unexpected(db_error(raw));
  }
  return conn;
}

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

void skip_checkpoint_on_close(sqlite3* db) {
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Statement::Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

std::expected<Statement, StoreError> Statement::prepare(sqlite3* db, const char* sql) {
  Statement s;
  if (sqlite3_prepare_v2(db, sql, -1, &s.stmt_, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  return s;
}

bool Statement::bind(int index, std::string_view text) {
  const char* data = text.empty() ? "" : text.data();
  return sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Statement::bind(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int Statement::step() {
  return sqlite3_step(stmt_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::type(int col) const {
  return sqlite3_column_type(stmt_, col);
}

std::int64_t Statement::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::expected<void, StoreError> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  return {};
}

std::expected<void, StoreError> run(sqlite3* db, Statement& stmt) {
  const int rc = stmt.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(db_error(db));
  return {};
}

WriteTransaction::~WriteTransaction() {
  if (open_) (void)exec(db_, "ROLLBACK");
}

std::expected<void, StoreError> WriteTransaction::begin() {
  auto s = exec(db_, "BEGIN IMMEDIATE");
  open_ = s.has_value();
  return s;
}

std::expected<void, StoreError> WriteTransaction::commit() {
  auto s = exec(db_, "COMMIT");
  if (s) open_ = false;
  return s;
}

}  // namespace qel
