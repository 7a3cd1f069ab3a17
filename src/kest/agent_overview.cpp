/*
 * Gathers agent ids from kestery folders, pulse files and registry rows into one map, then fills
 * each entry with its waiting messages, alarms and listener state. The map's key order gives the
 * sorted result. An error from the registry or a spool fails the whole call, while a folder that
 * cannot be listed further just adds no more ids.
 */
#include "kest/agent_overview.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/agent_id.h"
#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/process.h"
#include "kest/alarms.h"
#include "kest/stop.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// The valid agent ids among the entries of `dir` that are folders (or,
// with a suffix, files ending in it, the suffix taken off).
std::vector<std::string> ids_in(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = path_utf8(it->path().filename());
    if (!name) continue;
    // Kept apart from ec, so one entry whose type cannot be read does not end the loop.
    std::error_code kind_ec;
    const bool folder = it->is_directory(kind_ec);
    std::string id = *name;
    // With ".json", a file "a1.json" is cut to "a1" and a folder of that name is skipped.
    if (suffix.empty() ? !folder : (folder || !id.ends_with(suffix))) continue;
    id.resize(id.size() - suffix.size());
    if (is_valid_agent_id(id)) ids.push_back(std::move(id));
  }
  return ids;
}

bool alive(std::int64_t stored_pid) {
  const auto pid = process_id(stored_pid);
  return pid && *pid > 0 && is_process_alive(*pid);
}

std::expected<void, std::string> fill_stores(AgentOverview& a, const fs::path& kestery) {
  // Registry ids arrive without the check ids_in makes; an invalid one keeps its defaults and is
  // not used to build paths.
  if (!is_valid_agent_id(a.id)) return {};
  if (entry_exists(spool_file(a.id, kestery))) {
    auto waiting = waiting_summary(a.id, kestery);
    if (!waiting)
      return std::unexpected("the spool of \"" + a.id + "\": " + waiting.error().text());
    a.waiting = *waiting;
  }
  const auto alarms = load_alarms(alarm_path_as_found(a.id)).entries;
  a.alarms = alarms.size();
  for (const auto& e : alarms) {
    if (!a.next_alarm || e.epoch < *a.next_alarm) a.next_alarm = e.epoch;
  }
  return {};
}

void fill_listener(AgentOverview& a) {
  // The row is tried first, but a dead pid in it does not settle the matter: info.json may still
  // name a running listener.
  if (a.row && alive(a.row->pid)) {
    a.listener = ListenerState::live;
    a.live_pid = process_id(a.row->pid);
    return;
  }
  // A listener that has not registered yet (or whose row another removed)
  // is known by its info.json.
  if (is_valid_agent_id(a.id)) {
    if (const auto pid = running_listener(a.id)) {
      a.listener = ListenerState::live;
      a.live_pid = pid;
      return;
    }
  }
  a.listener = a.row ? ListenerState::gone : ListenerState::none;
}

}  // namespace

const char* listener_name(ListenerState state) {
  switch (state) {
    case ListenerState::live:
      return "live";
    case ListenerState::gone:
      return "gone";
    case ListenerState::none:
      break;
  }
  return "none";
}

std::expected<std::vector<AgentOverview>, std::string> agent_overview() {
  const fs::path home = home_as_found();
  const fs::path kestery = home / "kestery";
  std::map<std::string, AgentOverview> agents;
  // An id met in several sources reaches the same entry, so it is listed once.
  const auto add = [&](const std::string& id) -> AgentOverview& {
    auto& a = agents[id];
    a.id = id;
    return a;
  };
  for (const auto& id : ids_in(kestery, "")) add(id);
  for (const auto& id : ids_in(home / "pulses", ".json")) add(id);
  // Opening the registry would create it; no file, no rows.
  if (entry_exists(kestery / ".registry")) {
    auto rows = list_agents(kestery);
    if (!rows) return std::unexpected("the registry: " + rows.error().text());
    // The row is moved inside the assignment, after add has already read row.id.
    for (auto& row : *rows) add(row.id).row = std::move(row);
  }
  std::vector<AgentOverview> out;
  for (auto& [id, a] : agents) {
    if (auto filled = fill_stores(a, kestery); !filled) return std::unexpected(filled.error());
    fill_listener(a);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qel
