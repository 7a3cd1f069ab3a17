/*
 * Finds what the home holds for one agent and removes it in a fixed order: alarm file, folder,
 * registry row. The listing runs first in both public functions, and it is what checks the id
 * before a path is built from it. Removal then looks each item up again, so one that vanished
 * since the listing is skipped and left out of the returned list.
 */
#include "kest/forget.h"

#include <filesystem>
#include <system_error>

#include "common/agent_id.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/registry.h"
#include "common/text.h"
#include "kest/alarms.h"
#include "kest/stop.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// The agent's registry row, without creating the registry.
std::optional<StoredRow> registry_row(std::string_view id) {
  const fs::path kestery = home_as_found() / "kestery";
  if (!entry_exists(kestery / ".registry")) return std::nullopt;
  return lookup_row(id, kestery);
}

// The result is later deleted recursively, so the id must have passed require_valid_agent_id
// before it gets here.
fs::path folder_of(std::string_view id) {
  return home_as_found() / "kestery" / path_from_utf8(id);
}

std::string row_text(const StoredRow& row) {
  return "registry row (pid " + row.pid + ", " + row.address + ")";
}

ForgetRefusal failed(std::string text) {
  return {ForgetRefusal::Why::failed, std::move(text)};
}

}  // namespace

std::vector<std::string> agent_belongings(std::string_view id) {
  require_valid_agent_id(id);
  std::vector<std::string> found;
  if (const fs::path folder = folder_of(id); entry_exists(folder)) {
    found.push_back("folder " + path_text(folder));
  }
  if (const fs::path alarms = alarm_path_as_found(id); entry_exists(alarms)) {
    found.push_back("alarm file " + path_text(alarms));
  }
  if (const auto row = registry_row(id)) found.push_back(row_text(*row));
  return found;
}

std::expected<std::vector<std::string>, ForgetRefusal> forget_agent(std::string_view id) {
  // Serves only as the id check and the test for emptiness; an agent with nothing is answered
  // before any listener is looked for.
  auto found = agent_belongings(id);
  if (found.empty()) return std::unexpected(ForgetRefusal{ForgetRefusal::Why::nothing, ""});
  if (const auto pid = running_listener(id)) {
    return std::unexpected(ForgetRefusal{ForgetRefusal::Why::listener_runs,
                                         "its listener runs (pid " + std::to_string(*pid) + ")"});
  }
  std::vector<std::string> removed;
  if (const fs::path alarms = alarm_path_as_found(id); entry_exists(alarms)) {
    if (auto gone = remove_alarm_file(id); !gone) return std::unexpected(failed(gone.error()));
    removed.push_back("alarm file " + path_text(alarms));
  }
  if (const fs::path folder = folder_of(id); entry_exists(folder)) {
    std::error_code ec;
    // With the error code given, a file system failure is returned as a refusal instead of thrown.
    fs::remove_all(folder, ec);
    if (ec) {
      return std::unexpected(failed("cannot remove " + path_text(folder) + ": " + error_text(ec)));
    }
    removed.push_back("folder " + path_text(folder));
  }
  // Last, so that after an earlier failure the row still stands and a repeated call finds the
  // agent.
  if (const auto row = registry_row(id)) {
    const fs::path kestery = home_as_found() / "kestery";
    if (auto gone = forget_row(id, *row, kestery); !gone) {
      return std::unexpected(failed("cannot remove its registry row: " + gone.error().text()));
    }
    removed.push_back(row_text(*row));
  }
  return removed;
}

}  // namespace qel
