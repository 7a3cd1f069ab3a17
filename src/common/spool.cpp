#include "common/spool.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "common/agent_id.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/process.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// Spools written before these columns existed gain them here; on a current
// spool each fails with "duplicate column", which is expected and ignored.
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddRenewed =
    "ALTER TABLE claims ADD COLUMN renewed_ms INTEGER NOT NULL DEFAULT 0";
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A reader's claim is one row here: the ids from first_id to last_id that it
// holds. Writing one row per claim, not a token into every claimed message,
// keeps a claim's cost independent of the batch: the messages themselves are
// written once, when they are marked delivered. Created with the spool, and
// added to an older one by its first open, as the late columns are. Both
// tables in one step, which the set-up retries as a whole when two processes
// create the spool at once.
constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0); "
    "CREATE TABLE IF NOT EXISTS claims (token TEXT PRIMARY KEY, first_id INTEGER NOT NULL, "
    "last_id INTEGER NOT NULL, renewed_ms INTEGER NOT NULL DEFAULT 0)";
// ?1 the first row another live reader holds, ?2 1 to leave deferred rows out.
constexpr const char* kSelectClaimable =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id < ?1 AND "
    "(?2 = 0 OR deferred = 0) ORDER BY id ASC";
constexpr const char* kClaim =
    "INSERT OR REPLACE INTO claims (token, first_id, last_id, renewed_ms) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kClaimedFirst = "SELECT first_id FROM claims WHERE token = ?1";
constexpr const char* kRenew = "UPDATE claims SET renewed_ms = ?2 WHERE token = ?1";
// ?2: the holders renewed before this have stopped making progress.
constexpr const char* kOtherHolders = "SELECT token, renewed_ms < ?2 FROM claims WHERE token != ?1";
// The first waiting row inside another reader's range: the rowid range makes
// each claim a short look however many rows the spool keeps.
constexpr const char* kFirstHeldByOther =
    "SELECT MIN(m.id) FROM claims c JOIN messages m ON m.id BETWEEN c.first_id AND c.last_id "
    "WHERE c.token != ?1 AND m.delivered = 0";
constexpr const char* kRelease = "DELETE FROM claims WHERE token = ?1";
constexpr const char* kSelectStamped =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// See mark_delivered.
constexpr std::uintmax_t kMarkWalLimit = 256 * 1024;
// The id range comes first: it is the primary key's, so the look reads only
// the rows after `after_id`, however many delivered rows the spool keeps.
constexpr const char* kSelectEarlier =
    "SELECT from_id, body, created_at FROM messages WHERE id > ?4 AND from_id = ?1 AND "
    "created_at >= ?2 AND substr(body, 1, length(?3)) = ?3 ORDER BY id ASC";
constexpr const char* kLastId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kSummary =
    "SELECT COUNT(*), MIN(created_at) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Every waiting row outside the range of every claim still in the table
// (after those of ended holders are dropped).
constexpr const char* kPurgeUnclaimed =
    "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND NOT EXISTS (SELECT 1 FROM claims "
    "c WHERE messages.id BETWEEN c.first_id AND c.last_id)";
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

// Sets a spool connection up; spools from before the late columns and the
// claims table gain them.
Status configure(sqlite3* db) {
  if (auto s = set_up_connection(db, kCreateTables); !s) return s;
  (void)exec(db, kAddDelivered);
  (void)exec(db, kAddDeferred);
  (void)exec(db, kAddRenewed);
  return {};
}

// Claim tokens: the process id keeps them apart between processes, the
// start instant and a counter within one process and across id reuse.
std::string new_claim_token() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return std::to_string(current_pid()) + "-" + std::to_string(ns) + "-" +
         std::to_string(counter.fetch_add(1));
}

fs::path claim_lock_path(std::string_view agent, const fs::path& base, const std::string& token) {
  return spool_file(agent, base).parent_path() / "claims" / path_from_utf8(token);
}

// Whether the holder of `token` has ended: its lock file can be locked. The
// file then goes, as nothing will ever lock it again. A lock that cannot even
// be tried counts as held: rows wait rather than risk going out twice.
bool holder_ended(std::string_view agent, const fs::path& base, const std::string& token) {
  const fs::path file = claim_lock_path(agent, base, token);
  {
    auto lock = FileLock::acquire(file, std::chrono::milliseconds(0));
    if (!lock) return false;
  }
  std::error_code ec;
  fs::remove(file, ec);
  return true;
}

// The process id a claim token begins with; nothing for a token that does
// not (from another program).
std::optional<std::uint32_t> token_pid(std::string_view token) {
  const std::size_t dash = token.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_pid(token.substr(0, dash));
}

// Inside the claim's transaction: drops the claim of every other holder that
// has ended, or whose lease ran out (kClaimLease without progress), and
// returns the first waiting row a live one still holds.
std::expected<std::optional<std::int64_t>, StoreError> free_ended_claims(sqlite3* db,
                                                                         std::string_view agent,
                                                                         const fs::path& base,
                                                                         const std::string& mine) {
  std::vector<std::pair<std::string, bool>> others;
  {
    auto holders = Statement::prepare(db, kOtherHolders);
    const std::int64_t stale_before = wall_clock_ms() - kClaimLease.count();
    if (!holders || !holders->bind(1, mine) || !holders->bind(2, stale_before)) {
      return std::unexpected(db_error(db));
    }
    int rc;
    while ((rc = holders->step()) == SQLITE_ROW) {
      others.emplace_back(holders->text(0), holders->int64(1) != 0);
    }
    if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  }
  for (const auto& [token, stale] : others) {
    if (!stale && !holder_ended(agent, base, token)) continue;
    auto release = Statement::prepare(db, kRelease);
    if (!release || !release->bind(1, token)) return std::unexpected(db_error(db));
    if (auto s = run(db, *release); !s) return std::unexpected(s.error());
  }
  auto first = Statement::prepare(db, kFirstHeldByOther);
  if (!first || !first->bind(1, mine)) return std::unexpected(db_error(db));
  if (first->step() != SQLITE_ROW) return std::unexpected(db_error(db));
  if (first->type(0) == SQLITE_NULL) return std::nullopt;
  return first->int64(0);
}

// Removes the lock files of claim holders that have ended: a killed holder
// cannot remove its own. Only files whose token names a process that is
// gone: a live one may be between creating its file and locking it, and a
// file taken away then would let its claim pass for ended.
void sweep_ended_claim_files(const fs::path& dir, const std::string& mine) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = path_utf8(it->path().filename());
    if (!name || *name == mine) continue;
    const auto pid = token_pid(*name);
    if (!pid || is_process_alive(*pid)) continue;
    bool ended = false;
    {
      auto lock = FileLock::acquire(it->path(), std::chrono::milliseconds(0));
      ended = lock.has_value();
    }
    std::error_code gone;
    if (ended) fs::remove(it->path(), gone);
  }
}

// Inside an open transaction: one new waiting row, created at `now`.
Status insert_row(sqlite3* db, Statement& insert, std::string_view from_id, std::string_view body,
                  std::int64_t now) {
  const bool bound = insert.bind(1, from_id) && insert.bind(2, body) && insert.bind(3, now) &&
                     insert.bind(4, std::int64_t{0});
  if (!bound) return std::unexpected(db_error(db));
  if (auto s = run(db, insert); !s) return s;
  insert.reset();
  return {};
}

// Inside an open transaction: `token`'s range grows to end at `last` (the
// newest row) and to begin no later than `first`, and its lease is renewed.
Status grow_claim(sqlite3* db, const std::string& token, std::int64_t first, std::int64_t last) {
  auto held = Statement::prepare(db, kClaimedFirst);
  if (!held || !held->bind(1, token)) return std::unexpected(db_error(db));
  const int rc = held->step();
  if (rc == SQLITE_ROW) {
    first = std::min(first, held->int64(0));
  } else if (rc != SQLITE_DONE) {
    return std::unexpected(db_error(db));
  }
  auto claim = Statement::prepare(db, kClaim);
  if (!claim || !claim->bind(1, token) || !claim->bind(2, first) || !claim->bind(3, last) ||
      !claim->bind(4, wall_clock_ms())) {
    return std::unexpected(db_error(db));
  }
  return run(db, *claim);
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

namespace {

// A connection for a write whose loss in a crash of the machine loses no
// row (a claim, a mark): its commit is not synced to disk, and its close
// leaves the WAL as it is instead of checkpointing it.
std::expected<DbConnection, StoreError> open_spool_unsynced(std::string_view agent,
                                                            const fs::path& base) {
  auto conn = open_spool(agent, base);
  if (!conn) return conn;
  skip_checkpoint_on_close(conn->get());
  if (auto s = exec(conn->get(), "PRAGMA synchronous = NORMAL"); !s) {
    return std::unexpected(s.error());
  }
  return conn;
}

}  // namespace

std::expected<void, StoreError> insert_message(std::string_view agent, std::string_view from_id,
                                               std::string_view body, const fs::path& base) {
  // Unlike the claim's and the mark's, an insert's close checkpoints, as
  // SQLite does by default: the row goes into the database file and the last
  // connection removes the WAL, so the next opener has no log to rebuild its
  // index from.
  const NewMessage one{std::string(from_id), std::string(body)};
  auto stored = insert_messages(agent, std::span(&one, 1), base);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::expected<std::vector<std::int64_t>, StoreError> insert_messages(
    std::string_view agent, std::span<const NewMessage> messages, const fs::path& base,
    const SpoolClaim* hold_for) {
  std::vector<std::int64_t> ids;
  if (messages.empty()) return ids;
  {
    auto conn = open_spool(agent, base);
    if (!conn) return std::unexpected(conn.error());
    sqlite3* db = conn->get();
    WriteTransaction txn(db);
    if (auto s = txn.begin(); !s) return std::unexpected(s.error());
    auto insert = Statement::prepare(db, kInsert);
    if (!insert) return std::unexpected(insert.error());
    const std::int64_t now = wall_secs();
    for (const auto& m : messages) {
      if (auto s = insert_row(db, *insert, m.from_id, m.body, now); !s) {
        return std::unexpected(s.error());
      }
      ids.push_back(sqlite3_last_insert_rowid(db));
    }
    if (hold_for) {
      if (auto s = grow_claim(db, hold_for->token(), ids.front(), ids.back()); !s) {
        return std::unexpected(s.error());
      }
    }
    if (auto s = txn.commit(); !s) return std::unexpected(s.error());
  }
  // The marker lives in the agent's folder of the kestery directory, which
  // is where `base` points for every caller but the tests.
  touch_has_messages(agent);
  return ids;
}

std::expected<SpoolClaim, StoreError> SpoolClaim::hold(std::string_view agent,
                                                       const fs::path& base) {
  require_valid_agent_id(agent);
  std::string token = new_claim_token();
  fs::path file = claim_lock_path(agent, base, token);
  if (auto s = ensure_folder(file.parent_path()); !s) return std::unexpected(s.error());
  auto lock = FileLock::acquire(file, std::chrono::milliseconds(0));
  if (!lock) return std::unexpected(StoreError{0, lock.error()});
  sweep_ended_claim_files(file.parent_path(), token);
  return SpoolClaim(std::move(token), std::move(file), std::move(*lock));
}

SpoolClaim::SpoolClaim(SpoolClaim&& other) noexcept
    : token_(std::move(other.token_)),
      file_(std::exchange(other.file_, {})),
      lock_(std::move(other.lock_)) {}

SpoolClaim& SpoolClaim::operator=(SpoolClaim&& other) noexcept {
  if (this != &other) {
    drop();
    token_ = std::move(other.token_);
    file_ = std::exchange(other.file_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

SpoolClaim::~SpoolClaim() {
  drop();
}

// The lock goes first, then its file: a reader that locks the file in
// between takes the holder for ended, which it now is.
void SpoolClaim::drop() noexcept {
  if (file_.empty()) return;
  lock_.reset();
  std::error_code ec;
  fs::remove(file_, ec);
  file_.clear();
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
    // The commit's own sync is what keeps the rows; a checkpoint at the
    // close would add two more (the log and the database) before the caller
    // can hand them out (an alarm's pulses, whose events wait on this).
    // The log is emptied by the mark's size check instead.
    skip_checkpoint_on_close(db);
    // The look and the insert share the write lock: see the header.
    WriteTransaction txn(db);
    if (auto s = txn.begin(); !s) return std::unexpected(s.error());
    auto bodies = choose(BatchView(*conn));
    if (!bodies) return std::unexpected(StoreError{0, bodies.error()});
    auto insert = Statement::prepare(db, kInsert);
    if (!insert) return std::unexpected(insert.error());
    const std::int64_t now = wall_secs();
    for (const auto& body : *bodies) {
      if (auto s = insert_row(db, *insert, from_id, body, now); !s) {
        return std::unexpected(s.error());
      }
    }
    if (auto s = txn.commit(); !s) return std::unexpected(s.error());
    stored = bodies->size();
  }
  if (stored > 0) touch_has_messages(agent);
  return stored;
}

std::expected<std::vector<PendingRow>, StoreError> claim_waiting(std::string_view agent,
                                                                 const fs::path& base,
                                                                 const SpoolClaim& by,
                                                                 Waiting which,
                                                                 bool* held_elsewhere) {
  // A claim only keeps other readers off rows being handed out, and a crash
  // of the machine ends every holder anyway; a process that ends keeps the
  // commit either way. So it is not synced: the rows' events (an alarm's
  // among them) go out without waiting for the disk.
  auto conn = open_spool_unsynced(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();

  // One transaction: the purge, the freeing of ended holders' rows, the
  // selection and the claim see one state of the spool, and a failure
  // anywhere leaves every row as it was.
  WriteTransaction txn(db);
  if (auto s = txn.begin(); !s) return std::unexpected(s.error());
  if (auto s = purge_expired(*conn); !s) return std::unexpected(s.error());
  auto held = free_ended_claims(db, agent, base, by.token());
  if (!held) return std::unexpected(held.error());
  // Rows from the first one another reader holds onwards wait for it.
  const std::int64_t below = held->value_or(std::numeric_limits<std::int64_t>::max());
  const std::int64_t ready_only = which == Waiting::ready ? 1 : 0;
  std::vector<PendingRow> rows;
  {
    auto select = Statement::prepare(db, kSelectClaimable);
    if (!select) return std::unexpected(select.error());
    if (!select->bind(1, below) || !select->bind(2, ready_only)) {
      return std::unexpected(db_error(db));
    }
    int rc;
    while ((rc = select->step()) == SQLITE_ROW) {
      rows.push_back(
          PendingRow{select->int64(0), select->text(1), select->text(2), select->int64(3)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
  }
  // The claim now covers exactly this batch; holding nothing, it goes. A
  // deferred row inside the range that a ready-only claim left out counts
  // as held too: another reader waits for it rather than race this one.
  auto claim = rows.empty() ? Statement::prepare(db, kRelease) : Statement::prepare(db, kClaim);
  if (!claim) return std::unexpected(claim.error());
  if (!claim->bind(1, by.token())) return std::unexpected(db_error(db));
  if (!rows.empty() && (!claim->bind(2, rows.front().id) || !claim->bind(3, rows.back().id) ||
                        !claim->bind(4, wall_clock_ms()))) {
    return std::unexpected(db_error(db));
  }
  if (auto s = run(db, *claim); !s) return std::unexpected(s.error());
  if (auto s = txn.commit(); !s) return std::unexpected(s.error());
  if (held_elsewhere) *held_elsewhere = held->has_value();
  return rows;
}

namespace {

// Marks `ids` delivered and, when `holder` is given, renews its lease in the
// same transaction: whether it still holds its claim.
std::expected<bool, StoreError> mark_rows(std::string_view agent, const fs::path& base,
                                          std::span<const std::int64_t> ids,
                                          const std::string* holder) {
  if (ids.empty() && !holder) return true;
  // A drain marks once per chunk, each time on a new connection, and a
  // connection that opens a spool no other holds open first reads the WAL's
  // valid part. Left to grow, the WAL made every mark slower than the last;
  // a checkpoint at every close costs its disk syncs once per chunk. So the
  // WAL is checkpointed and emptied once it passes kMarkWalLimit (a few
  // chunks' marks): each open reads little, and syncs come once per several
  // chunks. 256 KiB measured fastest for a drain of 100,000 short messages,
  // ahead of 64 KiB, 1 MiB and 4 MiB.
  // A mark that the machine's crash takes back only makes its rows come out
  // again, never lose them; a process that ends keeps it either way. So the
  // commit itself is not synced to disk.
  auto conn = open_spool_unsynced(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  WriteTransaction txn(db);
  if (auto s = txn.begin(); !s) return std::unexpected(s.error());
  auto mark = Statement::prepare(db, kMarkDelivered);
  if (!mark) return std::unexpected(mark.error());
  for (const std::int64_t id : ids) {
    if (!mark->bind(1, id)) return std::unexpected(db_error(db));
    if (auto s = run(db, *mark); !s) return std::unexpected(s.error());
    mark->reset();
  }
  bool held = true;
  if (holder) {
    auto renew = Statement::prepare(db, kRenew);
    if (!renew) return std::unexpected(renew.error());
    if (!renew->bind(1, *holder) || !renew->bind(2, wall_clock_ms())) {
      return std::unexpected(db_error(db));
    }
    if (auto s = run(db, *renew); !s) return std::unexpected(s.error());
    held = sqlite3_changes(db) > 0;
  }
  if (auto s = txn.commit(); !s) return std::unexpected(s.error());
  fs::path wal = spool_file(agent, base);
  wal += "-wal";
  std::error_code ec;
  const auto wal_size = fs::file_size(wal, ec);
  // Only a mark of rows written checkpoints: a lease renewed before a chunk
  // goes out must not put the checkpoint's syncs in front of that chunk.
  if (!ids.empty() && !ec && wal_size > kMarkWalLimit) {
    (void)exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return held;
}

}  // namespace

std::expected<void, StoreError> mark_delivered(std::string_view agent, const fs::path& base,
                                               std::span<const std::int64_t> ids) {
  auto marked = mark_rows(agent, base, ids, nullptr);
  if (!marked) return std::unexpected(marked.error());
  return {};
}

std::expected<bool, StoreError> mark_and_renew(std::string_view agent, const fs::path& base,
                                               std::span<const std::int64_t> ids,
                                               const SpoolClaim& by) {
  return mark_rows(agent, base, ids, &by.token());
}

std::expected<void, StoreError> release_claims(std::string_view agent, const fs::path& base,
                                               const SpoolClaim& by) {
  auto conn = open_spool(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  skip_checkpoint_on_close(db);
  auto release = Statement::prepare(db, kRelease);
  if (!release) return std::unexpected(release.error());
  if (!release->bind(1, by.token())) return std::unexpected(db_error(db));
  return run(db, *release);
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
  // A busy listener counts whenever the spool's files change; a count whose
  // close checkpointed would change them itself and be repeated every tick.
  skip_checkpoint_on_close(db);
  auto stmt = Statement::prepare(db, kCountReady);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->bind(1, wall_secs())) return std::unexpected(db_error(db));
  if (stmt->step() != SQLITE_ROW) return std::unexpected(db_error(db));
  return stmt->int64(0);
}

std::expected<WaitingSummary, StoreError> waiting_summary(std::string_view agent,
                                                          const fs::path& base) {
  auto conn = open_spool(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  // A look must not rewrite the spool's files, as count_ready's.
  skip_checkpoint_on_close(db);
  auto stmt = Statement::prepare(db, kSummary);
  if (!stmt) return std::unexpected(stmt.error());
  if (!stmt->bind(1, wall_secs())) return std::unexpected(db_error(db));
  if (stmt->step() != SQLITE_ROW) return std::unexpected(db_error(db));
  WaitingSummary out{stmt->int64(0), std::nullopt};
  if (stmt->type(1) != SQLITE_NULL) out.oldest_created_at = stmt->int64(1);
  return out;
}

std::expected<std::int64_t, StoreError> purge_waiting(std::string_view agent,
                                                      const fs::path& base) {
  auto conn = open_spool(agent, base);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  // The freeing of ended holders and the drop see one state of the claims:
  // a reader claims in a write transaction too, so none claims in between.
  WriteTransaction txn(db);
  if (auto s = txn.begin(); !s) return std::unexpected(s.error());
  if (auto s = purge_expired(*conn); !s) return std::unexpected(s.error());
  // No claim has the empty token: every holder is another's.
  if (auto held = free_ended_claims(db, agent, base, ""); !held) {
    return std::unexpected(held.error());
  }
  auto purge = Statement::prepare(db, kPurgeUnclaimed);
  if (!purge) return std::unexpected(purge.error());
  if (auto s = run(db, *purge); !s) return std::unexpected(s.error());
  const std::int64_t dropped = sqlite3_changes64(db);
  if (auto s = txn.commit(); !s) return std::unexpected(s.error());
  return dropped;
}

}  // namespace qel
