// The shared agent registry: kestery/.registry, table "agents".
//
// Tells senders where an agent listens. Free operations, each with its own
// connection (WAL, 5 s busy timeout), callable from any thread or process.
// The lookups fold every failure into an empty result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite_db.h"

namespace qel {

std::expected<DbConnection, StoreError> open_registry(const std::filesystem::path& base);
// `address` is the listening socket address as text, "127.0.0.1:PORT".
std::expected<void, StoreError> register_agent(std::string_view id, std::string_view address,
                                               const std::filesystem::path& base);
std::expected<void, StoreError> unregister_agent(std::string_view id,
                                                 const std::filesystem::path& base);
// Removes the agent's row only while it still names this listener (the
// address and the process given): a listener that ends never takes the row
// of another that has registered the same id since.
std::expected<void, StoreError> unregister_own(std::string_view id, std::string_view address,
                                               std::uint32_t pid,
                                               const std::filesystem::path& base);

// One row as stored, every column as text, for a sender that checks it
// before use: the values may be anything another program wrote.
struct StoredRow {
  std::string address;
  std::string pid;
  std::string started;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};
std::optional<StoredRow> lookup_row(std::string_view id, const std::filesystem::path& base);
// Removes the agent's row only while it is still exactly `row`: a listener
// that registered after it was read keeps its own.
std::expected<void, StoreError> forget_row(std::string_view id, const StoredRow& row,
                                           const std::filesystem::path& base);
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& base);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& base);

// A stored pid as a process id; nothing when it is out of the range of one.
std::optional<std::uint32_t> process_id(std::int64_t stored_pid);

// Every row, by id, for listing ("kest agents"). The pid is shown as stored.
struct AgentRow {
  std::string id;
  std::string address;
  std::int64_t pid = 0;
  std::string started;
};
std::expected<std::vector<AgentRow>, StoreError> list_agents(const std::filesystem::path& base);

}  // namespace qel
