// The per-agent message spool: kestery/<agent>/spool.db.
//
// Free operations only; each opens its own SQLite connection and closes it
// before returning, so any thread or process may call them at any time.
// WAL journaling lets readers run beside a writer; the 5 s busy timeout
// serialises writers.
//
// Handing rows out takes three steps, so that a row counts as delivered only
// once its reader has written it out: claim_waiting claims rows for one
// SpoolClaim (one listener's lifetime), the reader writes them, and
// mark_delivered marks what was written. A message's stored state:
//   delivered = 0, inside no claim's range   waiting, free to be claimed
//   delivered = 0, inside the range of a     waiting, being handed out by
//     row of the claims table                that claim's holder; free again
//                                            once the holder has ended (its
//                                            lock file is unheld) or its
//                                            lease has run out
//   delivered = 1                            written out; purged with its age
// Everything that only asks "is it waiting" (peek, count, older programs)
// reads delivered = 0 and never needs to know about claims. insert_batch
// stores several messages in one transaction, after a look at the spool
// inside that transaction (the alarm firing's pulses); insert_messages
// stores several senders' messages in one (a listener's group commit).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_lock.h"
#include "common/sqlite_db.h"

namespace qel {

// A stored row as a batch writer sees it (BatchView::rows_from).
struct StampedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  friend bool operator==(const StampedMessage&, const StampedMessage&) = default;
};

struct PendingRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  friend bool operator==(const PendingRow&, const PendingRow&) = default;
};

// Where the agent's spool lives: base/<agent>/spool.db. Its WAL is the same
// path with "-wal" appended.
std::filesystem::path spool_file(std::string_view agent, const std::filesystem::path& base);

std::expected<DbConnection, StoreError> open_spool(std::string_view agent,
                                                   const std::filesystem::path& base);
std::expected<void, StoreError> purge_expired(const DbConnection& conn);
std::expected<void, StoreError> insert_message(std::string_view agent, std::string_view from_id,
                                               std::string_view body,
                                               const std::filesystem::path& base);

// How long a claim holds without progress: a holder renews its lease with
// every chunk it marks (mark_and_renew). A holder that stops (a stopped
// process, a host that no longer reads) longer than this loses its rows to
// the next reader that claims, and learns so at its next mark, before it
// writes anything more: what both write is at most the one chunk the holder
// was in.
inline constexpr std::chrono::milliseconds kClaimLease{30000};

// One reader's right to hand rows out, for as long as the object lives. Its
// token names a lock file in the agent's folder (claims/<token>) that the
// object holds locked; the OS drops the lock when the process ends however
// it ends, so another reader that can lock the file knows the holder is gone
// and frees its rows. Tokens are never reused. The file goes with the
// object; the files of holders that were killed go when a later claim is
// taken.
class SpoolClaim {
 public:
  static std::expected<SpoolClaim, StoreError> hold(std::string_view agent,
                                                    const std::filesystem::path& base);
  const std::string& token() const { return token_; }

  SpoolClaim(SpoolClaim&& other) noexcept;
  SpoolClaim& operator=(SpoolClaim&& other) noexcept;
  SpoolClaim(const SpoolClaim&) = delete;
  SpoolClaim& operator=(const SpoolClaim&) = delete;
  ~SpoolClaim();

 private:
  SpoolClaim(std::string token, std::filesystem::path file, FileLock lock)
      : token_(std::move(token)), file_(std::move(file)), lock_(std::move(lock)) {}
  void drop() noexcept;
  std::string token_;
  std::filesystem::path file_;  // empty once moved from or dropped
  std::optional<FileLock> lock_;
};

// One message to store, as its sender sent it.
struct NewMessage {
  std::string from_id;
  std::string body;
};

// Stores the messages in the order given, in one write transaction with one
// disk sync: all of them or none. Returns their ids, in the same order. With
// `hold_for`, the new rows are inside that claim's range when the
// transaction ends (the range grows to take them in), so no other reader
// hands them out while `hold_for`'s holder is still writing them: a listener
// that answers senders while its host is slow to take their events stores
// them this way, and marks them once the events are out. Writes the agent's
// .has-messages marker when anything was stored.
std::expected<std::vector<std::int64_t>, StoreError> insert_messages(
    std::string_view agent, std::span<const NewMessage> messages, const std::filesystem::path& base,
    const SpoolClaim* hold_for = nullptr);

// Which waiting rows a claim takes: those not deferred, or all of them.
enum class Waiting { ready, all };

// Claims the waiting rows for `by` and returns them in arrival order: rows no
// one holds, rows `by` already held, and rows whose holder has ended or let
// its lease run out. It stops before the first row another live reader
// holds, so no reader ever writes a row out ahead of an older one still
// being handed out; `held_elsewhere`, when given, says whether it stopped
// so (older rows wait in another's hands). Nothing is marked delivered here.
std::expected<std::vector<PendingRow>, StoreError> claim_waiting(std::string_view agent,
                                                                 const std::filesystem::path& base,
                                                                 const SpoolClaim& by,
                                                                 Waiting which,
                                                                 bool* held_elsewhere = nullptr);
// Marks the rows delivered, all of them or (on failure) none.
std::expected<void, StoreError> mark_delivered(std::string_view agent,
                                               const std::filesystem::path& base,
                                               std::span<const std::int64_t> ids);
// The same, and in the same transaction renews `by`'s lease (ids may be
// empty): true while `by` still holds its claim, false once another reader
// has taken it over. A holder checks this before each chunk it writes.
std::expected<bool, StoreError> mark_and_renew(std::string_view agent,
                                               const std::filesystem::path& base,
                                               std::span<const std::int64_t> ids,
                                               const SpoolClaim& by);
// Frees every waiting row `by` holds, for any reader to claim.
std::expected<void, StoreError> release_claims(std::string_view agent,
                                               const std::filesystem::path& base,
                                               const SpoolClaim& by);

// What a batch writer may look at inside its transaction (insert_batch),
// before it chooses what to store.
class BatchView {
 public:
  explicit BatchView(const DbConnection& conn) : conn_(conn) {}
  // The id of the newest row, 0 in an empty spool: every row stored later,
  // this batch's own included, has a larger one.
  std::expected<std::int64_t, StoreError> last_id() const;
  // The rows from `from_id` with an id above `after_id`, created at or after
  // `since`, whose body begins with `prefix`, delivered or not, oldest first.
  std::expected<std::vector<StampedMessage>, StoreError> rows_from(std::string_view from_id,
                                                                   std::int64_t after_id,
                                                                   std::int64_t since,
                                                                   std::string_view prefix) const;

 private:
  const DbConnection& conn_;
};

// Looks at the spool and returns the bodies to store, or why to store none.
using ChooseBodies =
    std::function<std::expected<std::vector<std::string>, std::string>(const BatchView&)>;

// Stores the bodies `choose` returns, all from `from_id`, in one write
// transaction: all of them or none, with one disk sync however many there
// are. `choose` runs inside that transaction, so nothing another writer
// stores can come between its look and the insert. An error `choose`
// returns stores nothing and comes back as a StoreError with code 0. Writes
// the agent's .has-messages marker when anything was stored. Returns the
// number stored.
std::expected<std::size_t, StoreError> insert_batch(std::string_view agent,
                                                    std::string_view from_id,
                                                    const ChooseBodies& choose,
                                                    const std::filesystem::path& base);
std::expected<std::vector<PendingRow>, StoreError> peek_pending(std::string_view agent,
                                                                const std::filesystem::path& base);
std::expected<std::int64_t, StoreError> count_ready(std::string_view agent,
                                                    const std::filesystem::path& base);

// What waits in a spool, for a listing: the rows not yet handed out and not
// expired, deferred ones included, and the creation second of the oldest.
struct WaitingSummary {
  std::int64_t count = 0;
  std::optional<std::int64_t> oldest_created_at;
};
std::expected<WaitingSummary, StoreError> waiting_summary(std::string_view agent,
                                                          const std::filesystem::path& base);

// Drops every waiting row that no live reader holds, in one transaction, and
// returns how many. A dropped row is marked delivered, as a row written out
// is, so it never goes out and every program that asks "is it waiting" sees
// it gone; a pulse's mark for the alarm firing stays readable. Rows inside a
// live claim are being handed out at this moment and stay; those of a claim
// whose holder has ended are freed and dropped.
std::expected<std::int64_t, StoreError> purge_waiting(std::string_view agent,
                                                      const std::filesystem::path& base);

}  // namespace qel
