// The per-agent message spool: kestery/<agent>/spool.db.
//
// Free operations only; each opens its own SQLite connection and closes it
// before returning, so any thread or process may call them at any time.
// WAL journaling lets readers run beside a writer; the 5 s busy timeout
// serialises writers. A drain's selection and its "delivered" marks run in
// one transaction: it hands out every row it marked, or marks none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite_db.h"

namespace qel {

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
// Texts carry the sender as a first line "__REPLY_TO__:<from>\n" when known.
std::expected<std::vector<std::string>, StoreError> drain_ready(std::string_view agent,
                                                                const std::filesystem::path& base);
std::expected<std::vector<std::string>, StoreError> drain_all(std::string_view agent,
                                                              const std::filesystem::path& base);
std::expected<std::vector<StampedMessage>, StoreError> drain_all_stamped(
    std::string_view agent, const std::filesystem::path& base);
std::expected<std::vector<PendingRow>, StoreError> peek_pending(std::string_view agent,
                                                                const std::filesystem::path& base);
std::expected<std::int64_t, StoreError> count_ready(std::string_view agent,
                                                    const std::filesystem::path& base);

}  // namespace qel
