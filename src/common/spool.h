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

struct sqlite3;

namespace qel {

// Error of the SQLite layer (code and message), or a file-system error met
// while creating the spool's folder (code 0, the OS text).
struct StoreError {
  int code = 0;
  std::string message;
  std::string text() const { return message; }
};

// An open connection that closes itself.
class SpoolConnection {
 public:
  explicit SpoolConnection(sqlite3* db = nullptr) : db_(db) {}
  SpoolConnection(SpoolConnection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  SpoolConnection& operator=(SpoolConnection&& o) noexcept;
  SpoolConnection(const SpoolConnection&) = delete;
  SpoolConnection& operator=(const SpoolConnection&) = delete;
  ~SpoolConnection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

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

// Opens (creating if missing) the SQLite file read-write, with URI names and
// no per-connection mutex: every store opens its connections this way.
std::expected<SpoolConnection, StoreError> open_database(const std::filesystem::path& file);

// Gives a freshly opened connection its busy timeout, WAL mode and table
// (`create_table`, an idempotent CREATE TABLE), waiting out the other
// connections that hold the file's lock for at most the busy timeout.
std::expected<void, StoreError> set_up_connection(sqlite3* db, const char* create_table);

std::expected<SpoolConnection, StoreError> open_spool(std::string_view agent,
                                                      const std::filesystem::path& base);
std::expected<void, StoreError> purge_expired(const SpoolConnection& conn);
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
