/*
 * Looks up a live listener's process id, asks the listener to end by removing its ready file, and
 * polls until the caller's test says it is gone. The three steps share no state.
 */
#include "kest/stop.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/fileio.h"
#include "common/identity.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/process.h"
#include "common/registry.h"

namespace qel {

namespace fs = std::filesystem;

std::optional<std::uint32_t> running_listener(std::string_view id) {
  if (agent_dir_missing(id)) return std::nullopt;
  // The agent's folder exists, so these paths create nothing.
  const fs::path kestery = kestery_dir();
  std::optional<std::uint32_t> candidates[2] = {read_info_pid(agent_dir(id)), std::nullopt};
  // Opening the registry would create it; no registry file, no row.
  if (entry_exists(kestery / ".registry")) candidates[1] = lookup_pid(id, kestery);
  // The pid from info.json is tried before the registry's. This process's own pid is passed over,
  // so a caller is never told to stop itself.
  for (const auto& pid : candidates) {
    if (pid && *pid != current_pid() && is_process_alive(*pid)) return pid;
  }
  return std::nullopt;
}

std::expected<void, std::string> request_stop(std::string_view id) {
  const fs::path ready = ready_path(id);
  if (!remove_file(ready)) return std::unexpected("cannot delete \"" + path_text(ready) + "\"");
  return {};
}

WaitClock real_wait_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool wait_until_gone(const std::function<bool()>& gone, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step, const WaitClock& clock) {
  const auto end = clock.now() + limit;
  for (;;) {
    if (gone()) return true;
    const auto now = clock.now();
    if (now >= end) return false;
    // The last sleep is cut to the time left, rounded up: with 0.4 ms to go it lasts 1 ms, where
    // truncating to 0 would spin until the limit.
    clock.sleep(std::min(step, std::chrono::ceil<std::chrono::milliseconds>(end - now)));
  }
}

}  // namespace qel
