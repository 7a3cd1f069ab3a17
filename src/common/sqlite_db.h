// The SQLite layer the stores (the spool, the registry) share: the opener
// with its pragmas and busy handling, the connection and statement handles,
// and the error they report.
//
// Every store operation opens its own connection through open_database and
// set_up_connection and closes it before returning. A connection and its
// statements belong to the thread that opened it (connections are opened
// without a per-connection mutex); other threads and processes reach the
// same file through connections of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qel {

// Error of the SQLite layer (code and message), or a file-system error met
// while creating a store's folder (code 0, the OS text).
struct StoreError {
  int code = 0;
  std::string message;
  std::string text() const { return message; }
};

// The code and message of the last failure on `db`.
StoreError db_error(sqlite3* db);

// An open connection that closes itself.
class DbConnection {
 public:
  explicit DbConnection(sqlite3* db = nullptr) : db_(db) {}
  DbConnection(DbConnection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  DbConnection& operator=(DbConnection&& o) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// Opens (creating if missing) the SQLite file read-write, with URI names and
// no per-connection mutex: every store opens its connections this way.
std::expected<DbConnection, StoreError> open_database(const std::filesystem::path& file);

// Gives a freshly opened connection its busy timeout, WAL mode and table
// (`create_table`, an idempotent CREATE TABLE), waiting out the other
// connections that hold the file's lock for at most the busy timeout.
std::expected<void, StoreError> set_up_connection(sqlite3* db, const char* create_table);

// For a connection whose last act is a commit. The commit already syncs the
// WAL, so its rows are durable without the checkpoint a last close would run
// (more fsyncs, tens of milliseconds on a slow disk). Skipping it keeps that
// cost off the delivery path (the drain); the next connection to close last,
// or the automatic checkpoint, copies the pages into the database.
void skip_checkpoint_on_close(sqlite3* db);

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;
  ~Statement();

  static std::expected<Statement, StoreError> prepare(sqlite3* db, const char* sql);

  // The view must outlive the next step(); SQLite does not copy it. False
  // when SQLite refuses the value (a text over its length limit). An empty
  // view may have no data pointer, which SQLite would bind as NULL.
  bool bind(int index, std::string_view text);
  bool bind(int index, std::int64_t value);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Ready to step again from the start, with every parameter unbound.
  void reset();

  // Column reads of the current row. type() is the column's SQLITE_* type
  // code; text() is empty for NULL.
  int type(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL text whose result rows (if any) are of no interest.
std::expected<void, StoreError> exec(sqlite3* db, const char* sql);

// Steps a statement that yields no rows the caller needs.
std::expected<void, StoreError> run(sqlite3* db, Statement& stmt);

// A write transaction that rolls back unless committed, so a failure part
// way leaves none of its changes behind.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  std::expected<void, StoreError> begin();
  std::expected<void, StoreError> commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace qel
