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
